// The reset tile's road to the real browser host: the product's module in the LogonUI stand-in's
// session starts the built qvcef, installed where the product looks for it, through the
// stand-in's CreateProcessAsUserW (a SAFER-restricted token, a kill-on-close job); the browser
// shows the test identity server's reset page on an Xvfb display of the test's own, trusting the
// server's CA through the private trust of the test process.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/sim/processes.h"
#include "tests/e2e/road_fixture.h"
#include "tests/support/child_sanitizer_options.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/private_trust.h"
#include "tests/support/program_run.h"
#include "tests/support/test_pki.h"
#include "tests/support/tree_scan.h"
#include "tests/support/x_display.h"

namespace qve2e {
namespace {

using namespace std::chrono_literals;
using qvtestidp::Endpoint;

constexpr DWORD kResetLinkField = 40;
constexpr DWORD kRedirectLinkField = 34;
// SAFER_LEVELID_NORMALUSER: the level the browser's token is restricted to.
constexpr std::uint32_t kNormalUserLevel = 0x20000;
const std::string kPageTitle = "Password reset";
constexpr std::uint32_t kMarkerColour = 0x1E6BD6;

// The reset page with a marker block, setting a persistent cookie that holds `marker` both from
// the server and from the page's script.
std::string storingResetPage(const std::string& marker)
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + kPageTitle +
        "</title><style>body{margin:0;background:#fff}#marker{width:400px;height:120px;"
        "background:#1E6BD6}</style><script>document.cookie='page=" + marker +
        "; max-age=86400; path=/; secure';</script></head><body><div id=\"marker\"></div>"
        "</body></html>";
}

std::string randomMarker()
{
    std::random_device random;
    std::ostringstream text;
    text << "qvmark" << std::hex << random() << random() << random();
    return text.str();
}

// The processes of the process group `group` that still run. A zombie has ended: it only waits
// for whoever inherited it to reap it. A process that ends while /proc is listed is passed over.
std::vector<pid_t> runningMembersOf(pid_t group)
{
    std::vector<pid_t> members;
    qvtest::TreeScan scan("/proc");
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        const std::string& name = entry.name;
        if (name.find_first_not_of("0123456789") != std::string::npos) return false;
        const std::string text = qvtest::readIfStillThere("/proc/" + name + "/stat").value_or("");
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        if (rest >> state >> parent >> processGroup && processGroup == group && state != 'Z')
            members.push_back(static_cast<pid_t>(std::stol(name)));
        return false;
    });
    return members;
}

class BrowserRoad : public RoadTest {
protected:
    void SetUp() override
    {
        // The display and the namespace of the private trust come first, while the test process
        // has one thread; the server's CA, made later, joins the trust once it exists.
        try {
            display_ = std::make_unique<qvtest::XvfbDisplay>();
        } catch (const qvtest::XDisplayUnavailable& unavailable) {
            GTEST_SKIP() << "no display: " << unavailable.what();
        }
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        qvtest::startChildrenWithoutStrictStringChecks();
        if (const auto refused = qvtest::enterPrivateTrust(qvtest::TestPki::shared().ca().certPath))
            GTEST_SKIP() << "no private trust: " << *refused;
        RoadTest::SetUp();
    }
    void TearDown() override
    {
        qvsim::killStartedProcesses();
        RoadTest::TearDown();
    }

    // The server, a machine offering only the reset tile toward the server's reset page (with
    // the configuration changed by `configure`), the real browser host installed, and a session
    // whose only tile is selected.
    void startResetTile(const std::function<void(nlohmann::json&)>& configure = {})
    {
        startServer();
        resetPage_ = server().baseUrl() + "/sspr";
        setUpMachine([&](nlohmann::json& configuration) {
            configuration["access_level"] = 4;
            configuration["idm_sspr_url"] = resetPage_;
            if (configure) configure(configuration);
        });
        const auto refused = qvtest::addToPrivateTrust(root_.file("idp-ca.pem"));
        ASSERT_FALSE(refused.has_value()) << *refused;
        host_ = qvtest::installBrowserHost(QVCEF_PROGRAM,
                                           root_.path() + "/Program Files/Quorvane/cef");
        startSession();
        ASSERT_EQ(session().tiles().size(), 1u) << screen();
        ASSERT_TRUE(session().select(0)) << screen();
    }

    // The window titled as the reset page that the process `pid` shows, polled up to 30 s.
    std::optional<qvtest::XWindowId> pageWindowOf(int pid) const
    {
        std::optional<qvtest::XWindowId> found;
        qvtest::XvfbDisplay::waitUntil(
            [&] {
                for (const auto window : display_->topLevelWindows(false))
                    if (display_->title(window) == kPageTitle && display_->pid(window) == pid) {
                        found = window;
                        return true;
                    }
                return false;
            },
            30s);
        return found;
    }
    std::size_t pageWindowCount() const
    {
        std::size_t count = 0;
        for (const auto window : display_->topLevelWindows(false))
            if (display_->title(window) == kPageTitle) ++count;
        return count;
    }
    // Whether the marker block at the page's top left shows in the window, polled up to 30 s.
    bool markerShows(qvtest::XWindowId window) const
    {
        return qvtest::XvfbDisplay::waitUntil(
            [&] {
                const qvtest::XImageRgb shot = display_->screenshot(window);
                return !shot.oneColour() && shot.at(10, 10) == kMarkerColour &&
                       shot.at(200, 60) == kMarkerColour && shot.at(390, 110) == kMarkerColour;
            },
            30s);
    }
    std::size_t resetPageGets() const
    {
        std::size_t gets = 0;
        for (const auto& record : requestsTo(Endpoint::ResetPage))
            if (record.request.method == "GET") ++gets;
        return gets;
    }
    // The started process `index` once the stand-in saw it end, polled up to 10 s.
    std::optional<qvsim::StartedProcess> endedProcess(std::size_t index) const
    {
        std::optional<qvsim::StartedProcess> ended;
        qvtest::XvfbDisplay::waitUntil(
            [&] {
                const auto processes = qvsim::startedProcesses();
                if (processes.size() > index && !processes[index].running) ended = processes[index];
                return ended.has_value();
            },
            10s);
        return ended;
    }

    std::unique_ptr<qvtest::XvfbDisplay> display_;
    std::string resetPage_;
    std::string host_;
};

// A click opens the page in a restricted browser and returns at once; a click while it runs
// starts none; the window manager's close ends it with 0 and its whole group; the next click
// starts a new one.
// The page stores a cookie with a marker; once the browsers ended, no file of the machine root or
// the temporary folders holds it, and the browser's account left no file there (no log either).
TEST_F(BrowserRoad, ResetLinkOpensThePageOnceAndTheCloseEndsTheBrowser)
{
    const auto started = std::chrono::system_clock::now();
    const std::string marker = randomMarker();
    ASSERT_NO_FATAL_FAILURE(startResetTile());
    server().setEndpointScript(Endpoint::ResetPage, [&](const qvtestidp::Exchange&) {
        qvtestserver::Answer answer;
        answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
            {"Set-Cookie", "server=" + marker + "; Max-Age=86400; Path=/; Secure"}};
        answer.body = storingResetPage(marker);
        return answer;
    });

    ASSERT_TRUE(session().click(kResetLinkField)) << screen();
    auto processes = qvsim::startedProcesses();
    ASSERT_EQ(processes.size(), 1u) << screen();
    EXPECT_TRUE(processes[0].running) << "the click waited for the browser";
    EXPECT_EQ(processes[0].commandLine, "\"" + host_ + "\" --url=\"" + resetPage_ + "\"");
    EXPECT_EQ(processes[0].argv, (std::vector<std::string>{host_, "--url=" + resetPage_}));
    EXPECT_EQ(processes[0].saferLevel, kNormalUserLevel);
    EXPECT_NE(processes[0].job, 0u);
    EXPECT_TRUE(processes[0].jobKillsOnClose);
    const int first = processes[0].pid;

    const auto window = pageWindowOf(first);
    ASSERT_TRUE(window) << "no window titled as the reset page";
    EXPECT_TRUE(markerShows(*window));
    EXPECT_EQ(resetPageGets(), 1u);

    ASSERT_TRUE(session().click(kResetLinkField));
    EXPECT_TRUE(logged("INFO", "Browser Dialog already running, skiping dialog."));
    EXPECT_EQ(qvsim::startedProcesses().size(), 1u);
    EXPECT_EQ(pageWindowCount(), 1u);

    display_->requestClose(*window);
    const auto ended = endedProcess(0);
    ASSERT_TRUE(ended) << "the browser did not end on the close";
    EXPECT_EQ(ended->exitCode, 0u);
    EXPECT_TRUE(qvsim::waitUntilReaped(first, 10s));

    ASSERT_TRUE(session().click(kResetLinkField));
    processes = qvsim::startedProcesses();
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_TRUE(processes[1].running);
    const auto again = pageWindowOf(processes[1].pid);
    ASSERT_TRUE(again) << "the third click showed no page";
    EXPECT_TRUE(markerShows(*again));
    display_->requestClose(*again);
    const auto secondEnd = endedProcess(1);
    ASSERT_TRUE(secondEnd);
    EXPECT_EQ(secondEnd->exitCode, 0u);
    endSession();

    const passwd* browserAccount = ::getpwnam(qvsim::DEFAULT_UNPRIVILEGED_ACCOUNT);
    const uid_t browserUid = (::geteuid() == 0 && browserAccount) ? browserAccount->pw_uid : 0;
    for (const auto& record : requestsTo(Endpoint::ResetPage))
        EXPECT_TRUE(record.scripted) << "the storing page was not the one served";
    // Only the files changed since the start are read: no other can hold the marker.
    qvtest::TreeScan machine(root_.path());
    EXPECT_EQ(machine.changedFilesHolding(marker, started), std::vector<std::string>{})
        << machine.summary();
    if (browserUid != 0) {
        qvtest::TreeScan browsers(root_.path());
        EXPECT_EQ(browsers.changedFiles(started, browserUid), std::vector<std::string>{})
            << "files of the browser's account; " << browsers.summary();
    }
    // Other programs share these folders: only the marker tells the browser's files apart there.
    for (const std::string folder : {"/tmp", "/var/tmp", "/dev/shm"}) {
        qvtest::TreeScan scan(folder);
        EXPECT_EQ(scan.changedFilesHolding(marker, started), std::vector<std::string>{})
            << scan.summary();
    }
}

// Through the configured proxy, its password kept out of the browser's requests and every log.
TEST_F(BrowserRoad, ResetPageThroughTheConfiguredProxy)
{
    qvtest::ConnectProxy proxy;
    const std::string port = std::to_string(proxy.port());
    ASSERT_NO_FATAL_FAILURE(startResetTile([&](nlohmann::json& configuration) {
        configuration["proxy_server"] = "http://user:s3cret@127.0.0.1:" + port;
    }));
    const std::size_t before = proxy.requests().size();

    ASSERT_TRUE(session().click(kResetLinkField)) << screen();
    const auto processes = qvsim::startedProcesses();
    ASSERT_EQ(processes.size(), 1u);
    const auto window = pageWindowOf(processes[0].pid);
    ASSERT_TRUE(window) << "no window titled as the reset page";
    EXPECT_TRUE(markerShows(*window));
    EXPECT_EQ(resetPageGets(), 1u);

    const std::string serverPort = server().baseUrl().substr(server().baseUrl().rfind(':') + 1);
    const auto requests = proxy.requests();
    bool tunnelled = false;
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].header("Proxy-Authorization").has_value()) << requests[i].requestLine;
        tunnelled = tunnelled || requests[i].requestLine.starts_with(
                                     "CONNECT 127.0.0.1:" + serverPort.substr(0, serverPort.find('/')));
    }
    EXPECT_TRUE(tunnelled) << "the browser did not go through the proxy";
    EXPECT_TRUE(logged("DEBUG", "Running cef with proxy server=http://user:***@127.0.0.1:" + port));

    display_->requestClose(*window);
    const auto ended = endedProcess(0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 0u);
    endSession();
    expectNoSecretInTheLogs({"s3cret"});
}

// The server's adaptive answer sends demo to its reset page: the redirect link holds LogonUI's
// thread while the page shows; the close lets it return, and the status is loaded anew after a
// new reachability probe.
TEST_F(BrowserRoad, RedirectLinkHoldsItsThreadUntilThePageIsClosed)
{
    startServer();
    const std::string page = server().baseUrl() + "/sspr";
    qvtestserver::Answer redirect;
    redirect.headers = {{"Content-Type", "application/json"}};
    redirect.body = R"({"status":"Continue","message":"","suggested_action":"redirect",)"
                    R"("realm_workflow":"usernamepassword","redirect_url":")" + page + R"("})";
    server().setEndpointAnswer(Endpoint::Adaptive, redirect, 1);
    setUpMachine([](nlohmann::json& configuration) { configuration["follow_idp_redirect"] = true; });
    ASSERT_FALSE(qvtest::addToPrivateTrust(root_.file("idp-ca.pem")).has_value());
    host_ = qvtest::installBrowserHost(QVCEF_PROGRAM, root_.path() + "/Program Files/Quorvane/cef");
    startSession();
    ASSERT_TRUE(selectDemo([&] { return field(kRedirectLinkField).state != CPFS_HIDDEN; }))
        << screen();
    ASSERT_NE(field(kRedirectLinkField).state, CPFS_HIDDEN) << screen();
    const std::size_t probes = requestsTo(Endpoint::Probe).size();
    const std::size_t adaptive = requestsTo(Endpoint::Adaptive).size();

    // LogonUI's thread, which the click holds.
    std::future<bool> clicked =
        std::async(std::launch::async, [&] { return session().click(kRedirectLinkField); });
    std::optional<qvtest::XWindowId> window;
    qvtest::XvfbDisplay::waitUntil(
        [&] {
            const auto processes = qvsim::startedProcesses();
            if (!processes.empty()) window = pageWindowOf(processes[0].pid);
            return window.has_value();
        },
        30s);
    ASSERT_TRUE(window) << "no window titled as the reset page";
    EXPECT_TRUE(markerShows(*window));
    EXPECT_EQ(clicked.wait_for(0s), std::future_status::timeout)
        << "the click returned while the page shows";
    EXPECT_EQ(qvsim::startedProcesses().at(0).argv,
              (std::vector<std::string>{host_, "--url=" + page}));

    display_->requestClose(*window);
    ASSERT_EQ(clicked.wait_for(30s), std::future_status::ready) << "the close did not end the click";
    EXPECT_TRUE(clicked.get());
    const auto ended = endedProcess(0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 0u);
    EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
        [&] {
            return requestsTo(Endpoint::Probe).size() > probes &&
                   requestsTo(Endpoint::Adaptive).size() > adaptive;
        },
        30s))
        << "no new probe and load after the close";
    endSession();
}

// qvlogonui run as a program, its commands coming through a pipe: the click opens the page while
// the input is still open; at the end of the input qvlogonui unloads the module and ends with 0,
// and the browser's whole group goes with it (the kill-on-close job the module kept is closed).
TEST_F(BrowserRoad, BrowserEndsWithTheProgramAtTheEndOfItsInput)
{
    startServer();
    const auto refused = qvtest::addToPrivateTrust(root_.file("idp-ca.pem"));
    ASSERT_FALSE(refused.has_value()) << *refused;
    host_ = qvtest::installBrowserHost(QVCEF_PROGRAM, root_.path() + "/Program Files/Quorvane/cef");
    nlohmann::json profile = nlohmann::json::parse(qvlogonui::defaultProfileText());
    profile["identity_server"]["url"] = server().baseUrl();
    profile["log_level"] = 6;
    profile["configuration"]["access_level"] = 4;
    profile["configuration"]["idm_sspr_url"] = server().baseUrl() + "/sspr";
    qvtest::TempDir files;
    qvtest::RunningProgram logonui(
        QVLOGONUI_PROGRAM, {"--machine-root", root_.path(), "--profile",
                            files.write("profile.json", profile.dump()), "--script", "-"});

    logonui.writeLine("click 40");
    std::string output;
    std::optional<qvtest::XWindowId> window;
    qvtest::XvfbDisplay::waitUntil(
        [&] {
            // Read as it comes: a full pipe would stop qvlogonui.
            while (const auto line = logonui.readLine(5ms)) output += *line + "\n";
            for (const auto shown : display_->topLevelWindows(false))
                if (display_->title(shown) == kPageTitle) window = shown;
            return window.has_value();
        },
        60s);
    ASSERT_TRUE(window) << "no window titled as the reset page\n" << output;
    const auto browser = display_->pid(*window);
    ASSERT_TRUE(browser) << "the window names no process";
    const pid_t group = ::getpgid(*browser);
    ASSERT_GT(group, 0);
    ASSERT_FALSE(runningMembersOf(group).empty());

    logonui.closeInput();
    const auto run = logonui.waitFor(90s);
    ASSERT_TRUE(run) << "qvlogonui did not end at the end of its input\n" << output;
    output += run->out;
    EXPECT_EQ(run->status, 0) << output << run->err;
    EXPECT_NE(output.find("> tile 0.CommandLinkClicked(field 40) -> S_OK\n"), std::string::npos)
        << output;
    EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil([&] { return runningMembersOf(group).empty(); }, 10s))
        << "the browser's group outlived qvlogonui";
}

}  // namespace
}  // namespace qve2e
