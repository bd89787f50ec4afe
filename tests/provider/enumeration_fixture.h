// The machine of the enumeration tests: the computer QV-WKS01 in a workgroup (not joined to a
// domain) with the local accounts alice and demo, the test identity server on loopback, the
// configuration written with qvconf's library, and a provider made by the module's own class,
// which the test drives as LogonUI does: SetUsageScenario, SetUserArray with LogonUI's user array
// (the host's), Advise with a sink that records CredentialsChanged, then GetCredentialCount.
//
// The environment is built once per process, so every test runs in a process of its own (CTest)
// and installs its configuration first.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "credentials/password_credential.h"
#include "identity/windows_user/windows_user.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "provider/provider.h"
#include "tests/provider/held_tiles.h"
#include "tests/mfa/mfa_fixture.h"
#include "tests/support/fake_sinks.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/tile_driver.h"
#include "tools/logonui/user_array.h"

namespace qvtest::enumeration {

inline constexpr const char* kComputer = "QV-WKS01";

// What GetCredentialCount answered.
struct Count {
    HRESULT hr = E_FAIL;
    DWORD count = 0;
    DWORD defaultTile = 0;
    BOOL autoLogon = FALSE;
};

class EnumerationTest : public mfa::MfaTileTest {
protected:
    void SetUp() override
    {
        MfaTileTest::SetUp();
        qvsim::setComputerName(kComputer);
        qvsim::setWorkgroup("WORKGROUP");
        aliceSid_ = qvsim::addLocalAccount({"alice", "alice-pw-1"});
        demoSid_ = qvsim::addLocalAccount({"demo", "demo-pw-1"});
        // The identity server knows both by name, alice from the login-flow machine.
        otherUsers_["demo"].factors = {flow::smsFactor("d1", "5551234567")};
    }

    void TearDown() override
    {
        // LogonUI's end: every tile it holds released, each leaving nothing behind.
        held_.releaseAll();
        if (provider_ != nullptr) provider_->UnAdvise();
        MfaTileTest::TearDown();
        EXPECT_EQ(events_.references(), 0);
        if (users_) {
            EXPECT_EQ(users_->referencesHeldByModule(), 0);
        }
    }

    // The configuration with `keys`, a provider for `scenario`, LogonUI's user array of the local
    // accounts `users` (none when empty) and the recording sink.
    void start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
               const std::vector<std::string>& users = {"demo", "alice"},
               const nlohmann::json& keys = nlohmann::json::object())
    {
        installWithProvider(keys);
        ASSERT_NE(provider_, nullptr);
        ASSERT_EQ(provider_->SetUsageScenario(scenario, 0), S_OK);
        if (!users.empty()) giveUserArray(users);
        ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
    }

    // LogonUI's array of local accounts, in the order given.
    void giveUserArray(const std::vector<std::string>& names)
    {
        std::vector<qvlogonui::LogonUser> listed;
        for (const std::string& name : names)
            listed.push_back({std::string(kComputer) + "\\" + name, qvsim::localAccountSid(name)});
        users_ = std::make_unique<qvlogonui::UserArray>(usersLog_, listed);
        ASSERT_EQ(provider_->SetUserArray(users_.get()), S_OK);
    }

    Count enumerate()
    {
        Count answer;
        answer.hr =
            provider_->GetCredentialCount(&answer.count, &answer.defaultTile, &answer.autoLogon);
        return answer;
    }

    // Tile `index` as LogonUI takes it (GetCredentialAt), advised and with its fields read; the
    // fixture keeps the driver, and with it LogonUI's reference, until the test ends.
    qvlogonui::TileDriver& take(DWORD index) { return held_.take(*provider_, index); }

    // Selects tile `index` of the list as LogonUI does and waits for its load to end.
    void selectAndLoad(DWORD index)
    {
        const std::shared_ptr<kestrov::Credential> tile = tiles().at(index);
        qvlogonui::TileDriver& driver = take(index);
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
    }

    std::vector<std::shared_ptr<kestrov::Credential>> tiles()
    {
        return provider_->credentialsSnapshot();
    }

    // The qualified name of a tile's user; "" for a tile without one.
    static std::string userOf(const std::shared_ptr<kestrov::Credential>& tile)
    {
        const std::shared_ptr<kestrov::User> user = tile->getUser();
        return user ? user->GetQualifiedName() : std::string();
    }

    static bool isPasswordTile(const std::shared_ptr<kestrov::Credential>& tile)
    {
        return dynamic_cast<kestrov::PasswordCredential*>(tile.get()) != nullptr;
    }

    static constexpr UINT_PTR kContext = 0xE7;
    std::string aliceSid_;
    std::string demoSid_;
    FakeProviderEvents events_;
    qvlogonui::CallLog usersLog_;
    std::unique_ptr<qvlogonui::UserArray> users_;
    qvtest::HeldTiles held_;
};

}  // namespace qvtest::enumeration
