// The change-password tile of the self-service reset page for CORP\alice, as LogonUI drives it:
// selected, it asks to be connected at once; Connect checks the domain's directory (a real slapd)
// and opens the reset page in the browser host (the fake one, a real process in a kill-on-close
// job), returning once the browser ended; GetSerialization reports the outcome as a status text
// and never hands Windows a credential.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "credentials/change_password_sspr_credential.h"
#include "platform/lsa_logon.h"
#include "platform/sim/directory.h"
#include "platform/sim/domain.h"
#include "platform/sim/lsa.h"
#include "platform/sim/processes.h"
#include "tests/credentials/password_tile_fixture.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/test_directory.h"

namespace qvtest::mfa {
namespace {

using namespace std::chrono_literals;

constexpr char kSsprPage[] = "https://127.0.0.1:1/reset";
constexpr char kConnecting[] = "Connecting...";
constexpr char kCloseBrowser[] =
    "Proceed with the password change reset and close browser to continue.";
constexpr char kCompleted[] = "Operation Completed";
constexpr char kDomainUnreadable[] =
    "Configuration information could not be read from the domain controller, either because the "
    "machine in unavailable, or accces has been denied.";
constexpr char kInternalError[] =
    "There was an internal error. Please contact your administrator for assistance.";

// LogonUI's status sink of a Connect that runs on a thread of its own while the test reads it.
class ConnectStatus final : public IQueryContinueWithStatus {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT QueryContinue() override { return S_OK; }
    HRESULT SetStatusMessage(LPCWSTR psz) override
    {
        const std::lock_guard lock(mutex_);
        texts_.push_back(qvlogonui::shownText(CPFT_SMALL_TEXT, psz));
        return S_OK;
    }
    std::vector<std::string> texts() const
    {
        const std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class ChangePasswordResetTileTest : public PasswordTileTest {
protected:
    void SetUp() override
    {
        // The fake browser reads these from the environment it inherits: set while the test has
        // no other thread. It stays until the test ends it.
        ::unsetenv("QV_FAKE_BROWSER_EXIT");
        ::unsetenv("QV_FAKE_BROWSER_CHILD");
        ::setenv("QV_FAKE_BROWSER_LIFETIME", "60", 1);
        PasswordTileTest::SetUp();
        host_ = installFakeBrowserHost(root_.path() + "/Program Files/Quorvane/cef");
    }
    void TearDown() override
    {
        for (const auto& process : qvsim::startedProcesses())
            if (process.running) ::kill(-process.pid, SIGKILL);
        PasswordTileTest::TearDown();
    }

    // alice's reset tile on the provider, made by the credential factory and selected (advised
    // first); its driver is the latest one.
    kestrov::ChangePasswordSSPRCredential& selectResetTile()
    {
        auto [made, hr] = kestrov::Credential::create<kestrov::ChangePasswordSSPRCredential>(
            CPUS_CHANGE_PASSWORD, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
            alice());
        EXPECT_EQ(hr, S_OK);
        kestrov::ChangePasswordSSPRCredential& tile = *made;
        qvlogonui::TileDriver& driver = drive(tile);
        EXPECT_EQ(driver.advise(), S_OK);
        EXPECT_EQ(driver.select(), S_OK);
        EXPECT_EQ(driver.autoLogon(), std::optional<bool>(true)) << "LogonUI connects at once";
        return tile;
    }

    // What GetSerialization reports: nothing for Windows, the attempt finished, `text` with
    // `icon`.
    void expectReported(const std::string& text, CREDENTIAL_PROVIDER_STATUS_ICON icon)
    {
        const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
        EXPECT_EQ(firstLine(answer.statusText.value_or("")), text);
        EXPECT_EQ(answer.icon, icon);
        EXPECT_FALSE(answer.blockHandedOut);
    }

    std::string host_;
};

// With the domain's directory answering, Connect opens the reset page and holds LogonUI's thread
// until the browser ends; the outcome is "Operation Completed", and Windows gets nothing. Without
// a directory to reach, or a browser that will not start, no page stays open and the user reads
// why, once.
TEST_F(ChangePasswordResetTileTest, ConnectOpensTheResetPageWhenTheDomainAnswers)
{
    installWithProvider({{"idm_sspr_url", kSsprPage}});
    TestDirectory directory;
    directory.serve();
    selectResetTile();

    ConnectStatus status;
    std::future<HRESULT> connected =
        std::async(std::launch::async, [&] { return passwordDriver().connect(&status); });
    const auto browser = waitForFakeBrowserReport(host_);
    ASSERT_TRUE(browser.has_value()) << "the fake browser host wrote no report";
    EXPECT_EQ(browser->argv, (std::vector<std::string>{host_, std::string("--url=") + kSsprPage}));
    EXPECT_TRUE(eventually([&] { return status.texts().size() == 2; }));
    EXPECT_EQ(status.texts(), (std::vector<std::string>{kConnecting, kCloseBrowser}));
    EXPECT_EQ(connected.wait_for(0s), std::future_status::timeout)
        << "Connect returns only once the browser has ended";
    const auto probes = qvsim::ldapConnections();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(probes[0].connected);
    EXPECT_EQ(probes[0].binds, 0u) << "the probe only connects";

    ::kill(-browser->pid, SIGKILL);
    EXPECT_EQ(connected.get(), S_OK);
    expectReported(kCompleted, CPSI_SUCCESS);
    EXPECT_TRUE(qvsim::lsaCalls().empty());

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> texts;  // shown by Connect
        std::string reported;
        std::string logged;  // at ERROR, by GetSerialization
    };
    const std::vector<Case> cases = {
        {"the browser does not start",
         [] { qvsim::injectFailure("CreateProcessAsUserW", ERROR_NOT_ENOUGH_MEMORY); },
         {kConnecting},
         "User authentication failed.",
         "Exception caught: (4104) CreateProcessAsUserW: "},
        {"the directory does not answer", [&] { directory.stop(); }, {kConnecting},
         kDomainUnreadable, "Domain not available"},
        {"the computer has no DNS domain", [] { qvsim::setWorkgroup("WORKGROUP"); },
         {kConnecting}, kDomainUnreadable, "Domain not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(true));
        const std::size_t started = qvsim::startedProcesses().size();

        StderrCapture capture;
        ConnectStatus failing;
        EXPECT_EQ(passwordDriver().connect(&failing), S_OK);
        EXPECT_EQ(failing.texts(), c.texts);
        EXPECT_EQ(qvsim::startedProcesses().size(), started) << "no browser runs";
        expectReported(c.reported, CPSI_ERROR);
        bool logged = false;
        for (const LogLine& line : lines(capture))
            logged = logged || (line.level == "ERROR" && line.text.starts_with(c.logged));
        EXPECT_TRUE(logged) << c.logged;
        expectReported(kCompleted, CPSI_SUCCESS);  // reported once
    }
    EXPECT_TRUE(qvsim::lsaCalls().empty());
}

// Without a reset address nothing is opened; a null sink is refused before anything happens; and
// the tile answers LogonUI's other calls as a tile that has nothing to type into.
TEST_F(ChangePasswordResetTileTest, WithoutAResetAddressNothingIsOpened)
{
    installWithProvider();
    kestrov::ChangePasswordSSPRCredential& tile = selectResetTile();
    EXPECT_EQ(tile._getTileImageId(), 122u);
    EXPECT_EQ(field(FieldId::Title).text.value_or(""), "Change Password");
    EXPECT_EQ(field(FieldId::Status).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    LPWSTR sid = nullptr;
    ASSERT_EQ(tile.GetUserSid(&sid), S_OK);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(nc::wideToUtf8(sid), flow::kAliceSid);
    CoTaskMemFree(sid);
    const qvlogonui::ComboBoxCount count =
        passwordDriver().comboBoxCount(toIndex(FieldId::SecondFactorMethods));
    EXPECT_EQ(count.result, S_OK);
    EXPECT_EQ(count.count, 0u);
    for (const FieldId id : {FieldId::Command, FieldId::Retry, FieldId::Submit})
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(id)), S_OK) << toIndex(id);
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile.ReportResult(STATUS_LOGON_FAILURE, 0, &text, &icon), S_OK);
    EXPECT_EQ(text, nullptr);

    EXPECT_EQ(passwordDriver().connect(nullptr), E_INVALIDARG);
    EXPECT_EQ(passwordDriver().getSerializationWithoutOutPointer(), E_INVALIDARG);
    expectReported(kCompleted, CPSI_SUCCESS);

    StderrCapture capture;
    ConnectStatus status;
    EXPECT_EQ(passwordDriver().connect(&status), S_OK);
    EXPECT_TRUE(status.texts().empty()) << "not even connecting";
    const auto log = lines(capture);
    EXPECT_TRUE(has(log, "WARN", "Invalid state: sspr URL is empty"));
    EXPECT_TRUE(qvsim::ldapConnections().empty());
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    // A null out pointer loses nothing: the error is still reported afterwards.
    EXPECT_EQ(passwordDriver().getSerializationWithoutOutPointer(), E_INVALIDARG);
    expectReported(kInternalError, CPSI_ERROR);
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Exception caught: (1137) There was an error validating the credential: SSPR "
                    "URL is empty"));
    expectReported(kCompleted, CPSI_SUCCESS);
}

}  // namespace
}  // namespace qvtest::mfa
