// The machine of the logon-attempt tests: a test tile selected and laid out through LogonUI's tile
// driver, LogonUI's status sink of one Connect, the fields typed as LogonUI types them, what the
// identity server heard of the attempt's result, and the simulated LSA that takes the block.
//
// Push approval waits three seconds of the steady clock between polls: the tests hold that clock
// and move it on only once the tile's push validator waits, so no real time passes for it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "tests/mfa/layout_screens.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/watched_push.h"
#include "tools/logonui/lsa_handoff.h"
#include "validators/acceptable_validator.h"

namespace qvtest::mfa {

// LogonUI's status sink of one Connect: records the texts, answers QueryContinue, and refuses
// texts from the n-th one on when the test says so.
class StatusSink final : public IQueryContinueWithStatus {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT QueryContinue() override { return cancelled ? S_FALSE : S_OK; }
    HRESULT SetStatusMessage(LPCWSTR psz) override
    {
        const std::lock_guard lock(mutex_);
        texts.push_back(qvlogonui::shownText(CPFT_SMALL_TEXT, psz));
        return refuseFrom != 0 && texts.size() >= refuseFrom ? refusal : S_OK;
    }
    std::vector<std::string> shown() const
    {
        const std::lock_guard lock(mutex_);
        return texts;
    }

    bool cancelled = false;
    std::size_t refuseFrom = 0;  // 0: every text is shown
    HRESULT refusal = E_FAIL;
    std::vector<std::string> texts;

private:
    mutable std::mutex mutex_;
};

using qvtest::WatchedPush;

class MfaAttempt : public MfaLayoutTest {
protected:
    // A tile for `user`, selected and laid out.
    void selectTile(std::shared_ptr<kestrov::User> user,
                    const nlohmann::json& keys = nlohmann::json::object())
    {
        installWithProvider(keys);
        makeTile(std::move(user));
        selectAndLoad();
    }

    static bool startsWith(const std::optional<std::string>& text, const std::string& head)
    {
        return text && text->rfind(head, 0) == 0;
    }

    // Types `text` into a field of the tile, as LogonUI does on each key.
    void typeInto(FieldId field, const std::u16string& text, std::size_t index = 0)
    {
        auto* credential = static_cast<ICredentialProviderCredential2*>(&tile(index));
        ASSERT_EQ(credential->SetStringValue(toIndex(field),
                                             reinterpret_cast<LPCWSTR>(text.c_str())),
                  S_OK);
    }

    // The bodies of the login results the identity server received.
    std::vector<nlohmann::json> loginResults() const
    {
        std::vector<nlohmann::json> bodies;
        for (const auto& record : server_->requests())
            if (record.endpoint == qvtestidp::Endpoint::Authenticated)
                bodies.push_back(nlohmann::json::parse(record.request.body));
        return bodies;
    }
    static nlohmann::json loginResult(const std::string& result, const std::string& method,
                                      const std::string& user = "alice")
    {
        return {{"authenticated", result}, {"authregmethod", method}, {"user_id", user}};
    }

    // The bodies of the requests the server took at `endpoint`.
    std::vector<nlohmann::json> bodiesAt(qvtestidp::Endpoint endpoint) const
    {
        std::vector<nlohmann::json> bodies;
        for (const auto& record : server_->requests())
            if (record.endpoint == endpoint)
                bodies.push_back(nlohmann::json::parse(record.request.body));
        return bodies;
    }

    // What the simulated LSA answers LogonUI for a handed-out block.
    static NTSTATUS lsaStatus(const qvlogonui::SerializationAnswer& answer,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        std::vector<BYTE> block = answer.block;
        return qvlogonui::handToLsa(block.data(), static_cast<ULONG>(block.size()),
                                    answer.package, cpus)
            .status;
    }

    // Stops the identity server: its port refuses connections.
    std::uint16_t stopServer()
    {
        const std::uint16_t port = server_->port();
        server_.reset();
        return port;
    }
    // Starts the identity server again on `port`, knowing alice as before, its record empty.
    void restartServer(std::uint16_t port)
    {
        qvtestidp::ServerConfig config;
        config.apiSecrets = {{"id1", "0a1B"}};
        config.users = otherUsers_;
        config.users["alice"] = alice_;
        server_ = std::make_unique<qvtestidp::TestIdentityServer>(config, tlsIdentityOf(), port);
    }

    // The local account demo (flat domain ".") with the Windows password `password`, which
    // LogonUserW checks, holding a status asking for `methods`; the server knows demo as
    // otherUsers_["demo"] says.
    static std::shared_ptr<kestrov::User> localDemo(std::vector<nc::Capability> methods,
                                                    const std::string& password)
    {
        const std::string sid = qvsim::addLocalAccount({"demo", password});
        auto user = std::make_shared<kestrov::User>("demo", ".", sid);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(nc::LoginFlow::kAskForSecondFactor,
                                                                std::move(methods), "",
                                                                nc::LoginFlow::kCapabilities, 10,
                                                                false));
        return user;
    }

    // Gives CORP\alice her Windows password.
    static void setAlicePassword(const std::string& password)
    {
        qvsim::addDomainAccount(
            {"CORP", "alice", "alice@corp.example.com", flow::kAliceSid, flow::kAliceDn, password});
    }

    // CORP\alice with her Windows password, which she typed, asked for her push: her tile
    // selected and laid out on a machine configured with `keys`. Her user object.
    std::shared_ptr<kestrov::User> selectAlicesPushTile(const nlohmann::json& keys)
    {
        setAlicePassword("Correct-Horse-7");
        auto user = aliceWith(nc::LoginFlow::kAskForSecondFactor,
                              {capability("p1", "Demo phone", "push_accept")});
        user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
        selectTile(user, keys);
        return user;
    }

    // Puts a watched push validator on the tile for `capability`: Connect reuses a validator the
    // attempt already has.
    WatchedPush& watchPush(const std::shared_ptr<kestrov::User>& user,
                           const nc::Capability& capability)
    {
        auto push = std::make_shared<WatchedPush>(user, capability.id, capability.type,
                                                  capability.token_type);
        tile().setValidator(push);
        return *push;
    }

    // Runs Connect on a thread of its own with the steady clock held, and moves the clock on by
    // the three seconds of each wait once the validator waits (after `whileWaiting` with the
    // wait's number, from 1). Returns Connect's answer.
    HRESULT connectThroughPolls(StatusSink& sink, WatchedPush& push,
                                const std::function<void(int)>& whileWaiting = {})
    {
        qvsim::setSteadyClock(1000 * SECOND);
        auto connecting =
            std::async(std::launch::async, [&] { return driver().connect(&sink); });
        for (int handled = 0;;) {
            const bool moved =
                eventually([&] { return isReady(connecting) || push.waits() > handled; });
            if (!moved) {
                ADD_FAILURE() << "Connect neither returned nor waited for a poll";
                qvsim::useRealSteadyClock();
                break;
            }
            if (push.waits() == handled) break;  // returned
            ++handled;
            EXPECT_EQ(push.lastDeadline() - steadyNow(), 3 * SECOND);
            if (whileWaiting) whileWaiting(handled);
            qvsim::advanceSteadyClock(3 * SECOND);
        }
        const HRESULT result = connecting.get();
        polls_ = push.waits();
        return result;
    }

    int polls_ = 0;  // waits of the last connectThroughPolls
};

}  // namespace qvtest::mfa
