// The program's classes over the recording back end: what OnContextInitialized creates, the
// window delegates, the handler's lock-down answers, life span, titles and load errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_host/cef/cef_encode.h"
#include "browser_host/host_browser_view_delegate.h"
#include "browser_host/host_window_delegate.h"
#include "browser_host/policy/error_page.h"
#include "browser_host/simple_handler.h"
#include "tests/browser_host/host_fixture.h"
#include "tests/support/stderr_capture.h"

namespace qvcef::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HostClasses : public HostFixture {};

TEST_F(HostClasses, ContextInitializedCreatesTheHandlerAndANativeBrowser)
{
    // Asked before any handler exists, this app has no client to give. startWith makes an app of
    // its own, so asking this one again later shows that the answer comes from the handler
    // singleton.
    CefRefPtr<HostApp> app(new HostApp);
    EXPECT_FALSE(app->GetDefaultClient());

    const struct {
        std::vector<std::string> arguments;
        cef_runtime_style_t style;
    } cases[] = {
        {{"--use-native", "--url=https://idp.test/reset"}, CEF_RUNTIME_STYLE_DEFAULT},
        {{"--use-native", "--use-alloy-style", "--url=https://idp.test/reset"}, CEF_RUNTIME_STYLE_ALLOY},
        // The show state is for the Views window only.
        {{"--use-native", "--initial-show-state=maximized", "--url=https://idp.test/reset"},
            CEF_RUNTIME_STYLE_DEFAULT},
    };
    for (const auto& c : cases) {
        // Releases what the previous case left, so that only one handler is alive when the next
        // start makes its own. The recorded lists are emptied too, since the checks below count
        // entries and read index 0.
        backend.Shutdown();
        backend.calls.clear();
        backend.windowInfos.clear();
        backend.browserSettings.clear();
        startWith(c.arguments);
        EXPECT_THAT(backend.calls, ::testing::Contains("CreateBrowser(https://idp.test/reset)"));
        ASSERT_EQ(backend.windowInfos.size(), 1u);
        const CefWindowInfo& info = backend.windowInfos[0];
        EXPECT_EQ(info.window_name, "Quorvane");
        EXPECT_EQ(info.style, 0x16CF0000u);
        EXPECT_EQ(info.ex_style, static_cast<DWORD>(WS_EX_TOPMOST));
        EXPECT_EQ(info.bounds, (CefRect{CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT}));
        EXPECT_EQ(info.parent_window, nullptr);
        EXPECT_EQ(info.runtime_style, c.style);
        EXPECT_EQ(backend.browserSettings.at(0).local_storage, STATE_DISABLED);
        EXPECT_TRUE(backend.views.empty());
        EXPECT_TRUE(backend.windows.empty());
        // The handler is the singleton, the browser's client and the default client.
        ASSERT_NE(HostHandler::GetInstance(), nullptr);
        // HostHandler has several CEF interfaces as bases, whose addresses inside the object can
        // differ. The cast picks the CefClient base, so that pointers of the same type are
        // compared.
        EXPECT_EQ(browser().client.get(), static_cast<CefClient*>(HostHandler::GetInstance()));
        EXPECT_EQ(app->GetDefaultClient().get(), static_cast<CefClient*>(HostHandler::GetInstance()));
    }
}

TEST_F(HostClasses, ContextInitializedCreatesAViewsWindowInTheAskedState)
{
    // The state word is matched by exact case: maximized gives CEF_SHOW_STATE_MAXIMIZED, while
    // Maximized falls back to CEF_SHOW_STATE_NORMAL like a missing switch. An empty --url=
    // likewise counts as none and opens about:blank. Without --use-native each case takes the
    // Views path.
    const struct {
        std::vector<std::string> arguments;
        const char* url;
        const char* style;
        cef_show_state_t state;
    } cases[] = {
        {{}, "about:blank", "default", CEF_SHOW_STATE_NORMAL},
        {{"--url="}, "about:blank", "default", CEF_SHOW_STATE_NORMAL},
        {{"--url=https://idp.test/reset", "--use-alloy-style"}, "https://idp.test/reset", "alloy",
            CEF_SHOW_STATE_NORMAL},
        {{"--initial-show-state=minimized"}, "about:blank", "default", CEF_SHOW_STATE_MINIMIZED},
        {{"--initial-show-state=maximized"}, "about:blank", "default", CEF_SHOW_STATE_MAXIMIZED},
        {{"--initial-show-state=Maximized"}, "about:blank", "default", CEF_SHOW_STATE_NORMAL},
        // A start page that is not http or https opens an empty page.
        {{"--url=file:///etc/hostname"}, "about:blank", "default", CEF_SHOW_STATE_NORMAL},
    };
    for (const auto& c : cases) {
        backend.Shutdown();
        backend.calls.clear();
        backend.browserSettings.clear();
        startWith(c.arguments);
        const std::string style = c.style;
        // The full list fixes the order. The view comes first because the window delegate is built
        // with it and adds it as the window's child. The icon calls come from the handler: the
        // delegate tests below use views without a client and record none. Show comes last, when
        // icon and topmost state are set.
        EXPECT_THAT(backend.calls,
            ElementsAre("CreateBrowserView(view1, " + std::string(c.url) + ", " + style + ")",
                "CreateTopLevelWindow(window1, " + style + ", state " + std::to_string(c.state) + ")",
                "AddChildView(window1, view1)", "GetModuleHandleW(null)", "LoadIconW(module, 120)",
                "SendMessageW(hwnd1, 128, 0, icon120)", "SendMessageW(hwnd1, 128, 1, icon120)",
                "SetAlwaysOnTop(window1, true)", "Show(window1)"));
        EXPECT_TRUE(backend.windowInfos.empty());
        EXPECT_EQ(backend.browserSettings.at(0).local_storage, STATE_DISABLED);
        EXPECT_EQ(backend.views.at(0)->client.get(), static_cast<CefClient*>(HostHandler::GetInstance()));
        EXPECT_NE(dynamic_cast<HostBrowserViewDelegate*>(backend.views.at(0)->delegate.get()), nullptr);
        EXPECT_NE(dynamic_cast<HostWindowDelegate*>(backend.windows.at(0)->delegate.get()), nullptr);
    }
}

TEST_F(HostClasses, LayerRefusesWhatNoBackEndCarries)
{
    // So a browser made by the program shows it passed no extra information and no request context.
    CefRefPtr<CefDictionaryValue> extra(new CefDictionaryValue);
    CefRefPtr<CefRequestContext> context(new CefRequestContext);
    // Each call passes exactly one non-null extra argument, first the dictionary and then the
    // context, so each refusal can be traced to that argument alone.
    EXPECT_FALSE(CefBrowserHost::CreateBrowser({}, nullptr, "about:blank", {}, extra, nullptr));
    EXPECT_FALSE(CefBrowserHost::CreateBrowser({}, nullptr, "about:blank", {}, nullptr, context));
    EXPECT_FALSE(CefBrowserView::CreateBrowserView(nullptr, "about:blank", {}, extra, nullptr, nullptr));
    EXPECT_FALSE(CefBrowserView::CreateBrowserView(nullptr, "about:blank", {}, nullptr, context, nullptr));
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(HostClasses, RefusedStartPageIsSaidWithoutTheAddress)
{
    // The capture must be in place before startWith, which writes the message while it runs.
    // Comparing the whole text, and not a part of it, is what proves that the refused address is
    // not printed.
    qvtest::StderrCapture capture;
    startWith({"--url=file:///etc/hostname"});
    EXPECT_EQ(capture.text(), "qvcef: the start page was refused: only http and https pages are shown\n");
    EXPECT_EQ(backend.views.at(0)->url, "about:blank");
    backend.Shutdown();
    capture.clear();
    startWith({"--url=https://idp.test/reset"});
    EXPECT_EQ(capture.text(), "");
}

TEST_F(HostClasses, WindowDelegate)
{
    CefRefPtr<FakeBrowserView> view = static_cast<FakeBrowserView*>(
        backend.CreateBrowserView(nullptr, "about:blank", {}, nullptr).get());
    CefRefPtr<HostWindowDelegate> hidden(
        new HostWindowDelegate(view.get(), CEF_RUNTIME_STYLE_ALLOY, CEF_SHOW_STATE_HIDDEN));
    EXPECT_EQ(hidden->GetPreferredSize(view.get()), CefSize(800, 600));
    EXPECT_EQ(hidden->GetPreferredSize(nullptr), CefSize(800, 600));
    EXPECT_EQ(hidden->GetWindowRuntimeStyle(), CEF_RUNTIME_STYLE_ALLOY);
    EXPECT_EQ(hidden->GetInitialShowState(nullptr), CEF_SHOW_STATE_HIDDEN);

    backend.calls.clear();
    CefRefPtr<CefWindow> window = CefWindow::CreateTopLevelWindow(hidden.get());
    // Hidden: added and kept on top, never shown.
    EXPECT_THAT(backend.calls, ElementsAre("CreateTopLevelWindow(window1, alloy, state 5)",
                                   "AddChildView(window1, view1)", "SetAlwaysOnTop(window1, true)"));

    // CanClose asks the page through TryCloseBrowser while there is a browser.
    FakeBrowser& viewBrowser = *view->browser;
    for (const bool answer : {false, true}) {
        viewBrowser.tryCloseAnswer = answer;
        backend.calls.clear();
        EXPECT_EQ(hidden->CanClose(window), answer);
        EXPECT_THAT(backend.calls, ElementsAre("TryCloseBrowser(browser1)"));
    }
    // From here on viewBrowser must not be used, since the view no longer holds the browser it
    // refers to. Without a browser there is no page to ask, so the close is allowed at once.
    view->browser = nullptr;
    backend.calls.clear();
    EXPECT_TRUE(hidden->CanClose(window));
    EXPECT_TRUE(backend.calls.empty());

    // Once the window is gone the delegate holds no view and lets the window close.
    EXPECT_FALSE(view->HasOneRef());
    // OnWindowDestroyed drops the delegate's reference and Shutdown the back end's. The delegate
    // is still alive here, so a view kept by it would make HasOneRef false; true means only the
    // test's own reference is left.
    hidden->OnWindowDestroyed(window);
    backend.Shutdown();
    EXPECT_TRUE(view->HasOneRef());
    EXPECT_TRUE(hidden->CanClose(window));
}

TEST_F(HostClasses, BrowserViewDelegateGivesAPopupItsOwnWindow)
{
    CefRefPtr<HostBrowserViewDelegate> delegate(new HostBrowserViewDelegate(CEF_RUNTIME_STYLE_ALLOY));
    EXPECT_EQ(delegate->GetBrowserRuntimeStyle(), CEF_RUNTIME_STYLE_ALLOY);
    CefRefPtr<CefBrowserView> view = backend.CreateBrowserView(nullptr, "about:blank", {}, delegate.get());
    CefRefPtr<CefBrowserView> popup = backend.CreateBrowserView(nullptr, "about:blank", {}, delegate.get());
    backend.calls.clear();
    // True tells CEF that the popup view already has a window, so CEF makes none of its own. view2
    // is the popup, the second view made; view1, the opener, is not moved.
    EXPECT_TRUE(delegate->OnPopupBrowserViewCreated(view, popup, false));
    EXPECT_THAT(backend.calls, ElementsAre("CreateTopLevelWindow(window1, alloy, state 1)",
                                   "AddChildView(window1, view2)", "SetAlwaysOnTop(window1, true)",
                                   "Show(window1)"));
}

TEST_F(HostClasses, LockDownAnswers)
{
    startWith({"--use-native", "--url=https://idp.test/reset"});
    FakeBrowser& b = browser();
    // A true answer cancels the popup in CEF. The dispositions include the current tab and saving
    // to disk, and the address may be empty, because the refusal must not depend on how or where
    // the page wanted to open it.
    for (const auto disposition : {CEF_WOD_NEW_FOREGROUND_TAB, CEF_WOD_NEW_POPUP, CEF_WOD_NEW_WINDOW,
             CEF_WOD_CURRENT_TAB, CEF_WOD_SAVE_TO_DISK}) {
        EXPECT_TRUE(backend.raisePopup(b, "https://idp.test/other", disposition)) << disposition;
        EXPECT_TRUE(backend.raisePopup(b, "", disposition)) << disposition;
    }
    // In CEF a handler suppresses the context menu by emptying its model, so no item may be left.
    // The command answer is false because the handler carries out no menu command itself.
    EXPECT_EQ(backend.raiseContextMenu(b, 12), 0u);
    EXPECT_FALSE(backend.raiseContextMenuCommand(b, 100));
    for (const int command : {CEF_COMMAND_PRINT, CEF_COMMAND_FULLSCREEN, CEF_COMMAND_DEV_TOOLS}) {
        EXPECT_TRUE(backend.raiseChromeCommand(b, command)) << command;
    }
    // Returning true is not enough for a file dialog: CEF then waits for the callback, so it must
    // be cancelled, and exactly once.
    int cancels = 0;
    EXPECT_TRUE(backend.raiseFileDialog(b, cancels));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(backend.raiseDownload(b, "https://idp.test/file.bin"));

    // The eight handler getters give the handler itself.
    CefClient& client = *b.client;
    HostHandler* handler = HostHandler::GetInstance();
    // CefClient answers null from a getter that is not overridden, and CEF then uses its defaults.
    // A lost getter would switch off the matching answers without any error, which is why each one
    // is compared.
    EXPECT_EQ(client.GetCommandHandler().get(), static_cast<CefCommandHandler*>(handler));
    EXPECT_EQ(client.GetContextMenuHandler().get(), static_cast<CefContextMenuHandler*>(handler));
    EXPECT_EQ(client.GetDialogHandler().get(), static_cast<CefDialogHandler*>(handler));
    EXPECT_EQ(client.GetDisplayHandler().get(), static_cast<CefDisplayHandler*>(handler));
    EXPECT_EQ(client.GetDownloadHandler().get(), static_cast<CefDownloadHandler*>(handler));
    EXPECT_EQ(client.GetLifeSpanHandler().get(), static_cast<CefLifeSpanHandler*>(handler));
    EXPECT_EQ(client.GetLoadHandler().get(), static_cast<CefLoadHandler*>(handler));
    EXPECT_EQ(client.GetRequestHandler().get(), static_cast<CefRequestHandler*>(handler));
}

TEST_F(HostClasses, NavigationsStayOnTheStartOrigin)
{
    startWith({"--use-native", "--url=https://idp.test:8443/reset"});
    FakeBrowser& b = browser();
    // The order of the rows matters: the first is the window's first navigation and sets the start
    // origin for the rest. Scheme and host count, the host without regard to case, so IDP.test
    // passes and plain http on the same host and port does not. about:blank and about:srcdoc pass,
    // data and file addresses are cancelled, and redirects are judged like other navigations.
    const struct {
        const char* frameUrl;
        const char* requestUrl;
        bool redirect;
        bool cancelled;
    } cases[] = {
        {"", "https://idp.test:8443/reset", false, false},
        {"https://idp.test:8443/reset", "https://idp.test:8443/done", false, false},
        {"https://idp.test:8443/reset", "https://IDP.test:8443/done", true, false},
        {"https://idp.test:8443/reset", "about:blank", false, false},
        {"https://idp.test:8443/reset", "about:srcdoc", false, false},
        {"https://idp.test:8443/reset", "https://other.test:8443/", false, true},
        {"https://idp.test:8443/reset", "https://other.test:8443/", true, true},
        {"", "https://other.test:8443/", false, true},
        {"https://idp.test:8443/reset", "http://idp.test:8443/reset", false, true},
        {"https://idp.test:8443/reset", "data:text/html;base64,PGgyPg%3D%3D", false, true},
        {"https://idp.test:8443/reset", "file:///etc/passwd", false, true},
        // A frame with an address and a request without one.
        {"https://idp.test:8443/reset", "", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend.raiseNavigation(b, c.frameUrl, c.requestUrl, true, c.redirect), c.cancelled)
            << c.frameUrl << " -> " << c.requestUrl;
    }
}

TEST_F(HostClasses, StartOriginIsTheEnginesFormOfTheStartPage)
{
    // The engine reports the host in its own form (here the ASCII form of a non-ASCII name).
    startWith({"--use-native", "--url=https://b\xc3\xbc" "cher.test/reset"});
    FakeBrowser& b = browser();
    // The first navigation carries the engine's spelling of the host, and that becomes the start
    // origin. Taken from the command line text instead, the origin would not equal what the engine
    // reports and the window's own page would be cancelled.
    EXPECT_FALSE(backend.raiseNavigation(b, "", "https://xn--bcher-kva.test/reset"));
    EXPECT_FALSE(backend.raiseNavigation(b, "https://xn--bcher-kva.test/reset", "https://xn--bcher-kva.test/x"));
    // Only the first navigation sets it: a later one of an empty frame is checked.
    EXPECT_TRUE(backend.raiseNavigation(b, "", "https://other.test/"));
    EXPECT_TRUE(backend.raiseNavigation(b, "https://xn--bcher-kva.test/reset", "https://other.test/"));

    // A window on about:blank takes no origin from a later navigation.
    backend.Shutdown();
    startWith({"--use-native"});
    EXPECT_FALSE(backend.raiseNavigation(browser(), "", "about:blank"));
    EXPECT_TRUE(backend.raiseNavigation(browser(), "", "https://idp.test/"));
    EXPECT_TRUE(backend.raiseNavigation(browser(), "about:blank", "https://idp.test/"));
}

TEST_F(HostClasses, StartOriginComesFromTheFirstNavigationWhateverTheFrameShows)
{
    // The engine gives the frame the pending address before it asks about the navigation, and
    // writes 127.1 as 127.0.0.1: the start page and a redirect within its origin proceed.
    startWith({"--use-native", "--url=https://127.1:8443/start"});
    FakeBrowser& b = browser();
    // The frame address is already filled in here, unlike the empty one in the tests above, so the
    // handler has to know the first navigation by its being first and not by an empty frame.
    EXPECT_FALSE(backend.raiseNavigation(b, "https://127.0.0.1:8443/start", "https://127.0.0.1:8443/start"));
    EXPECT_FALSE(backend.raiseNavigation(
        b, "https://127.0.0.1:8443/start", "https://127.0.0.1:8443/reset", false, true));
    EXPECT_TRUE(backend.raiseNavigation(b, "https://127.0.0.1:8443/reset", "https://127.0.0.2:8443/reset"));
    EXPECT_TRUE(backend.raiseNavigation(b, "https://127.0.0.1:8443/reset", "file:///etc/hostname", false, true));
}

TEST_F(HostClasses, ErrorPageIsTheProgramsOwnLoadOnce)
{
    startWith({"--use-native", "--use-alloy-style", "--url=https://idp.test:8443/reset"});
    FakeBrowser& b = browser();
    backend.calls.clear();
    backend.raiseLoadError(b, -102, "ERR_CONNECTION_REFUSED", "https://127.0.0.1:9/");
    // The expected address is built with the program's own errorPage and MakeDataUri, so this
    // checks that they get the failed address, text and code, not what the page looks like.
    const std::string page = qvcef::policy::errorPage("https://127.0.0.1:9/", "ERR_CONNECTION_REFUSED", -102);
    const std::string address = HostHandler::MakeDataUri(page, "text/html");
    EXPECT_THAT(backend.calls, ElementsAre("LoadURL(frame1, " + address + ")"));
    // A data address is cancelled elsewhere; this one passes because the program itself has just
    // asked for it. Being let through uses up that permission, so the next identical request is
    // refused.
    EXPECT_FALSE(backend.raiseNavigation(b, "https://idp.test:8443/reset", address));
    // The same address asked for again, now by the page, is cancelled.
    EXPECT_TRUE(backend.raiseNavigation(b, address, address));
}

TEST_F(HostClasses, LoadErrors)
{
    // An error page needs both the Alloy style and a code other than -3: of these four
    // combinations only (true, -102) loads one.
    const struct {
        bool alloy;
        int code;
        bool errorPage;
    } cases[] = {{true, -102, true}, {true, -3, false}, {false, -102, false}, {false, -3, false}};
    for (const auto& c : cases) {
        backend.Shutdown();
        std::vector<std::string> arguments = {"--use-native"};
        if (c.alloy) arguments.push_back("--use-alloy-style");
        startWith(arguments);
        backend.calls.clear();
        backend.raiseLoadError(browser(), c.code, "ERR_X", "https://127.0.0.1:9/");
        if (c.errorPage) {
            EXPECT_THAT(backend.calls, ElementsAre(::testing::StartsWith("LoadURL(frame1, data:text/html;base64,")));
        } else {
            EXPECT_TRUE(backend.calls.empty()) << c.alloy << " " << c.code;
        }
    }
}

TEST_F(HostClasses, AfterCreatedSetsTheIconAndKeepsTheBrowser)
{
    startWith({"--use-native"});
    EXPECT_THAT(backend.calls, ElementsAre("CreateBrowser(about:blank)", "GetModuleHandleW(null)",
                                   "LoadIconW(module, 120)", "SendMessageW(hwnd1, 128, 0, icon120)",
                                   "SendMessageW(hwnd1, 128, 1, icon120)"));
    EXPECT_EQ(FindIconImage(120)->width, 48);
    EXPECT_EQ(FindIconImage(120)->height, 48);
    EXPECT_EQ(FindIconImage(121)->width, 16);
    EXPECT_EQ(FindIconImage(122), nullptr);

    // No module handle: no icon, the browser still kept (its close ends the loop).
    backend.Shutdown();
    backend.calls.clear();
    // Has to be set before startWith, because the icon is looked up while the browser is created.
    // The shorter list shows that neither LoadIconW nor SendMessageW is called without a module.
    backend.moduleHandle = nullptr;
    startWith({"--use-native"});
    EXPECT_THAT(backend.calls, ElementsAre("CreateBrowser(about:blank)", "GetModuleHandleW(null)"));
    backend.calls.clear();
    backend.raiseBrowserClose(browser());
    EXPECT_THAT(backend.calls, ElementsAre("window destroyed(browser1)", "CefQuitMessageLoop"));
}

TEST_F(HostClasses, AfterCreatedChecksTheRuntimeStyle)
{
    // The threadsafe style runs the test program again for the death test, and the child repeats
    // this body up to EXPECT_DEATH, so it gets the forced style as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    backend.forcedRuntimeStyle = CEF_RUNTIME_STYLE_ALLOY;
    // Without --use-alloy-style the handler expects Chrome, value 1, but the forced browser
    // reports Alloy, value 2, hence 1 vs. 2. The pieces leave out the source line number, so edits
    // to simple_handler.cpp do not break the match.
    EXPECT_DEATH(startWith({"--use-native"}),
        ::testing::AllOf(HasSubstr("[FATAL:simple_handler.cpp("),
            HasSubstr("Check failed: is_alloy_style_ ? CEF_RUNTIME_STYLE_ALLOY : CEF_RUNTIME_STYLE_CHROME "
                      "== browser->GetHost()->GetRuntimeStyle() ("),
            HasSubstr("1 vs. 2)")));
}

TEST_F(HostClasses, CloseAndTheSingleton)
{
    EXPECT_EQ(HostHandler::GetInstance(), nullptr);
    {
        // The instance is set by the constructor and cleared when the last reference goes:
        // CefRefPtr drops the only one at the end of this block.
        CefRefPtr<HostHandler> handler(new HostHandler(false, "about:blank"));
        EXPECT_EQ(HostHandler::GetInstance(), handler.get());
    }
    EXPECT_EQ(HostHandler::GetInstance(), nullptr);

    // Two browsers: DoClose sets the closing flag only with exactly one left.
    startWith({"--use-native"});
    HostHandler* handler = HostHandler::GetInstance();
    backend.makeBrowser(handler, CEF_RUNTIME_STYLE_DEFAULT, true);
    backend.calls.clear();
    backend.raiseBrowserClose(browser(0));
    EXPECT_FALSE(handler->IsClosing());
    EXPECT_THAT(backend.calls, ElementsAre("window destroyed(browser1)"));

    // A browser the handler never saw removes nothing, and the loop goes on while one is left.
    backend.calls.clear();
    backend.raiseUnknownBrowserClose(browser(1));
    EXPECT_TRUE(backend.calls.empty());

    // browser(1) still means the second browser, since backend.browsers keeps its entries after a
    // close. It is now the last one known to the handler, so its close sets the flag and quits the
    // loop.
    backend.raiseBrowserClose(browser(1));
    EXPECT_TRUE(handler->IsClosing());
    EXPECT_THAT(backend.calls, ElementsAre("window destroyed(browser2)", "CefQuitMessageLoop"));

    // With none left, even an unknown browser's close quits the loop.
    backend.calls.clear();
    backend.raiseUnknownBrowserClose(browser(1));
    EXPECT_THAT(backend.calls, ElementsAre("CefQuitMessageLoop"));
}

TEST_F(HostClasses, TitlesInEachWindowKind)
{
    // A title is replaced by the program's name only when it begins with data: in lower case, so
    // data:xyz and the bare data: are replaced, while data, Data:x and a title with a leading
    // space stay. The last literal is split because a hex escape takes every hex digit after it:
    // joined, the c of cksetzen would be read into the escape.
    const struct {
        const char* title;
        const char* shown;
    } titles[] = {{"data:xyz", "Quorvane"}, {"data:", "Quorvane"}, {"data", "data"}, {"Data:x", "Data:x"},
        {" data:x", " data:x"}, {"Reset", "Reset"}, {"Passwort zur\xc3\xbc" "cksetzen", "Passwort zur\xc3\xbc" "cksetzen"}};

    // Views: the window's title.
    startWith({"--url=https://idp.test/reset"});
    for (const auto& t : titles) {
        backend.calls.clear();
        backend.raiseTitle(browser(), t.title);
        EXPECT_THAT(backend.calls, ElementsAre("SetTitle(window1, " + std::string(t.shown) + ")")) << t.title;
    }
    // A view without a window: nothing.
    backend.views.at(0)->window = nullptr;
    // Without a window there is nothing to set a title on, and the handler must not fall back to
    // SetWindowTextW.
    backend.calls.clear();
    backend.raiseTitle(browser(), "Reset");
    EXPECT_TRUE(backend.calls.empty());

    // Alloy in a native window: SetWindowTextW on its handle, none without a handle.
    backend.Shutdown();
    startWith({"--use-native", "--use-alloy-style"});
    for (const auto& t : titles) {
        backend.calls.clear();
        backend.raiseTitle(browser(), t.title);
        EXPECT_THAT(backend.calls, ElementsAre("SetWindowTextW(hwnd1, " + std::string(t.shown) + ")")) << t.title;
    }
    // The browser stays open and only its window handle is taken away, so an empty list shows that
    // the handle is checked before the call.
    browser().handle = nullptr;
    backend.calls.clear();
    backend.raiseTitle(browser(), "Reset");
    EXPECT_TRUE(backend.calls.empty());

    // Chrome style in a native window keeps its own title.
    backend.Shutdown();
    startWith({"--use-native"});
    backend.calls.clear();
    // data:xyz is used because the other window kinds replace it; no call at all shows that the
    // handler leaves this kind alone.
    backend.raiseTitle(browser(), "data:xyz");
    EXPECT_TRUE(backend.calls.empty());
}

}  // namespace
}  // namespace qvcef::testing
