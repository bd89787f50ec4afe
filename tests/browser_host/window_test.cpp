// The real qvcef on WebKitGTK under Xvfb: the window it shows, how it ends, and the starts it
// refuses. Each case starts the program as few times as its rows allow.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "browser_host/cef/native_window.h"
#include "tests/browser_host/window_fixture.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_socket.h"

namespace qvcef::windows {
namespace {

// The compiled 48 × 48 icon as _NET_WM_ICON carries it: width, height, ARGB pixels.
std::vector<std::uint32_t> expectedIcon()
{
    const IconImage* image = FindIconImage(120);
    std::vector<std::uint32_t> icon{static_cast<std::uint32_t>(image->width),
        static_cast<std::uint32_t>(image->height)};
    for (int i = 0; i < image->width * image->height; ++i) {
        const unsigned char* p = image->rgba + i * 4;
        icon.push_back(static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[0]) << 16 |
            static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
    }
    return icon;
}

bool hasState(const std::vector<std::string>& states, const std::string& state)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The reset page with a link to a page without a title, over the marker's lower part.
const char kUntitledLink[] =
    "<a href=\"/untitled\" style=\"position:absolute;left:0;top:200px;width:300px;height:60px;"
    "display:block;background:#333\">untitled</a>";

TEST_F(WindowTest, ResetPageWindowShowsThePageAndEndsWhenClosed)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset", kUntitledLink));
    pages.page("/untitled", "<!DOCTYPE html><html><body>no title</body></html>");
    QvcefRun run({"--url=" + pages.url("/reset")});

    const auto window = display().waitForWindow("Password reset", kShowBound);
    ASSERT_TRUE(window) << "no window titled as the page";
    EXPECT_EQ(display().geometry(*window), (qvtest::XGeometry{112, 84, 800, 600}));
    EXPECT_TRUE(hasState(display().netWmState(*window), "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(display().netWmIcon(*window), expectedIcon());
    EXPECT_EQ(display().pid(*window), run.pid());

    // The page is drawn: the marker's colour inside its rectangle, and not one colour overall.
    const auto shot = markerShot(display(), *window);
    ASSERT_TRUE(shot) << "the marker never showed";
    keepScreenshot(*shot);
    EXPECT_EQ(shot->at(200, 60), kMarkerColour);
    EXPECT_FALSE(shot->oneColour());

    // The engine's web process runs in namespaces of its own, and every helper stays in the
    // program's process group.
    for (const pid_t helper : descendantsOf(run.pid()))
        EXPECT_EQ(processGroupOf(helper), processGroupOf(run.pid())) << commandOf(helper);
    EXPECT_TRUE(webProcessSandboxed(run.pid())) << "no web process in namespaces of its own";
    EXPECT_EQ(privateFolders(run.pid()).size(), 1u);

    // A page without a title shows its address.
    display().click(*window, 20, 220);
    EXPECT_TRUE(titleBecomes(*window, pages.url("/untitled"))) << display().title(*window);

    // The close a window manager sends ends the program with 0, its helpers and folder gone.
    const std::vector<pid_t> helpers = descendantsOf(run.pid());
    display().requestClose(*window);
    const auto end = run.waitForEnd(kEndBound);
    ASSERT_TRUE(end) << "still running after the close";
    EXPECT_EQ(end->status, 0) << end->err;
    for (const pid_t helper : helpers) EXPECT_TRUE(qvtest::waitUntilGone(helper, kEndBound)) << helper;
    EXPECT_TRUE(privateFolders(run.pid()).empty());
}

struct WindowRow {
    const char* name;
    std::vector<std::string> switches;
    bool iconic;
    bool maximized;
    bool lateTitle;  // the page is held until the test has seen the window's own title
};

TEST_F(WindowTest, WindowTableByModeAndShowState)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset"));
    pages.page("/late", markerPage("Password reset"));
    pages.hold("/late");
    const WindowRow rows[] = {
        {"native", {"--use-native"}, false, false, true},
        {"minimized", {"--initial-show-state=minimized"}, true, false, false},
        {"maximized", {"--initial-show-state=maximized"}, false, true, false},
        {"native maximized", {"--use-native", "--initial-show-state=maximized"}, false, false, false},
        {"alloy", {"--use-alloy-style"}, false, false, false},
    };
    for (const WindowRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments{"--url=" + pages.url(row.lateTitle ? "/late" : "/reset")};
        arguments.insert(arguments.end(), row.switches.begin(), row.switches.end());
        QvcefRun run(arguments);
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        if (row.lateTitle) {
            // The page is asked for, so its load has begun; until it comes the window keeps its
            // own title.
            EXPECT_TRUE(pages.askedWithin("/late", kShowBound));
            EXPECT_EQ(display().title(*window), "Quorvane");
            pages.release();
        }
        EXPECT_TRUE(titleBecomes(*window, "Password reset")) << display().title(*window);
        const auto states = display().netWmState(*window);
        EXPECT_TRUE(hasState(states, "_NET_WM_STATE_ABOVE"));
        EXPECT_EQ(display().initialState(*window) == 3, row.iconic);
        EXPECT_EQ(hasState(states, "_NET_WM_STATE_HIDDEN"), row.iconic);
        EXPECT_EQ(hasState(states, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                hasState(states, "_NET_WM_STATE_MAXIMIZED_HORZ"),
            row.maximized);
        if (!row.maximized) {
            const auto geometry = display().geometry(*window);
            ASSERT_TRUE(geometry);
            EXPECT_EQ(geometry->width, 800);
            EXPECT_EQ(geometry->height, 600);
        }
        run.signal(SIGTERM);
        const auto end = run.waitForEnd(kEndBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0) << end->err;
    }
}

struct TlsRow {
    const char* name;
    const qvtest::TestCertificate& certificate;
    std::vector<std::string> switches;
    bool shown;
};

class ErrorPageTest : public WindowTest {
protected:
    // What a start page that fails to load leaves in the window: in Alloy style the handler's
    // page, titled "Quorvane"; in Chrome style the engine's own error page, which has no title
    // and so shows the failing address. Either is drawn (not one colour) and is not the page.
    void expectErrorPage(qvtest::XWindowId window, bool alloy, const std::string& address)
    {
        EXPECT_TRUE(titleBecomes(window, alloy ? "Quorvane" : address)) << display().title(window);
        qvtest::XImageRgb shot;
        EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
            [&] { return !(shot = display().screenshot(window)).oneColour(); }, kShowBound));
        EXPECT_NE(shot.at(10, 10), kMarkerColour);
        keepScreenshot(shot, alloy ? "alloy" : "chrome");
    }

    // Each row starts its own run: the certificate and the switches are the row.
    void checkTlsRows(const std::vector<TlsRow>& rows, bool alloy)
    {
        for (const TlsRow& row : rows) {
            SCOPED_TRACE(row.name);
            PageServer pages(row.certificate);
            pages.page("/reset", markerPage("Password reset"));
            std::vector<std::string> arguments{"--url=" + pages.url("/reset")};
            if (alloy) arguments.push_back("--use-alloy-style");
            arguments.insert(arguments.end(), row.switches.begin(), row.switches.end());
            QvcefRun run(arguments);
            const auto window = windowOf(run.pid());
            ASSERT_TRUE(window);
            if (row.shown)
                EXPECT_TRUE(titleBecomes(*window, "Password reset")) << display().title(*window);
            else
                expectErrorPage(*window, alloy, pages.url("/reset"));
            // The server's handler serves the page only over a connection the browser trusted.
            EXPECT_EQ(pages.requests().empty(), !row.shown);
            run.signal(SIGTERM);
            const auto end = run.waitForEnd(kEndBound);
            ASSERT_TRUE(end);
            EXPECT_EQ(end->status, 0) << end->err;
        }
    }
};

// The certificates the browser refuses.
std::vector<TlsRow> refusedCertificates()
{
    const qvtest::TestPki& pki = qvtest::TestPki::shared();
    return {
        {"unknown issuer", pki.unknownIssuer(), {}, false},
        {"expired", pki.expired(), {}, false},
        {"other name", pki.otherName(), {}, false},
        {"self-signed", pki.selfSigned(), {}, false},
    };
}

TEST_F(ErrorPageTest, PagesWithCertificateErrorsAreNotShown)
{
    const qvtest::TestPki& pki = qvtest::TestPki::shared();
    std::vector<TlsRow> rows = refusedCertificates();
    rows.push_back({"trusted", pki.server(), {}, true});
    rows.push_back(
        {"unknown issuer, errors ignored", pki.unknownIssuer(), {"--ignore-certificate-errors"}, true});
    checkTlsRows(rows, true);
}

TEST_F(ErrorPageTest, PagesWithCertificateErrorsGiveTheEnginesErrorPageInChromeStyle)
{
    checkTlsRows(refusedCertificates(), false);
}

// A closed port, and a port the engine never connects to (X11's 6000, SMTP's 25), which it
// answers with a blank page and no failure of its own.
TEST_F(ErrorPageTest, ClosedAndBlockedPortsGiveAnErrorPageInEitherStyle)
{
    const std::uint16_t closed = [] {
        PageServer gone;
        return gone.port();
    }();
    const std::string closedAddress = "https://127.0.0.1:" + std::to_string(closed) + "/reset";
    const struct {
        std::string address;
        bool alloy;
    } rows[] = {
        {closedAddress, true},
        {closedAddress, false},
        {"http://127.0.0.1:6000/", true},
        {"http://127.0.0.1:6000/", false},
        {"https://127.0.0.1:25/reset", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address + (row.alloy ? ", alloy" : ", chrome"));
        std::vector<std::string> arguments{"--url=" + row.address};
        if (row.alloy) arguments.push_back("--use-alloy-style");
        QvcefRun run(arguments);
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        expectErrorPage(*window, row.alloy, row.address);
        run.signal(SIGTERM);
        const auto end = run.waitForEnd(kEndBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0) << end->err;
    }
}

// A page that goes to about:blank itself is no load the engine dropped: the window ends on the
// empty page, titled with its address, in either style; neither error page shows. The engine's
// about:blank has its path in lower case: a link to about:BLANK is refused like any address off
// the start page's origin, and the start page stays.
TEST_F(ErrorPageTest, APageGoingToAboutBlankEndsOnAnEmptyPageInEitherStyle)
{
    PageServer pages;
    pages.page("/start", markerPage("Start",
        "<a href=\"about:blank\" style=\"position:absolute;left:0;top:140px;width:150px;"
        "height:40px;display:block;background:#333\">link</a>"
        "<button onclick=\"location = 'about:blank'\" style=\"position:absolute;left:160px;"
        "top:140px;width:150px;height:40px\">script</button>"
        "<a href=\"about:blank#top\" style=\"position:absolute;left:320px;top:140px;width:150px;"
        "height:40px;display:block;background:#333\">fragment</a>"
        "<a href=\"about:BLANK\" style=\"position:absolute;left:480px;top:140px;width:150px;"
        "height:40px;display:block;background:#333\">upper</a>"
        "<button onclick=\"document.title='sync-'+(++window.n||(window.n=1))\" "
        "style=\"position:absolute;left:640px;top:140px;width:150px;height:40px\">sync</button>"));
    const struct {
        const char* row;  // also the screenshot's name
        int x;
        const char* title;  // the address the window ends on; none when the start page stays
        bool alloy;
    } rows[] = {
        {"link-alloy", 20, "about:blank", true},
        {"link-chrome", 20, "about:blank", false},
        {"script-alloy", 180, "about:blank", true},
        {"script-chrome", 180, "about:blank", false},
        {"fragment-link-chrome", 340, "about:blank#top", false},
        {"upper-case-link-chrome", 500, nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        std::vector<std::string> arguments{"--url=" + pages.url("/start")};
        if (row.alloy) arguments.push_back("--use-alloy-style");
        QvcefRun run(arguments);
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        ASSERT_TRUE(titleBecomes(*window, "Start")) << display().title(*window);
        ASSERT_TRUE(markerShot(display(), *window)) << "the start page never showed";
        display().click(*window, row.x, 160);
        if (row.title == nullptr) {
            // The start page still answers its own button, twice: the second click comes after
            // the engine had the refusal, so a page the link had replaced could not answer it.
            bool answered = true;
            for (const char* title : {"sync-1", "sync-2"}) {
                if (!answered) break;
                display().click(*window, 660, 160);
                answered = titleBecomes(*window, title);
                EXPECT_TRUE(answered) << display().title(*window);
            }
            if (answered) {
                const auto shot = markerShot(display(), *window);
                EXPECT_TRUE(shot) << "the start page did not stay";
                if (shot) keepScreenshot(*shot, row.row);
            }
        } else {
            const bool titled = titleBecomes(*window, row.title);
            EXPECT_TRUE(titled) << display().title(*window);
            if (titled) {
                // Empty: nothing drawn, neither the start page nor an error page's line.
                qvtest::XImageRgb shot;
                EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
                    [&] { return (shot = display().screenshot(*window)).oneColour(); },
                    kShowBound));
                EXPECT_NE(shot.at(10, 10), kMarkerColour);
                keepScreenshot(shot, row.row);
                EXPECT_EQ(display().title(*window), row.title);
            }
        }
        run.signal(SIGTERM);
        const auto end = run.waitForEnd(kEndBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0) << end->err;
    }
}

// A start page whose load is refused before anything was shown (its server redirects it to a
// file: address, which the engine answers by ending the page's process, or to another origin)
// leaves no blank window: the error page shows, in Chrome style at the start page's address.
TEST_F(ErrorPageTest, ARefusedFirstLoadGivesAnErrorPageInEitherStyle)
{
    PageServer other;
    other.page("/other", markerPage("Other origin"));
    PageServer pages;
    pages.redirect("/to-file", "file:///etc/hostname");
    pages.redirect("/to-other", other.url("/other"));
    const struct {
        const char* row;
        const char* path;
        bool alloy;
    } rows[] = {
        {"a redirect to a file: address, alloy", "/to-file", true},
        {"a redirect to a file: address, chrome", "/to-file", false},
        {"a redirect to another origin, chrome", "/to-other", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        std::vector<std::string> arguments{"--url=" + pages.url(row.path)};
        if (row.alloy) arguments.push_back("--use-alloy-style");
        QvcefRun run(arguments);
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        expectErrorPage(*window, row.alloy, pages.url(row.path));
        run.signal(SIGTERM);
        const auto end = run.waitForEnd(10s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0) << end->err;
    }
    EXPECT_TRUE(other.requests().empty()) << other.requests().front().target;
}

// The engine writes a start address in its own form (127.1 and 2130706433 are 127.0.0.1): the
// page opens, and so does a redirect of its load within that origin.
TEST_F(WindowTest, StartAddressesInOtherFormsOpenTheirPage)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset"));
    pages.redirect("/start", "/reset");
    const std::string port = std::to_string(pages.port());
    for (const std::string& host : {"127.1", "2130706433"}) {
        SCOPED_TRACE(host);
        QvcefRun run({"--url=https://" + host + ":" + port + "/start"});
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        EXPECT_TRUE(titleBecomes(*window, "Password reset")) << display().title(*window);
        run.signal(SIGTERM);
        const auto end = run.waitForEnd(10s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0) << end->err;
    }
    EXPECT_TRUE(pages.firstRequest("/reset"));
}

// A start page of another scheme is not loaded: the window opens on about:blank, and one line on
// standard error says so without the address.
TEST_F(WindowTest, AStartPageOfAnotherSchemeOpensBlank)
{
    QvcefRun run({"--url=file:///etc/hostname"});
    const auto window = windowOf(run.pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(titleBecomes(*window, "about:blank")) << display().title(*window);
    run.signal(SIGTERM);
    const auto end = run.waitForEnd(kEndBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;
    // The program's own line; the engine's helpers and the leak check may add theirs.
    EXPECT_NE(end->err.find("qvcef: the start page was refused"), std::string::npos) << end->err;
    EXPECT_EQ(end->err.find("qvcef:"), end->err.rfind("qvcef:")) << end->err;
    EXPECT_EQ(end->err.find("hostname"), std::string::npos) << end->err;
}

TEST_F(WindowTest, TheProxyCarriesEveryRequestWithoutItsCredentials)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset"));
    qvtest::ConnectProxy proxy;
    QvcefRun run({"--url=" + pages.url("/reset"),
        "--proxy-server=http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port())});
    const auto window = windowOf(run.pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(titleBecomes(*window, "Password reset")) << display().title(*window);
    ASSERT_FALSE(proxy.requests().empty());
    const qvtest::ProxyRequest first = proxy.requests().front();
    EXPECT_EQ(first.requestLine, "CONNECT 127.0.0.1:" + std::to_string(pages.port()) + " HTTP/1.1");
    EXPECT_FALSE(first.header("Proxy-Authorization"));
    run.signal(SIGTERM);
    const auto end = run.waitForEnd(kEndBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;

    // A proxy text the engine cannot use ends the start rather than going around it.
    const qvtest::ProgramRun refused = qvtest::runProgram(QVCEF_PROGRAM,
        {"--url=" + pages.url("/reset"), "--proxy-server=http=a:1;https=b:2"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.err.find("http=a"), std::string::npos);
    EXPECT_TRUE(display().applicationWindows().empty());
}

// The names made in a folder while it is watched (inotify), so that an entry made and removed
// again between two looks is seen too.
class MadeInFolder {
public:
    explicit MadeInFolder(const std::filesystem::path& folder)
        : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching_ = descriptor_ >= 0 &&
            inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    ~MadeInFolder()
    {
        if (descriptor_ >= 0) close(descriptor_);
    }
    MadeInFolder(const MadeInFolder&) = delete;
    MadeInFolder& operator=(const MadeInFolder&) = delete;

    bool watching() const { return watching_; }
    // Every name made since the watch began; a lost event (the queue overflowed) is a name too.
    std::vector<std::string> names()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = read(descriptor_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_Q_OVERFLOW) names_.push_back("(events lost)");
                if (event->len > 0) names_.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names_;
    }

private:
    int descriptor_;
    bool watching_ = false;
    std::vector<std::string> names_;
};

// Proxy texts the engine would refuse, going straight to the page instead: each ends the start
// with the one line, the text left out, before any window or request, and before the start's
// work: no private folder is ever made (watched while the runs go), and the display is not
// opened (without one the end is the proxy's, not the display's). Labels "xn--" that are no
// Punycode the policy refuses; one that is Punycode of a character no host name may hold (U+0080)
// only the engine does.
TEST_F(WindowTest, UnusableProxiesEndTheStartBeforeAnyRequest)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset"));
    MadeInFolder made(std::filesystem::temp_directory_path());
    ASSERT_TRUE(made.watching()) << "cannot watch " << std::filesystem::temp_directory_path();
    for (const char* proxy : {"http://127.0.0.1:99999", "127.0.0.1:notaport", "http://[::1",
             "http://127.0.0.1:18090:1", "http://%31%32%37.0.0.1:3128", "http://xn--zz:3128",
             "http://xn--:3128", "HTTP://XN--ZZ:3128", "http://a.xn--:3128", "http://xn--a:3128"}) {
        SCOPED_TRACE(proxy);
        const std::vector<std::string> arguments{
            "--url=" + pages.url("/reset"), std::string("--proxy-server=") + proxy};
        QvcefRun run(arguments);
        const auto end = run.waitForEnd(15s);
        ASSERT_TRUE(end) << "still running 15 s after the start";
        const qvtest::ProgramRun noDisplay =
            qvtest::runProgram(QVCEF_PROGRAM, arguments, {{"DISPLAY", std::nullopt}});
        for (const qvtest::ProgramRun& ended : {*end, noDisplay}) {
            EXPECT_EQ(ended.status, 2) << ended.err;
            EXPECT_NE(ended.err.find("qvcef: the proxy server cannot be used\n"), std::string::npos)
                << ended.err;
            EXPECT_EQ(ended.err.find(proxy), std::string::npos) << ended.err;
            EXPECT_EQ(ended.err.find("CRITICAL"), std::string::npos) << ended.err;
        }
    }
    // The test's own runs make folders there too (their captured output).
    for (const std::string& name : made.names())
        EXPECT_FALSE(name.starts_with("qvcef-") || name == "(events lost)") << name;
    EXPECT_TRUE(pages.requests().empty()) << pages.requests().front().target;
    EXPECT_TRUE(display().applicationWindows().empty());
}

// Starts that show nothing: no display, a helper's process type, and the folders of earlier runs.
TEST(QvcefStarts, NoDisplayAProcessTypeAndLeftOverFolders)
{
    // A private folder of a process that is gone, and one of a living process (this one).
    const pid_t dead = [] {
        qvtest::RunningProgram ended("/bin/true", {});
        const pid_t pid = ended.pid();
        ended.wait();
        return pid;
    }();
    const std::string stale = "/tmp/qvcef-" + std::to_string(dead) + "-AbCdEf";
    const std::string living = "/tmp/qvcef-" + std::to_string(getpid()) + "-AbCdEf";
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(living.c_str(), 0700), 0);
    std::ofstream(stale + "/left") << "x";

    unsetenv("DISPLAY");
    QvcefRun run({"--url=https://idp.test/reset"});
    const auto noDisplay = run.waitForEnd(kShowBound);
    ASSERT_TRUE(noDisplay);
    EXPECT_EQ(noDisplay->status, 1);
    EXPECT_EQ(std::count(noDisplay->err.begin(), noDisplay->err.end(), '\n'), 1) << noDisplay->err;
    EXPECT_EQ(noDisplay->err.find("idp.test"), std::string::npos);
    EXPECT_TRUE(privateFolders(run.pid()).empty());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living));
    std::filesystem::remove(living);

    const qvtest::ProgramRun helper = qvtest::runProgram(QVCEF_PROGRAM, {"--type=renderer"});
    EXPECT_EQ(helper.status, 0) << helper.err;
    EXPECT_TRUE(helper.err.empty()) << helper.err;
}

// The keys of a browser's functions; each goes to the page and starts nothing.
struct XKeyChordRows {
    std::vector<qvtest::XKeyChord> chords = {
        {{"Control_L"}, "n"}, {{"Control_L"}, "t"}, {{"Control_L"}, "o"}, {{"Control_L"}, "s"},
        {{"Control_L"}, "p"}, {{"Control_L"}, "u"}, {{}, "F5"}, {{}, "F11"}, {{}, "F12"},
        {{"Control_L", "Shift_L"}, "i"}, {{"Control_L", "Shift_L"}, "j"},
        {{"Control_L", "Shift_L"}, "d"}, {{"Alt_L"}, "Left"},
    };
};

// A block of the lock-down page: a link or button at a known place.
std::string block(int x, int y, const std::string& element)
{
    return "<div style=\"position:absolute;left:" + std::to_string(x) + "px;top:" + std::to_string(y) +
        "px;width:150px;height:40px\">" + element + "</div>";
}

std::string fill(const std::string& tag, const std::string& attributes)
{
    return "<" + tag + " style=\"display:block;width:150px;height:40px;margin:0\" " + attributes +
        ">x</" + tag + ">";
}

// One start page that offers every action; each row acts, then a same-page button proves the
// page has handled everything before it (its title counts "sync-<n>").
TEST_F(WindowTest, LockDownRefusesEverythingButThePagesOwnOrigin)
{
    PageServer other;
    other.page("/other", markerPage("Other origin"));
    PageServer pages;
    const std::string away = other.url("/other");
    pages.page("/second", markerPage("Second"));
    pages.redirect("/away", away);
    pages.page("/refresh", "<html><head><title>Refresh</title><meta http-equiv=\"refresh\" "
        "content=\"0;url=" + away + "\"></head><body>" +
        block(0, 260, fill("button", "onclick=\"document.title='sync-'+(++window.n||(window.n=1))\"")) +
        block(160, 260, fill("a", "href=\"/start\"")) + "</body></html>");
    pages.page("/start", markerPage("Start",
        block(0, 140, fill("a", "href=\"" + away + "\"")) +
        block(160, 140, fill("a", "href=\"" + away + "\" target=\"_blank\"")) +
        block(320, 140, fill("button", "onclick=\"window.open('" + away + "')\"")) +
        block(480, 140, fill("button", "onclick=\"location.href='" + away + "'\"")) +
        block(640, 140, fill("a", "href=\"data:text/html,<title>data</title>\"")) +
        block(0, 200, "<input type=\"file\" style=\"width:150px;height:40px\" "
                      "oncancel=\"document.title='cancelled'\">") +
        block(160, 200, fill("button", "onclick=\"window.print()\"")) +
        block(320, 200, fill("button", "onclick=\"document.documentElement.requestFullscreen()\"")) +
        block(480, 200, fill("button",
            "onclick=\"Notification.requestPermission().then(p=>document.title='permission '+p)\"")) +
        block(640, 200, fill("a", "href=\"file:///etc/hostname\"")) +
        block(0, 260, fill("button", "onclick=\"document.title='sync-'+(++window.n||(window.n=1))\"")) +
        block(160, 260, fill("a", "href=\"/second\"")) +
        block(320, 260, fill("a", "href=\"/away\"")) +
        block(480, 260, "<form method=\"post\" action=\"" + away + "\"><button style=\"width:150px;"
                        "height:40px\">post</button></form>") +
        block(640, 260, fill("a", "href=\"/refresh\"")) +
        "<iframe src=\"" + away + "\" style=\"position:absolute;left:0;top:320px;width:300px;"
        "height:100px\"></iframe>" +
        // The same actions toward the page's own origin.
        "<iframe src=\"/own-frame\" style=\"position:absolute;left:320px;top:320px;width:300px;"
        "height:100px;border:0\"></iframe>" +
        block(0, 440, fill("a", "href=\"/own-link\"")) +
        block(160, 440, fill("a", "href=\"/own-blank\" target=\"_blank\"")) +
        block(320, 440, fill("button", "onclick=\"window.open('/own-open')\"")) +
        block(480, 440, fill("button", "onclick=\"location.href='/own-href'\"")) +
        block(640, 440, "<form method=\"post\" action=\"/own-post\"><button style=\"width:150px;"
                        "height:40px\">post</button></form>") +
        block(0, 500, fill("a", "href=\"/own-refresh\"")) +
        block(160, 500, fill("a", "href=\"/own-redirect\""))));
    // Each page the own-origin rows reach leads back to the start page.
    for (const char* path : {"/own-link", "/own-blank", "/own-open", "/own-href", "/own-post",
             "/own-refreshed", "/own-redirected"})
        pages.page(path, markerPage(path, block(0, 140, fill("a", "href=\"/start\""))));
    pages.page("/own-refresh", "<html><head><title>Refreshing</title><meta http-equiv=\"refresh\" "
        "content=\"0;url=/own-refreshed\"></head><body></body></html>");
    pages.redirect("/own-redirect", pages.url("/own-redirected"));
    pages.page("/own-frame", "<html><body style=\"margin:0;background:#2A9D3C\"></body></html>");
    QvcefRun run({"--url=" + pages.url("/start")});
    const auto window = display().waitForWindow("Start", kShowBound);
    ASSERT_TRUE(window);
    const auto size = display().geometry(*window);

    // A click that the engine takes to end a gesture (after a right click) may not reach the
    // page, so the button is clicked again until the title moves on.
    const auto settled = [&] {
        const std::string before = display().title(*window);
        for (int attempt = 0; attempt < 3; ++attempt) {
            display().click(*window, 20, 280);
            if (qvtest::XvfbDisplay::waitUntil(
                    [&] {
                        const std::string now = display().title(*window);
                        return now.starts_with("sync-") && now != before;
                    },
                    5s))
                return true;
        }
        return false;
    };
    const auto unchanged = [&](const char* row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(settled()) << display().title(*window);
        EXPECT_EQ(display().applicationWindows(), std::vector<qvtest::XWindowId>{*window});
        EXPECT_TRUE(display().overrideRedirectWindows().empty());
        EXPECT_EQ(display().geometry(*window), size);
        EXPECT_FALSE(hasState(display().netWmState(*window), "_NET_WM_STATE_FULLSCREEN"));
    };

    const struct {
        const char* row;
        int x, y;
    } clicks[] = {
        {"a link to another origin", 20, 160},
        {"a target=_blank link", 180, 160},
        {"window.open", 340, 160},
        {"location.href", 500, 160},
        {"a data: link", 660, 160},
        {"window.print()", 180, 220},
        {"requestFullscreen()", 340, 220},
        {"a file: link", 660, 220},
    };
    for (const auto& click : clicks) {
        display().click(*window, click.x, click.y);
        unchanged(click.row);
    }

    // A 302 of the page's own server toward the other origin, and a form posting there.
    display().click(*window, 340, 280);
    unchanged("a redirect to another origin");
    display().click(*window, 500, 280);
    unchanged("a form POST to another origin");
    // A same-origin page whose meta refresh leads away: it is shown and stays; then back.
    display().click(*window, 660, 280);
    EXPECT_TRUE(titleBecomes(*window, "Refresh")) << display().title(*window);
    unchanged("a meta refresh to another origin");
    display().click(*window, 180, 280);
    ASSERT_TRUE(titleBecomes(*window, "Start")) << display().title(*window);

    display().click(*window, 20, 160, 3);  // a right click: no menu
    unchanged("a right click");

    display().click(*window, 20, 220);  // the file input: no chooser, the page hears "cancel"
    EXPECT_TRUE(titleBecomes(*window, "cancelled")) << display().title(*window);
    unchanged("a file input");

    display().click(*window, 500, 220);
    EXPECT_TRUE(titleBecomes(*window, "permission denied")) << display().title(*window);

    const XKeyChordRows keys;
    for (const auto& chord : keys.chords) {
        display().press(*window, chord);
        unchanged(chord.key.c_str());
    }

    // The same actions toward the page's own origin are followed: its server is asked and the
    // window shows where they lead; each page leads back. Popups stay refused on any origin:
    // the engine is never asked to load them in place.
    const auto asked = [&](const std::string& path) {
        const auto request = pages.firstRequest(path);
        return request ? std::optional<std::string>(request->method) : std::optional<std::string>();
    };
    const struct {
        const char* row;
        int x, y;
        const char* reached;  // the path asked for and shown; none for a popup
        const char* method;
    } own[] = {
        {"a link", 20, 460, "/own-link", "GET"},
        {"a target=_blank link", 180, 460, nullptr, nullptr},
        {"window.open", 340, 460, nullptr, nullptr},
        {"location.href", 500, 460, "/own-href", "GET"},
        {"a form POST", 660, 460, "/own-post", "POST"},
        {"a meta refresh", 20, 520, "/own-refreshed", "GET"},
        {"a 302 of the page's own server", 180, 520, "/own-redirected", "GET"},
    };
    for (const auto& row : own) {
        SCOPED_TRACE(row.row);
        display().click(*window, row.x, row.y);
        if (row.reached == nullptr) {
            unchanged(row.row);
            continue;
        }
        EXPECT_TRUE(titleBecomes(*window, row.reached)) << display().title(*window);
        EXPECT_EQ(asked(row.reached), std::optional<std::string>(row.method));
        display().click(*window, 20, 160);
        ASSERT_TRUE(titleBecomes(*window, "Start")) << display().title(*window);
    }
    EXPECT_FALSE(asked("/own-blank"));
    EXPECT_FALSE(asked("/own-open"));
    // A frame of the page's own origin is loaded and drawn.
    EXPECT_EQ(asked("/own-frame"), std::optional<std::string>("GET"));
    qvtest::XImageRgb shot;
    EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
        [&] { return (shot = display().screenshot(*window)).at(470, 370) == 0x2A9D3Cu; }, kShowBound));

    // The page's own origin is followed.
    display().click(*window, 180, 280);
    EXPECT_TRUE(titleBecomes(*window, "Second")) << display().title(*window);
    EXPECT_TRUE(other.requests().empty()) << other.requests().front().target;

    display().requestClose(*window);
    const auto end = run.waitForEnd(kEndBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;
}

// The ends the program controls: the page's window.close() and the signals. Each ends with 0,
// its helpers and its private folder gone; what the page stored stays in memory only.
TEST_F(WindowTest, EndsLeaveNoProcessFolderOrStoredData)
{
    const std::string marker = "qvmarker" + std::to_string(getpid()) + std::to_string(::time(nullptr));
    PageServer pages;
    pages.page("/store", markerPage("Store",
        "<button style=\"position:absolute;left:0;top:140px;width:150px;height:40px\" "
        "onclick=\"window.close()\">close</button><script>"
        "document.cookie='m=" + marker + "; max-age=86400; path=/';"
        "const put=(name,f)=>{try{f();return name+' usable';}catch(e){return name+' unusable';}};"
        "const session=put('session',()=>sessionStorage.setItem('m','" + marker + "'));"
        "const local=put('local',()=>localStorage.setItem('m','" + marker + "'));"
        "const done=(db)=>{document.title='stored, '+db+', '+session+', '+local;};"
        "try{const open=indexedDB.open('qv',1);"
        "open.onupgradeneeded=()=>open.result.createObjectStore('s');"
        "open.onerror=()=>done('indexeddb refused');"
        "open.onsuccess=()=>{const t=open.result.transaction('s','readwrite');"
        "t.objectStore('s').put('" + marker + "','m');"
        "t.oncomplete=()=>done('indexeddb usable');};}catch(e){done('indexeddb unusable');}"
        "</script>"));

    const struct {
        const char* row;
        int signal;  // 0: the page's window.close()
    } ends[] = {{"window.close()", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    // What the runs write is looked for among the files changed since.
    const auto started = std::chrono::system_clock::now();
    for (const auto& end : ends) {
        SCOPED_TRACE(end.row);
        QvcefRun run({"--url=" + pages.url("/store")});
        const auto window = windowOf(run.pid());
        ASSERT_TRUE(window);
        // Local storage and the engine's databases (IndexedDB) are off with it; the cookie and
        // session storage work, in memory.
        ASSERT_TRUE(qvtest::XvfbDisplay::waitUntil(
            [&] { return display().title(*window).starts_with("stored"); }, kShowBound))
            << display().title(*window);
        EXPECT_EQ(display().title(*window),
            "stored, indexeddb unusable, session usable, local unusable");
        const std::vector<pid_t> helpers = descendantsOf(run.pid());
        EXPECT_FALSE(helpers.empty());
        if (end.signal == 0)
            display().click(*window, 20, 160);
        else
            run.signal(end.signal);
        const auto ended = run.waitForEnd(kEndBound);
        ASSERT_TRUE(ended) << "still running after the end";
        EXPECT_EQ(ended->status, 0) << ended->err;
        for (const pid_t helper : helpers) EXPECT_TRUE(qvtest::waitUntilGone(helper, kEndBound)) << helper;
        EXPECT_TRUE(privateFolders(run.pid()).empty());
    }
    for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"})
        EXPECT_FALSE(anyFileHolds(folder, marker, started)) << folder;
}

// A signal while the program starts (before its window, its page or even its engine) ends it
// as well: no private folder is left. A signal that comes before the program could note it ends
// the process at once, before any folder was made (under the sanitizers 0.3 s is often that
// early); every later one ends the run with 0.
TEST_F(WindowTest, SignalsDuringTheStartLeaveNoFolder)
{
    PageServer pages;
    pages.page("/reset", markerPage("Password reset"));
    const struct {
        const char* row;
        int signal;
        bool atFolder;  // as soon as the private folder shows, else 0.3 s after the start
    } rows[] = {
        {"SIGTERM after 0.3 s", SIGTERM, false},
        {"SIGTERM once the folder is made", SIGTERM, true},
        {"SIGINT once the folder is made", SIGINT, true},
        {"SIGHUP once the folder is made", SIGHUP, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        QvcefRun run({"--url=" + pages.url("/reset")});
        if (row.atFolder) {
            // Polled closely: the folder exists long before the engine is up.
            const auto bound = std::chrono::steady_clock::now() + kShowBound;
            while (privateFolders(run.pid()).empty() && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(1ms);
            ASSERT_FALSE(privateFolders(run.pid()).empty()) << "no private folder within the bound";
        } else {
            // Not a wait for anything: the moment the signal is aimed at.
            std::this_thread::sleep_for(300ms);
        }
        run.signal(row.signal);
        const auto end = run.waitForEnd(kEndBound);
        ASSERT_TRUE(end) << "still running after the signal";
        EXPECT_TRUE(end->status == 0 || (!row.atFolder && end->status == 128 + row.signal))
            << end->status << " " << end->err;
        EXPECT_TRUE(privateFolders(run.pid()).empty());
    }
}

// An attachment writes nothing, and the variables that would open an inspector or load code
// into the engine never reach it.
TEST_F(WindowTest, AttachmentsAndInspectorVariablesChangeNothing)
{
    const std::uint16_t inspector = qvtest::unusedLoopbackPort();
    const std::uint16_t inspectorHttp = qvtest::unusedLoopbackPort();
    // Set before the servers start their threads.
    setenv("GTK_DEBUG", "interactive", 1);
    setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector)).c_str(), 1);
    setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(inspectorHttp)).c_str(), 1);

    const std::string bytes = "qvattachment" + std::to_string(getpid()) + std::to_string(::time(nullptr));
    PageServer pages;
    pages.download("/file", bytes);
    pages.page("/start", markerPage("Start",
        block(0, 140, fill("a", "href=\"/file\"")) +
        block(0, 260, fill("button", "onclick=\"document.title='sync'\""))));
    const auto started = std::chrono::system_clock::now();
    QvcefRun run({"--url=" + pages.url("/start")});
    const auto window = display().waitForWindow("Start", kShowBound);
    ASSERT_TRUE(window);
    const auto size = display().geometry(*window);

    display().click(*window, 20, 160);
    // The attachment was asked for and answered; the page stays.
    EXPECT_TRUE(pages.askedWithin("/file", kShowBound));
    display().click(*window, 20, 280);
    EXPECT_TRUE(titleBecomes(*window, "sync")) << display().title(*window);
    EXPECT_EQ(display().applicationWindows(), std::vector<qvtest::XWindowId>{*window});
    EXPECT_EQ(display().geometry(*window), size);

    // Nothing listens on the inspector's ports: connecting is refused.
    for (const std::uint16_t port : {inspector, inspectorHttp})
        EXPECT_THROW(close(qvtest::connectToLoopback(port)), std::runtime_error) << port;

    display().requestClose(*window);
    const auto end = run.waitForEnd(kEndBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;
    for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"})
        EXPECT_FALSE(anyFileHolds(folder, bytes, started)) << folder;
}

}  // namespace
}  // namespace qvcef::windows
