// The tile routines that read the process environment: the domain line, the retry and
// password-reset links, the offline warning, the password of the attempt and the status text.
//
// The environment (configuration, join type, identity-server client) is built once per process,
// so every test runs in a process of its own (CTest) and sets the machine and the configuration up
// before the first routine reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "identity/windows_user/windows_user.h"
#include "platform/ole32.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "runtime/text_conversion.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/corp_machine.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tests/tiles/test_tile.h"
#include "tools/qvconf/qvconf.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using json = nlohmann::json;
using qvtest::LogLine;
using qvtest::TestTile;
using qvtest::TileSinkSession;

// Field numbers as the tile and its sink use them; the same numbers show up in the recorded calls,
// such as "SetFieldState(42, CPFS_HIDDEN)".
constexpr DWORD kStatus = 32;
constexpr DWORD kCommand = 40;
constexpr DWORD kBottomWarning = 41;
constexpr DWORD kRetry = 42;

// The warning sign stands directly before its text, while the link sign below is followed by a
// space. Both are compared as exact prefixes, so the spacing matters.
const std::u16string kWarning = u"\u26A0";
const std::u16string kLink = u"\U0001F517 ";

// Holds one tile and the sink session that watches it. A test calls install(), then advisedTile(),
// then the routine under test, then unadvise(). The helpers below dereference tile_ and session_
// without a check, so they work only after advisedTile().
class CredentialEnvironmentTest : public qvtest::SimulatedMachineTest {
protected:
    void TearDown() override
    {
        // The tile is released while the simulated machine is still up. Left to the destructor of
        // the fixture, it would go only after the base class had run its TearDown.
        tile_.reset();
        SimulatedMachineTest::TearDown();
    }

    // Writes the configuration: the minimal document with an unreachable identity server, and
    // `keys` on top.
    static void install(const json& keys = json::object())
    {
        json document = qvtest::minimalDocument();
        document["apis"][0]["host"] = "https://127.0.0.1:1/r";
        // The merge replaces whole top-level keys. A test that passes "apis" therefore replaces
        // the entire array, including the unreachable host set above, while a key such as
        // "hide_retry_option" leaves that host in place.
        document.update(keys);
        qvconf::writeConfiguration(document.dump(), std::nullopt);
    }

    // A test tile for `scenario` with `user`, advised with a sink of its own.
    TestTile& advisedTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON,
                          std::shared_ptr<kestrov::User> user = {})
    {
        tile_ = qvtest::makeTestTile(kestrov::SidMode::None, scenario,
                                     kestrov::ui_templates::kStatus, std::move(user));
        // The session is built on the tile, so the tile has to exist first. A second call in the
        // same test replaces both; unadvise() comes before it, so that the first sink is released
        // while its tile still lives.
        session_.emplace(*tile_);
        EXPECT_EQ(tile_->Advise(&session_->sink()), S_OK);
        // Drops what was recorded up to here, so that calls() starts with the routine under test
        // and not with the calls made by Advise.
        session_->forget();
        return *tile_;
    }

    // Reads the value kept in the tile, whatever the sink was told. It suits text fields only:
    // GetValue raises an exception for password fields and selection lists.
    std::u16string stored(DWORD id) const { return tile_->field(id).GetValue(); }

    // The state as the tile reports it through its interface. If GetFieldState fails, the failed
    // expectation marks the test, even though the returned CPFS_HIDDEN may be the value the caller
    // hopes for.
    CREDENTIAL_PROVIDER_FIELD_STATE storedState(DWORD id) const
    {
        CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
        EXPECT_EQ(tile_->GetFieldState(id, &state, &interactive), S_OK);
        return state;
    }

    // What LogonUI shows of field `id`: its text and state.
    std::pair<std::optional<std::string>, CREDENTIAL_PROVIDER_FIELD_STATE> shown(DWORD id) const
    {
        const qvlogonui::FieldView view = session_->shown(id);
        return {view.text, view.state};
    }

    // The sink calls since the last forget(), in order, each as text with its arguments.
    std::vector<std::string> calls() const { return session_->calls(); }

    // Ends a test while the tile is still alive. UnAdvise must give back every reference taken on
    // the sink; a count above zero means that a reference leaked.
    void unadvise()
    {
        EXPECT_EQ(tile_->UnAdvise(), S_OK);
        EXPECT_EQ(session_->sink().referencesHeldByModule(), 0);
    }

    std::shared_ptr<TestTile> tile_;
    // Declared after tile_, so it is destroyed before it would be. It is empty until advisedTile()
    // fills it.
    std::optional<TileSinkSession> session_;
};

// Stored values are UTF-16 and the session shows UTF-8, so expectations on both sides go through
// this conversion.
std::string utf8(const std::u16string& text) { return nc::wideToUtf8(text); }

// ---- The domain line ----------------------------------------------------------------------------

struct DomainCase {
    // Becomes the last part of the test name, so it must be unique and consist of letters and
    // digits.
    const char* name;
    // Sets up the simulated machine. It runs inside the test body, before the configuration is
    // written and the tile made.
    void (*machine)();
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

void corpJoined() { qvtest::corp::setUp(true); }
void workgroup()
{
    qvsim::setComputerName("DESK7");
    qvsim::setWorkgroup("WORKGROUP");
}
// The same machine as in workgroup() with an Azure AD join added, so the join alone accounts for
// the different line: the account text in place of DESK7.
void azureOnly()
{
    qvsim::setComputerName("DESK7");
    qvsim::setWorkgroup("WORKGROUP");
    qvsim::joinAzureAD();
}
// Joined both ways. The expected line is the one of corpJoined(), which shows that the domain
// takes precedence over the Azure AD join.
void hybrid()
{
    qvtest::corp::setUp(true);
    qvsim::joinAzureAD();
}

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class DomainInfoTest : public CredentialEnvironmentTest,
                       public ::testing::WithParamInterface<DomainCase> {};

TEST_P(DomainInfoTest, TheStatusFieldNamesWhereTheUserLogsOn)
{
    // The machine comes first, because the configuration and the tile are then set up on the join
    // state that the case describes.
    GetParam().machine();
    install();
    advisedTile();

    EXPECT_EQ(tile_->_showDomainInfo(), S_OK);
    EXPECT_EQ(utf8(stored(kStatus)), GetParam().expected);
    EXPECT_EQ(storedState(kStatus), CPFS_DISPLAY_IN_SELECTED_TILE);
    // The stored value alone would not prove that LogonUI was told, so the text and state that
    // reached the sink are checked too.
    EXPECT_EQ(shown(kStatus), std::make_pair(std::optional<std::string>(GetParam().expected),
                                             CPFS_DISPLAY_IN_SELECTED_TILE));
    unadvise();
}

// The workgroup machine shows its computer name DESK7, not the name of its workgroup. The lambda
// turns a case into a name such as
// Machines/DomainInfoTest.TheStatusFieldNamesWhereTheUserLogsOn/Hybrid.
INSTANTIATE_TEST_SUITE_P(
    Machines, DomainInfoTest,
    ::testing::Values(DomainCase{"JoinedToCorp", corpJoined, "Log on to: CORP"},
                      DomainCase{"Workgroup", workgroup, "Log on to: DESK7"},
                      DomainCase{"AzureAdOnly", azureOnly,
                                 "Log on to: your work or school account"},
                      DomainCase{"Hybrid", hybrid, "Log on to: CORP"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The retry link and the offline warning -----------------------------------------------------

TEST_F(CredentialEnvironmentTest, TheRetryLinkShowsWithItsTitleAndHides)
{
    install();
    advisedTile();

    EXPECT_EQ(tile_->_toggleRetryBtn(true), S_OK);
    EXPECT_EQ(stored(kRetry), u"\u21BATry again...");
    EXPECT_EQ(storedState(kRetry), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(shown(kRetry).second, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(shown(kRetry).first, utf8(u"\u21BATry again..."));

    EXPECT_EQ(tile_->_toggleRetryBtn(false), S_OK);
    EXPECT_EQ(storedState(kRetry), CPFS_HIDDEN);
    EXPECT_EQ(shown(kRetry).second, CPFS_HIDDEN);
    unadvise();
}

TEST_F(CredentialEnvironmentTest, OnlineTheRetryLinkIsHidden)
{
    qvtestidp::ServerConfig config;
    config.urlPath = "/R";
    config.apiSecrets = {{"id1", "0a1B"}};
    // The server lives until the end of the test, so it still answers when IsOnline() asks below.
    // Its id and secret have to match the entry written to the configuration.
    qvtestidp::TestIdentityServer server(config, qvtest::tlsIdentityOf());
    // This "apis" array replaces the unreachable default entry. The certificate path names the CA
    // of the test PKI, which the client needs to verify the TLS connection to the test server.
    install({{"apis", json::array({{{"id", "id1"}, {"secret", "0a1B"}, {"host", server.baseUrl()}}})},
             {"ssl_certificate_path", qvtest::TestPki::shared().ca().certPath}});
    advisedTile();
    // The link is shown first, so that hiding it is a real change. Forgetting the calls then
    // leaves only those of the toggle to compare.
    tile_->_toggleRetryBtn(true);
    session_->forget();

    EXPECT_EQ(tile_->_toogleOfflineBtnAndMsg(nc::getEnvironment().authenticator->IsOnline()), S_OK);
    EXPECT_EQ(storedState(kRetry), CPFS_HIDDEN);
    EXPECT_EQ(storedState(kBottomWarning), CPFS_HIDDEN);
    // The list is exact: the link gets a state and an interactive state, in this order, and the
    // warning field, number 41, gets no call.
    EXPECT_EQ(calls(), (std::vector<std::string>{"SetFieldState(42, CPFS_HIDDEN)",
                                                 "SetFieldInteractiveState(42, CPFIS_NONE)"}));
    unadvise();
}

TEST_F(CredentialEnvironmentTest, OfflineTheWarningAndTheRetryLinkAreShown)
{
    install();
    advisedTile();

    // The configured host cannot be reached, so IsOnline() gives false. The toggle takes the
    // online state: true hides the link, false shows both the warning and the link.
    EXPECT_EQ(tile_->_toogleOfflineBtnAndMsg(nc::getEnvironment().authenticator->IsOnline()), S_OK);
    EXPECT_EQ(stored(kBottomWarning), kWarning + u"No online server available");
    EXPECT_EQ(storedState(kBottomWarning), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(shown(kBottomWarning).first, utf8(kWarning + u"No online server available"));
    EXPECT_EQ(storedState(kRetry), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(shown(kRetry).second, CPFS_DISPLAY_IN_SELECTED_TILE);

    // The same warning on its own.
    tile_->_cleanAndHideMessage(kBottomWarning);
    // The argument has the opposite sense of the toggle above: true shows the warning, false does
    // not. The message was removed first, so the text found afterwards comes from the second call.
    EXPECT_EQ(tile_->_showNoOnlineServerWarning(false), S_OK);
    EXPECT_EQ(storedState(kBottomWarning), CPFS_HIDDEN);
    EXPECT_EQ(tile_->_showNoOnlineServerWarning(true), S_OK);
    EXPECT_EQ(stored(kBottomWarning), kWarning + u"No online server available");
    EXPECT_EQ(storedState(kBottomWarning), CPFS_DISPLAY_IN_SELECTED_TILE);
    unadvise();
}

TEST_F(CredentialEnvironmentTest, OfflineWithTheRetryOptionHiddenOnlyTheWarningIsShown)
{
    install({{"hide_retry_option", true}});
    advisedTile();
    // Asks for the link before the toggle runs. Whatever this call does under hide_retry_option,
    // the link has to be hidden afterwards.
    tile_->_toggleRetryBtn(true);

    EXPECT_EQ(tile_->_toogleOfflineBtnAndMsg(nc::getEnvironment().authenticator->IsOnline()), S_OK);
    EXPECT_EQ(storedState(kBottomWarning), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(storedState(kRetry), CPFS_HIDDEN);
    EXPECT_EQ(shown(kRetry).second, CPFS_HIDDEN);
    unadvise();
}

// ---- The password-reset link --------------------------------------------------------------------

class PasswordResetLinkTest : public CredentialEnvironmentTest {
protected:
    void SetUp() override
    {
        CredentialEnvironmentTest::SetUp();
        // The machine is joined to CORP and also has the local account demo, whose SID is
        // returned. It is kept because the local-user test must build its user with that SID.
        demoSid_ = qvtest::corp::setUp(true);
    }
    std::string demoSid_;
};

TEST_F(PasswordResetLinkTest, ADomainUserIsOfferedTheChangeOfItsPassword)
{
    install({{"idm_sspr_url", "https://idp.test/reset"}});
    // A user with the domain CORP gets the text about "your password"; the next test has the
    // domain "." and gets "your IdP password". The configured address is the same in both.
    advisedTile(CPUS_LOGON, std::make_shared<kestrov::User>("jdoe", "CORP", qvtest::corp::kJdoeSid));

    EXPECT_EQ(tile_->_toggleSSPR(), S_OK);
    EXPECT_EQ(stored(kCommand), kLink + u"Click to update your password");
    EXPECT_EQ(storedState(kCommand), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(shown(kCommand), std::make_pair(std::optional<std::string>(
                                                  utf8(kLink + u"Click to update your password")),
                                              CPFS_DISPLAY_IN_SELECTED_TILE));
    unadvise();
}

TEST_F(PasswordResetLinkTest, ALocalUserIsOfferedTheChangeOfItsIdentityServerPassword)
{
    install({{"idm_sspr_url", "https://idp.test/reset"}});
    advisedTile(CPUS_LOGON, std::make_shared<kestrov::User>("demo", ".", demoSid_));

    EXPECT_EQ(tile_->_toggleSSPR(), S_OK);
    EXPECT_EQ(stored(kCommand), kLink + u"Click to update your IdP password");
    EXPECT_EQ(storedState(kCommand), CPFS_DISPLAY_IN_SELECTED_TILE);
    unadvise();
}

TEST_F(PasswordResetLinkTest, WithoutAnAddressTheLinkIsClearedAndHidden)
{
    install();
    advisedTile();
    // Puts an old link on display first. A field that was empty and hidden from the start would
    // pass the checks below even if nothing were cleared.
    tile_->SetStringValueInternal(kCommand, u"old link", true);
    tile_->setFieldState(kCommand, CPFS_DISPLAY_IN_SELECTED_TILE, true);

    EXPECT_EQ(tile_->_toggleSSPR(), S_OK);
    EXPECT_EQ(stored(kCommand), u"");
    EXPECT_EQ(storedState(kCommand), CPFS_HIDDEN);
    // The text is an empty string and not a missing value, so the cleared text did reach the sink.
    EXPECT_EQ(shown(kCommand), std::make_pair(std::optional<std::string>(""), CPFS_HIDDEN));
    unadvise();
}

TEST_F(PasswordResetLinkTest, InCredUITheTogglesChangeNothing)
{
    install({{"idm_sspr_url", "https://idp.test/reset"}});
    advisedTile(CPUS_CREDUI);
    // The states are recorded and compared afterwards, not assumed, because the point is that they
    // do not change in this scenario.
    const std::vector<CREDENTIAL_PROVIDER_FIELD_STATE> before = {
        storedState(kCommand), storedState(kBottomWarning), storedState(kRetry)};

    EXPECT_EQ(tile_->_toggleRetryBtn(true), S_OK);
    // The server is unreachable, so at logon this call would show the warning and the link. In
    // CredUI it still returns S_OK but makes no sink call.
    EXPECT_EQ(tile_->_toogleOfflineBtnAndMsg(nc::getEnvironment().authenticator->IsOnline()), S_OK);
    EXPECT_EQ(tile_->_toggleSSPR(), S_OK);
    EXPECT_TRUE(calls().empty());
    for (DWORD id : {kCommand, kBottomWarning, kRetry}) EXPECT_EQ(stored(id), u"") << id;
    EXPECT_EQ(before, (std::vector<CREDENTIAL_PROVIDER_FIELD_STATE>{
                          storedState(kCommand), storedState(kBottomWarning), storedState(kRetry)}));
    unadvise();
}

// ---- The password of the attempt ----------------------------------------------------------------

TEST_F(CredentialEnvironmentTest, ThePasswordComesFromTheUserBeforeTheField)
{
    const std::string demoSid = qvtest::corp::setUp(true);
    install();
    auto user = std::make_shared<kestrov::User>("demo", ".", demoSid);
    // The test keeps its own pointer to the user, so that it can give the same object a password
    // after the tile was made.
    advisedTile(CPUS_LOGON, user);
    ASSERT_EQ(tile_->SetStringValue(12, u"typed-Passw0rd"), S_OK);

    nc::SecureWString password;
    EXPECT_EQ(tile_->_getPassword(password), S_OK);
    EXPECT_EQ(password.view(), u"typed-Passw0rd");

    // The field still holds the typed text, so the next read shows which source wins. The 9 is the
    // length of "handed-in".
    user->SetPassword(nc::SecureWString(u"handed-in", 9));
    EXPECT_EQ(tile_->_getPassword(password), S_OK);
    EXPECT_EQ(password.view(), u"handed-in");
    unadvise();

    // A tile without a user reads the field.
    advisedTile();
    ASSERT_EQ(tile_->SetStringValue(12, u"other"), S_OK);
    EXPECT_EQ(tile_->_getPassword(password), S_OK);
    EXPECT_EQ(password.view(), u"other");
    // The second tile has a new session, so this covers its calls only: neither setting nor
    // reading the password notifies the sink.
    EXPECT_TRUE(calls().empty());
    unadvise();
}

TEST_F(CredentialEnvironmentTest, APasswordThatCannotBeReadIsLoggedAndItsCodeReturned)
{
    install();
    advisedTile();
    // Makes the test tile fail its string reads with this code. E_INVALIDARG is 0x80070057, which
    // is -2147024809 as a signed 32-bit number, the value expected in the log line.
    tile_->stringReadFailure = E_INVALIDARG;

    nc::SecureWString password;
    HRESULT result = S_OK;
    const auto lines =
        qvtest::unindented(qvtest::logged([&] { result = tile_->_getPassword(password); }));
    EXPECT_EQ(result, E_INVALIDARG);
    // Other lines may be logged as well, so the expected one is searched for and need not be the
    // first or the last.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{"ERROR", "Failed to obtain password. Unable to GetString from "
                                         "field=12 rval=-2147024809"}),
              lines.end());
    unadvise();
}

// ---- The status text ----------------------------------------------------------------------------

TEST_F(CredentialEnvironmentTest, TheStatusTextEndsTheLineAndCarriesNoCustomMessageWhenNoneIsSet)
{
    install();
    advisedTile();

    PWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile_->_getStatus(&text, &icon, "denied  ", CPSI_ERROR), S_OK);
    ASSERT_NE(text, nullptr);
    // The two trailing spaces of "denied  " are removed and a line end is added, even though no
    // configured message follows.
    EXPECT_EQ(std::u16string(text), u"denied\r\n");
    EXPECT_EQ(icon, CPSI_ERROR);
    // The caller owns the returned text and frees it with the COM allocator.
    CoTaskMemFree(text);

    EXPECT_EQ(tile_->_getStatus(nullptr, &icon, "x", CPSI_WARNING), E_INVALIDARG);
    EXPECT_EQ(tile_->_getStatus(&text, nullptr, "x", CPSI_WARNING), E_INVALIDARG);

    // The pointer still holds the freed address. Setting it to null lets the check below show that
    // a failed copy hands out no text.
    text = nullptr;
    qvsim::injectFailure("SHStrDupW", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(tile_->_getStatus(&text, &icon, "x", CPSI_WARNING), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    // Still the value of the first, successful call. Neither the rejected calls nor the failed
    // copy wrote CPSI_WARNING, so an error leaves the icon untouched.
    EXPECT_EQ(icon, CPSI_ERROR);
    unadvise();
}

TEST_F(CredentialEnvironmentTest, TheStatusTextCarriesTheConfiguredMessage)
{
    install({{"custom_error_message", "Call the help desk"}});
    advisedTile();

    PWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile_->_getStatus(&text, &icon, "denied  ", CPSI_ERROR), S_OK);
    ASSERT_NE(text, nullptr);
    // The configured message follows the line end, and no further line end comes after it.
    EXPECT_EQ(std::u16string(text), u"denied\r\nCall the help desk");
    CoTaskMemFree(text);
    unadvise();
}

}  // namespace
