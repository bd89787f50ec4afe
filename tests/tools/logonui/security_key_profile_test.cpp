// The sample security-key profile (tools/logonui/security_key_profile.json) against what it must
// agree with: the default profile's machine, the key file of the demo user "keydemo" and that
// user's credential at the test identity server; and the roads scripts/run plays
// (tools/logonui/roads/), each read against its profile.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fido_signing.h"
#include "tests/support/temp_dir.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/script.h"

namespace {

using json = nlohmann::json;

const std::string kSource = QV_SOURCE_DIR;
const std::string kKeyProfile = kSource + "/tools/logonui/security_key_profile.json";

json fileJson(const std::string& path) { return json::parse(qvtest::readFile(path)); }

TEST(SecurityKeyProfile, IsTheDefaultMachineWithKeydemoAndItsUsbKey)
{
    // Everything but the accounts and the keys as in the default profile.
    json keyMachine = fileJson(kKeyProfile);
    json defaultMachine = json::parse(qvlogonui::defaultProfileText());
    for (json* machine : {&keyMachine, &defaultMachine}) {
        machine->erase("local_accounts");
        machine->erase("security_keys");
    }
    EXPECT_EQ(keyMachine, defaultMachine);

    const auto profile = qvlogonui::loadProfile(kKeyProfile);
    ASSERT_EQ(profile.localAccounts.size(), 1u);
    EXPECT_EQ(profile.localAccounts[0].name, "keydemo");
    EXPECT_EQ(profile.localAccounts[0].password, "keydemo-password");
    ASSERT_EQ(profile.securityKeys.size(), 1u);
    const auto& key = profile.securityKeys[0];
    EXPECT_EQ(key.key.name, "Demo key");
    EXPECT_EQ(key.key.transport, qvsim::SecurityKeyTransport::Usb);
    EXPECT_TRUE(key.key.plugged);
    EXPECT_EQ(key.key.presence, qvsim::SecurityKeyPresence::Touch);
    EXPECT_EQ(key.key.pinState, qvsim::SecurityKeyPin::Unsupported);
    ASSERT_EQ(key.credentials.size(), 1u);
    EXPECT_EQ(key.credentials[0].rpId, "127.0.0.1");
    EXPECT_EQ(key.credentials[0].userName, "keydemo");
    EXPECT_EQ(key.credentials[0].privateKeyPem, qvtest::readFile(kSource + "/tools/logonui/keydemo_security_key.pem"));
}

TEST(SecurityKeyProfile, HoldsTheCredentialTheIdentityServerKnowsForKeydemo)
{
    const json keydemo = fileJson(kSource + "/tools/testidp/demo_users.json")["users"]["keydemo"];
    const json& registered = keydemo["fido"].at(0);
    const json keyProfile = fileJson(kKeyProfile);
    const json& held = keyProfile["security_keys"][0]["credentials"][0];
    EXPECT_EQ(held["id"], registered["id"]);
    const std::string publicKey =
        qvtest::FidoSigningKey::fromPrivateKeyPem(held["private_key"].get<std::string>()).publicKeyPem();
    EXPECT_EQ(publicKey, registered["public_key"].get<std::string>());
    EXPECT_EQ(keydemo["factors"].at(0)["value"], "Demo key");
}

// The password of the profile's one account, typed into the password field.
std::pair<DWORD, std::string> accountPassword(const qvlogonui::MachineProfile& profile)
{
    return {12, profile.localAccounts.at(0).password};
}

// The PIN of the card of the profile's first reader, typed into the PIN field.
std::pair<DWORD, std::string> cardPin(const qvlogonui::MachineProfile& profile)
{
    return {11, profile.smartCards.value().readers.at(0).card.value().pin};
}

// Each road of scripts/run with its profile: the script reads against what the profile puts
// within the user's reach, and types the profile's secret of the road's user into its field.
TEST(Roads, ScriptsReadAgainstTheirProfiles)
{
    using Kind = qvlogonui::ScriptStep::Kind;
    const struct {
        const char* road;
        std::string profile;
        std::vector<Kind> kinds;
        std::pair<DWORD, std::string> (*typed)(const qvlogonui::MachineProfile&);
    } roads[] = {
        {"push", qvlogonui::defaultProfileText(),
         {Kind::Select, Kind::WaitShown, Kind::Type, Kind::Choose, Kind::Submit}, accountPassword},
        {"security-key", qvtest::readFile(kKeyProfile),
         {Kind::Select, Kind::WaitShown, Kind::Type, Kind::Choose, Kind::Key, Kind::Submit}, accountPassword},
        // The smart-card tile of jdoe, whose reading asks for a new enumeration, then jdoe's card tile.
        {"smart-card", qvtest::readFile(kSource + "/tools/logonui/smart_card_profile.json"),
         {Kind::Select, Kind::WaitChanged, Kind::Select, Kind::WaitShown, Kind::Type, Kind::Choose, Kind::Submit},
         cardPin},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        const auto profile = qvlogonui::parseProfile(road.profile);
        const auto script = qvlogonui::loadScript(kSource + "/tools/logonui/roads/" + road.road + ".script",
                                                  qvlogonui::userReach(profile));
        std::vector<Kind> kinds;
        const auto [field, secret] = road.typed(profile);
        for (const auto& step : script.steps) {
            kinds.push_back(step.kind);
            if (step.kind == Kind::Type) {
                EXPECT_EQ(step.field, field);
                EXPECT_EQ(step.text, std::u16string(secret.begin(), secret.end()));
            }
        }
        EXPECT_EQ(kinds, road.kinds);
    }
}

}  // namespace
