// What a full enumeration shows in each situation on the corp machine, smart cards off: the users'
// password tiles, their biometric tiles and those for anyone where passwordless sign-in is offered,
// the tile of a typed user where one is wanted, and in a password change one
// change-password tile per user (through Windows, or the reset page for a domain user when the
// configuration says so). Every tile announces itself, and no situation ends on the error tile
// unless no tile could be made.
//
// Each row runs in a process of its own (its configuration is the process's).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/biometrics.h"
#include "platform/sim/registry.h"
#include "platform/sim/sessions.h"
#include "platform/winbio.h"
#include "tests/provider/smart_cards_fixture.h"

namespace {

using qvtest::LogLine;
using qvtest::smartcards::SmartCardsTest;

const LogLine kEmptyList{"ERROR",
                         "There are no credentials to display. Trying to add an ErrorCredential..."};
const LogLine kNoChangeTile{"ERROR", "Unable to add ChangePasswordCredential for any user"};

// The image and title each kind of multi-factor tile shows, and the method its "Adding" line
// names.
struct TileLook {
    UINT image;
    std::string title;
    std::string method;
};
TileLook lookOf(const std::string& described)
{
    if (described.starts_with("other user")) return {100, "Other user", "Password"};
    if (described.starts_with("change-password")) return {122, "Change Password", "Password"};
    if (described.starts_with("fingerprint"))
        return {120, "Fingerprint", "Biometric Fingerprint"};
    if (described.starts_with("face")) return {121, "Face", "Biometric Facial"};
    return {108, "Password", "Password"};
}

class ScenarioTilesTest : public SmartCardsTest {
protected:
    // A full enumeration that shows `tiles`, the first the default, with nothing submitted at once;
    // every tile announced and the lines `expected` written. Returns the lines written.
    std::vector<LogLine> enumerateExpecting(const std::vector<std::string>& tiles,
                                            const std::vector<LogLine>& expected)
    {
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer, (Count{S_OK, static_cast<DWORD>(tiles.size()), 0, FALSE}));
        EXPECT_EQ(described(), tiles);
        const auto logged = lines(capture);
        expectAnnounced(logged);
        for (const LogLine& line : expected)
            EXPECT_TRUE(has(logged, line.level, line.text)) << line;
        return logged;
    }

    // The look of every tile but the reset and error tiles, and the "Adding" line of each tile
    // that writes one.
    void expectAnnounced(const std::vector<LogLine>& logged)
    {
        for (const auto& tile : tiles()) {
            const std::string described = describe(tile);
            SCOPED_TRACE(described);
            if (described.starts_with("reset") || described == "error") {
                for (const LogLine& line : logged)
                    EXPECT_EQ(line.text.find("(Id=" + tile->getId() + ")"), std::string::npos)
                        << line;
                continue;
            }
            const TileLook look = lookOf(described);
            EXPECT_EQ(tile->_getTileImageId(), look.image);
            EXPECT_EQ(textOf(tile, kestrov::FieldId::Title), look.title);
            const std::shared_ptr<kestrov::User> user = tile->getUser();
            const std::string line =
                user ? "Adding " + look.method + " credential for user '" +
                           user->GetQualifiedName() + "' (Id=" + tile->getId() + ")"
                     : "Adding Other User " + look.method + " credential (Id=" + tile->getId() +
                           ")";
            EXPECT_TRUE(has(logged, "INFO", line)) << line;
        }
    }
};

// ---- Sign-in, unlock and the credential dialog ----------------------------------------------

struct SituationRow {
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD flags = 0;
    bool joined = true;
    bool dontDisplayLastUserName = false;
    bool withArray = true;  // LogonUI's array holds demo; without, an unlock shows the session's
    bool remote = false;    // a Remote Desktop session that handed in nothing
    // Passwordless sign-in on, a fingerprint and a face unit, demo enrolled for both.
    bool biometrics = false;
    nlohmann::json keys = nlohmann::json::object();
    std::vector<std::string> tiles;
    std::vector<LogLine> logged;  // lines the enumeration writes besides the tiles' own
};

std::ostream& operator<<(std::ostream& out, const SituationRow& row) { return out << row.name; }

class SituationTest : public ScenarioTilesTest,
                      public ::testing::WithParamInterface<SituationRow> {};

TEST_P(SituationTest, TheTilesOfTheSituation)
{
    const SituationRow& row = GetParam();
    if (!row.joined) qvsim::setWorkgroup("WORKGROUP");
    if (row.dontDisplayLastUserName)
        qvsim::setRegistryDword(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName", 1);
    qvsim::Session session;
    session.remote = row.remote;
    session.domain = qvtest::corp::kComputer;
    session.userName = "demo";
    qvsim::setSession(session);
    nlohmann::json keys = row.keys;
    keys["smartcard_authentication_enabled"] = false;
    if (row.biometrics) {
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 2);
        qvsim::setBiometricEnrolment(demoSid_,
                                     WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
        keys["passwordless_enabled"] = true;
    }
    start(row.scenario, row.withArray ? std::vector<qvlogonui::LogonUser>{demo()}
                                      : std::vector<qvlogonui::LogonUser>{},
          keys, row.flags);

    const auto logged = enumerateExpecting(row.tiles, row.logged);
    EXPECT_FALSE(has(logged, kEmptyList.level, kEmptyList.text));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SituationTest,
    ::testing::Values(
        SituationRow{.name = "JoinedLogon", .tiles = {"password .\\demo", "other user"}},
        SituationRow{.name = "JoinedLogonWithBiometrics",
                     .biometrics = true,
                     .tiles = {"password .\\demo", "fingerprint .\\demo", "face .\\demo",
                               "fingerprint", "face", "other user"}},
        SituationRow{.name = "WorkgroupLogon", .joined = false, .tiles = {"password .\\demo"}},
        SituationRow{.name = "WorkgroupWithoutTheLastUserName",
                     .joined = false,
                     .dontDisplayLastUserName = true,
                     .tiles = {"password .\\demo", "other user"}},
        SituationRow{.name = "MultipleUser",
                     .keys = {{"multiple_user", true}},
                     .tiles = {"other user"}},
        SituationRow{
            .name = "CredentialDialog",
            .scenario = CPUS_CREDUI,
            .flags = 0x100,
            .biometrics = true,
            .keys = {{"enabled_on_uac", true}},
            .tiles = {"other user"},
            .logged = {{"DEBUG", "Passwordless is not available on CPUS_CREDUI scenario."}}},
        SituationRow{.name = "RemoteSession",
                     .remote = true,
                     .biometrics = true,
                     .tiles = {"password .\\demo", "other user"},
                     .logged = {{"DEBUG", "Biometric login not available on remote sessions. "
                                          "Biometric credential will not be addded"}}},
        SituationRow{.name = "UnlockOfTheSessionsUser",
                     .scenario = CPUS_UNLOCK_WORKSTATION,
                     .withArray = false,
                     .keys = {{"multiple_user", true}},
                     .tiles = {"password .\\demo"},
                     .logged = {{"DEBUG", "Loading current user from WST Session."}}},
        SituationRow{.name = "UnlockOfTheSessionsUserWithBiometrics",
                     .scenario = CPUS_UNLOCK_WORKSTATION,
                     .withArray = false,
                     .biometrics = true,
                     .keys = {{"multiple_user", true}},
                     .tiles = {"password .\\demo", "fingerprint .\\demo", "face .\\demo"}}),
    [](const ::testing::TestParamInfo<SituationRow>& info) { return info.param.name; });

// ---- Password change ------------------------------------------------------------------------

struct ChangeRow {
    const char* name;
    const char* mode;
    bool emptyArray = false;  // LogonUI's array holds nobody
    std::vector<std::string> tiles;
    std::vector<LogLine> logged;
};

std::ostream& operator<<(std::ostream& out, const ChangeRow& row) { return out << row.name; }

class ChangePasswordTilesTest : public ScenarioTilesTest,
                                public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(ChangePasswordTilesTest, OneTilePerUserOrTheErrorTile)
{
    const ChangeRow& row = GetParam();
    start(CPUS_CHANGE_PASSWORD,
          row.emptyArray ? std::vector<qvlogonui::LogonUser>{}
                         : std::vector<qvlogonui::LogonUser>{demo(), jdoe()},
          {{"smartcard_authentication_enabled", false},
           {"change_password_mode", row.mode},
           {"idm_sspr_url", "https://sspr.corp.example.com/reset"}});
    if (row.emptyArray) {
        users_ = std::make_unique<qvlogonui::UserArray>(usersLog_,
                                                        std::vector<qvlogonui::LogonUser>{});
        ASSERT_EQ(provider_->SetUserArray(users_.get()), S_OK);
    }

    const auto logged = enumerateExpecting(row.tiles, row.logged);
    // The ERROR line only when no tile was made.
    const bool noTile = row.tiles == std::vector<std::string>{"error"};
    EXPECT_EQ(has(logged, kNoChangeTile.level, kNoChangeTile.text), noTile);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChangePasswordTilesTest,
    ::testing::Values(
        ChangeRow{.name = "ThroughWindows",
                  .mode = "built_in",
                  .tiles = {"change-password .\\demo", "change-password CORP\\jdoe"}},
        ChangeRow{.name = "OnTheResetPage",
                  .mode = "idm_sspr",
                  .tiles = {"change-password .\\demo", "reset CORP\\jdoe"},
                  .logged = {{"WARN", "User: '.\\demo' is local: only built-in mode can be "
                                      "enabled for local users"}}},
        ChangeRow{.name = "NobodyToShow",
                  .mode = "built_in",
                  .emptyArray = true,
                  .tiles = {"error"},
                  .logged = {kEmptyList}}),
    [](const ::testing::TestParamInfo<ChangeRow>& info) { return info.param.name; });

}  // namespace
