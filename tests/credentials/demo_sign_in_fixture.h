// Whole sign-ins of the local account "demo" (flat domain ".") on the password tile, carried as
// LogonUI carries them: Connect with a status sink, GetSerialization, the block handed to the
// simulated LSA (which checks it against the machine's accounts), and the LSA's status handed to
// ReportResult. demo's second factor is a push to "Demo phone" that the test identity server
// approves at the first poll.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"
#include "tests/credentials/password_tile_fixture.h"
#include "tests/mfa/status_sink.h"
#include "tests/support/corp_machine.h"
#include "tools/logonui/lsa_handoff.h"

namespace qvtest::mfa {

inline const std::string kDemoPassword = "Demo-Pa55word";
inline const nc::Capability kDemoPhone = capability("p1", "Demo phone", "push_accept");

// What one submit of a tile came to.
struct SignIn {
    HRESULT connect = E_FAIL;
    qvlogonui::SerializationAnswer answer;
    std::optional<qvlogonui::LsaOutcome> lsa;  // none when nothing went to the LSA
    std::optional<Reported> result;            // ReportResult's answer, after the LSA's
    bool signedIn() const { return lsa && lsa->status == 0 && result && result->hr == S_OK; }
};

class DemoSignInTest : public PasswordTileTest {
protected:
    void SetUp() override
    {
        PasswordTileTest::SetUp();
        demoSid_ = qvsim::addLocalAccount({"demo", kDemoPassword});
        qvtestidp::UserConfig demo;
        demo.factors = {R"({"id":"p1","value":"Demo phone","capabilities":["push_accept"]})"};
        otherUsers_["demo"] = demo;
    }

    // CORP\jdoe on the machine, with the password the LSA checks, and at the server, where his
    // second factor is a push to "Jdoe phone".
    void addJdoe()
    {
        qvsim::addDomainAccount({"CORP", "jdoe", corp::kJdoeUpn, corp::kJdoeSid, corp::kJdoeDn,
                                 corp::kJdoePassword});
        qvtestidp::UserConfig jdoe;
        jdoe.factors = {R"({"id":"j1","value":"Jdoe phone","capabilities":["push_accept"]})"};
        otherUsers_["jdoe"] = jdoe;
    }

    // demo as the enumeration makes him, holding a valid status that asks for the push.
    std::shared_ptr<kestrov::User> demoAskedForPush() const
    {
        auto user = std::make_shared<kestrov::User>("demo", ".", demoSid_);
        askForPush(*user);
        return user;
    }
    static void askForPush(kestrov::User& user)
    {
        user.setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            kAskForSecondFactor, {kDemoPhone}, "", nc::LoginFlow::kCapabilities, 10, false));
    }

    // Types into a field of the selected tile, as LogonUI passes a keystroke on.
    static void type(kestrov::Credential& tile, FieldId field, const std::u16string& text)
    {
        ASSERT_EQ(tile.SetStringValue(toIndex(field), reinterpret_cast<LPCWSTR>(text.c_str())),
                  S_OK);
    }

    // LogonUI selecting the latest tile again (after a reset or another tile), the tile laid out
    // anew by its load.
    void reselect(kestrov::Credential& tile)
    {
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    }

    // Submit on the latest tile: Connect, GetSerialization, and for a finished credential the
    // LSA and ReportResult.
    SignIn submit(kestrov::Credential& tile, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                  ScriptedStatusSink& status)
    {
        SignIn attempt;
        attempt.connect = passwordDriver().connect(&status);
        attempt.answer = passwordDriver().getSerialization();
        if (attempt.answer.response == CPGSR_RETURN_CREDENTIAL_FINISHED &&
            attempt.answer.blockHandedOut) {
            std::vector<std::uint8_t> block = attempt.answer.block;
            attempt.lsa = qvlogonui::handToLsa(block.data(), attempt.answer.size,
                                               attempt.answer.package, cpus);
            attempt.result = report(tile, attempt.lsa->status, attempt.lsa->subStatus);
        }
        return attempt;
    }
    SignIn submit(kestrov::Credential& tile, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
    {
        ScriptedStatusSink status;
        return submit(tile, cpus, status);
    }

    // The demo account's password on the machine becomes `password`.
    void setDemoPassword(const std::string& password,
                         qvsim::PasswordState state = qvsim::PasswordState::Normal)
    {
        qvsim::LocalAccount account{"demo", password};
        account.passwordState = state;
        demoSid_ = qvsim::addLocalAccount(account);
    }

    std::string demoSid_;
};

}  // namespace qvtest::mfa
