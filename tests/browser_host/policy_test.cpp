// The browser host's decisions as tables: switches, navigation, the error page and its data
// address, load errors, the engine's environment, the proxy and the Punycode of its host's labels.
#include <gtest/gtest.h>

#include <tuple>

#include "browser_host/cef/cef_encode.h"
#include "browser_host/policy/environment.h"
#include "browser_host/policy/error_page.h"
#include "browser_host/policy/load_errors.h"
#include "browser_host/policy/navigation.h"
#include "browser_host/policy/proxy.h"
#include "browser_host/policy/punycode.h"
#include "browser_host/policy/switches.h"
#include "browser_host/policy/window_layout.h"
#include "browser_host/simple_handler.h"

namespace {

using namespace qvcef::policy;

HostSwitches switchesOf(const std::vector<std::string>& arguments)
{
    return hostSwitches(readSwitches(arguments));
}

TEST(BrowserHostSwitches, UrlStylesStatesAndSyntax)
{
    const struct {
        std::vector<std::string> arguments;
        std::string url;
        bool alloy, native;
        ShowState state;
        std::string type;
    } cases[] = {
        {{}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--url="}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--url"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--url=https://idp.test/reset"}, "https://idp.test/reset", false, false, ShowState::Normal, ""},
        {{"--use-alloy-style"}, "about:blank", true, false, ShowState::Normal, ""},
        {{"--use-native"}, "about:blank", false, true, ShowState::Normal, ""},
        {{"--initial-show-state=minimized"}, "about:blank", false, false, ShowState::Minimized, ""},
        {{"--initial-show-state=maximized"}, "about:blank", false, false, ShowState::Maximized, ""},
        {{"--initial-show-state=Minimized"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--initial-show-state=MAXIMIZED"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--initial-show-state=hidden"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--initial-show-state="}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--URL=x"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"--url=https://a.test/", "--url=https://b.test/"}, "https://b.test/", false, false, ShowState::Normal, ""},
        {{"--", "--url=https://a.test/", "--use-native"}, "about:blank", false, false, ShowState::Normal, ""},
        {{"-url=x", "url=y", "--use-native", "x"}, "about:blank", false, true, ShowState::Normal, ""},
        {{"--type=renderer"}, "about:blank", false, false, ShowState::Normal, "renderer"},
        {{"--url=https://a.test/?q=1=2"}, "https://a.test/?q=1=2", false, false, ShowState::Normal, ""},
    };
    for (const auto& c : cases) {
        const HostSwitches s = switchesOf(c.arguments);
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(s.url, c.url) << label;
        EXPECT_EQ(s.alloyStyle, c.alloy) << label;
        EXPECT_EQ(s.native, c.native) << label;
        EXPECT_EQ(s.showState, c.state) << label;
        EXPECT_EQ(s.processType, c.type) << label;
    }
    const HostSwitches proxied = switchesOf({"--proxy-server=http://p:1", "--ignore-certificate-errors"});
    EXPECT_TRUE(proxied.hasProxy);
    EXPECT_EQ(proxied.proxy, "http://p:1");
    EXPECT_TRUE(proxied.ignoreCertificateErrors);
    EXPECT_FALSE(switchesOf({}).hasProxy);
    EXPECT_FALSE(switchesOf({}).ignoreCertificateErrors);
}

TEST(BrowserHostNavigation, StaysOnTheStartPagesOrigin)
{
    const auto start = webOrigin("https://idp.test:8443/reset");
    ASSERT_TRUE(start);
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://idp.test:8443/other", true},
        {"https://idp.test:8443/reset?step=2", true},
        {"https://idp.test:8443/reset#top", true},
        {"https://IDP.TEST:8443/x", true},
        {"HTTPS://idp.test:8443/x", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"ABOUT:blank#top", true},
        // The engine's about:blank and about:srcdoc have their paths in lower case.
        {"about:BLANK", false},
        {"about:Blank#top", false},
        {"about:SRCDOC", false},
        {"http://idp.test:8443/reset", false},
        {"https://idp.test/reset", false},
        {"https://other.test:8443/reset", false},
        {"https://idp.test.evil:8443/reset", false},
        {"https://idp.test:8443@evil.test/reset", false},
        {"https://evil.test/?https://idp.test:8443/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hello", false},
        {"blob:https://idp.test:8443/0f0c", false},
        {"ftp://idp.test:8443/", false},
        {"qv:x", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(navigationAllowed(start, c.url), c.allowed) << c.url;

    // A start page on about:blank allows nothing but about:blank.
    EXPECT_TRUE(navigationAllowed(std::nullopt, "about:blank"));
    EXPECT_FALSE(navigationAllowed(std::nullopt, "https://idp.test:8443/reset"));

    // The default port is filled in: https://idp.test is the same origin as https://idp.test:443.
    EXPECT_TRUE(navigationAllowed(webOrigin("https://idp.test/reset"), "https://idp.test:443/x"));
    EXPECT_TRUE(navigationAllowed(webOrigin("http://idp.test/reset"), "http://idp.test:80/x"));
}

TEST(BrowserHostNavigation, StartPageMustBeHttpOrHttps)
{
    const struct {
        const char* url;
        const char* opened;
        bool refused;
    } cases[] = {
        {"https://idp.test:8443/reset", "https://idp.test:8443/reset", false},
        {"http://idp.test/reset", "http://idp.test/reset", false},
        {"about:blank", "about:blank", false},
        {"file:///etc/hostname", "about:blank", true},
        {"ftp://idp.test/reset", "about:blank", true},
        {"idp.test/reset", "about:blank", true},
        {"idp.test:8443/reset", "about:blank", true},
        {"https://", "about:blank", true},
    };
    for (const auto& c : cases) {
        const StartPage page = startPage(c.url);
        EXPECT_EQ(page.url, c.opened) << c.url;
        EXPECT_EQ(page.refused, c.refused) << c.url;
    }
}

TEST(BrowserHostErrorPage, EscapedPageAndDataAddress)
{
    EXPECT_EQ(errorPage("https://a.test/<script>\"x\"&'y'", "ERR_<b>", -102),
        "<html><body bgcolor=\"white\"><h2>Failed to load URL "
        "https://a.test/&lt;script&gt;&quot;x&quot;&amp;&#39;y&#39; with error ERR_&lt;b&gt; "
        "(-102).</h2></body></html>");

    // "\xfb\xff" encodes as "+/8=", whose three characters must be escaped in the address.
    EXPECT_EQ(HostHandler::MakeDataUri("\xfb\xff", "text/html"), "data:text/html;base64,%2B%2F8%3D");
    EXPECT_EQ(HostHandler::MakeDataUri("<h2>", "text/html"), "data:text/html;base64,PGgyPg%3D%3D");

    EXPECT_EQ(CefURIEncode("a b+c", false), "a%20b%2Bc");
    EXPECT_EQ(CefURIEncode("a b", true), "a+b");
    EXPECT_EQ(CefURIEncode("-_.!~*'()Az09/\xc3\xa9", false), "-_.!~*'()Az09%2F%C3%A9");

    const struct {
        std::string bytes;
        const char* encoded;
    } base64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& c : base64) EXPECT_EQ(CefBase64Encode(c.bytes.data(), c.bytes.size()), c.encoded);
}

TEST(BrowserHostLoadErrors, EngineFailuresGetChromiumsCodes)
{
    const struct {
        EngineFailure failure;
        unsigned flags;
        int code;
        const char* name;
    } cases[] = {
        {EngineFailure::Cancelled, 0, -3, "ERR_ABORTED"},
        {EngineFailure::CancelledByPolicy, 0, -3, "ERR_ABORTED"},
        {EngineFailure::Refused, 0, -20, "ERR_BLOCKED_BY_CLIENT"},
        {EngineFailure::WebProcessEnded, 0, -2, "ERR_FAILED"},
        {EngineFailure::RestrictedAddress, 0, -312, "ERR_UNSAFE_PORT"},
        {EngineFailure::ConnectionRefused, 0, -102, "ERR_CONNECTION_REFUSED"},
        {EngineFailure::NameNotResolved, 0, -105, "ERR_NAME_NOT_RESOLVED"},
        {EngineFailure::TimedOut, 0, -118, "ERR_CONNECTION_TIMED_OUT"},
        {EngineFailure::ConnectionClosed, 0, -100, "ERR_CONNECTION_CLOSED"},
        {EngineFailure::Tls, kCertRevoked | kCertUnknownIssuer | kCertExpired, -206, "ERR_CERT_REVOKED"},
        {EngineFailure::Tls, kCertUnknownIssuer | kCertBadIdentity, -202, "ERR_CERT_AUTHORITY_INVALID"},
        {EngineFailure::Tls, kCertBadIdentity | kCertExpired, -200, "ERR_CERT_COMMON_NAME_INVALID"},
        {EngineFailure::Tls, kCertExpired | kCertInsecure, -201, "ERR_CERT_DATE_INVALID"},
        {EngineFailure::Tls, kCertNotActivated, -201, "ERR_CERT_DATE_INVALID"},
        {EngineFailure::Tls, kCertInsecure, -208, "ERR_CERT_WEAK_SIGNATURE_ALGORITHM"},
        {EngineFailure::Tls, kCertGenericError, -207, "ERR_CERT_INVALID"},
        {EngineFailure::Tls, 0, -107, "ERR_SSL_PROTOCOL_ERROR"},
        {EngineFailure::UnknownScheme, 0, -301, "ERR_DISALLOWED_URL_SCHEME"},
        {EngineFailure::Other, 0, -2, "ERR_FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loadError(c.failure, c.flags), (LoadError{c.code, c.name})) << c.name << " " << c.flags;
    }
}

TEST(BrowserHostEnvironment, BuiltNotInherited)
{
    const std::vector<std::string> inherited = {"DISPLAY=:7", "XAUTHORITY=/run/x/auth", "LANG=de_DE.UTF-8",
        "LANGUAGE=de", "LC_TIME=en_GB.UTF-8", "TZ=Europe/Berlin", "ASAN_OPTIONS=detect_leaks=1",
        "UBSAN_OPTIONS=print_stacktrace=1", "HOME=/root", "PATH=/opt/evil/bin:/usr/bin",
        "WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9223",
        "WEBKIT_INJECTED_BUNDLE_PATH=/tmp/b", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        "GTK_DEBUG=interactive", "GTK_MODULES=evil", "GIO_EXTRA_MODULES=/tmp/m", "GST_PLUGIN_PATH=/tmp/g",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus", "XDG_CONFIG_HOME=/root/.config", "LD_PRELOAD=/tmp/x.so",
        "GDK_BACKEND=wayland", "=odd", "NOEQUALS"};
    EXPECT_EQ(engineEnvironment(inherited, "/tmp/qvcef-1-abcdef"), (std::vector<std::string>{
        "ASAN_OPTIONS=detect_leaks=1",
        "DISPLAY=:7",
        "GDK_BACKEND=x11",
        "GIO_USE_VFS=local",
        "GSETTINGS_BACKEND=memory",
        "HOME=/tmp/qvcef-1-abcdef/home",
        "LANG=de_DE.UTF-8",
        "LANGUAGE=de",
        "LC_TIME=en_GB.UTF-8",
        "NO_AT_BRIDGE=1",
        "PATH=/usr/bin:/bin",
        "TZ=Europe/Berlin",
        "UBSAN_OPTIONS=print_stacktrace=1",
        "XAUTHORITY=/run/x/auth",
        "XDG_CACHE_HOME=/tmp/qvcef-1-abcdef/cache",
        "XDG_CONFIG_HOME=/tmp/qvcef-1-abcdef/config",
        "XDG_DATA_HOME=/tmp/qvcef-1-abcdef/data",
        "XDG_RUNTIME_DIR=/tmp/qvcef-1-abcdef/runtime",
        "XDG_STATE_HOME=/tmp/qvcef-1-abcdef/state",
    }));
}

TEST(BrowserHostEnvironment, PrivateFolderNames)
{
    EXPECT_EQ(privateFolderTemplate(4242), "qvcef-4242-XXXXXX");
    EXPECT_EQ(privateFolderOwner("qvcef-4242-a1B2c3"), 4242);
    for (const char* name : {"qvcef--a1B2c3", "qvcef-42-abc", "qvcef-x2-a1B2c3", "other-42-a1B2c3",
             "qvcef-0-a1B2c3", "qvcef-42-a1B2c3d", "qvcef-99999999999-a1B2c3"}) {
        EXPECT_FALSE(privateFolderOwner(name)) << name;
    }
}

TEST(BrowserHostProxy, OneProxyWithoutCredentials)
{
    const struct {
        const char* text;
        ProxyChoice choice;
    } cases[] = {
        {"http://proxy.test:3128", {ProxyChoice::Use, "http://proxy.test:3128"}},
        {"proxy.test:3128", {ProxyChoice::Use, "http://proxy.test:3128"}},
        {"http://user:s3cret@proxy.test:3128", {ProxyChoice::Use, "http://proxy.test:3128"}},
        {"user:s3cret@proxy.test:3128", {ProxyChoice::Use, "http://proxy.test:3128"}},
        {"socks5://127.0.0.1:1080", {ProxyChoice::Use, "socks5://127.0.0.1:1080"}},
        {"HTTPS://proxy.test:443", {ProxyChoice::Use, "https://proxy.test:443"}},
        {"http=a:1;https=b:2", {ProxyChoice::Unusable, ""}},
        {"a:1;b:2", {ProxyChoice::Unusable, ""}},
        {"ftp://p:21", {ProxyChoice::Unusable, ""}},
        {"http://", {ProxyChoice::Unusable, ""}},
        {"http://user@", {ProxyChoice::Unusable, ""}},
        {"http://a b:1", {ProxyChoice::Unusable, ""}},
        {"", {ProxyChoice::None, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyChoice(c.text), c.choice) << c.text;
}

// The engine is handed only a proxy it can use: scheme, host and a port of 1 to 65535, nothing
// after the port. Anything else would make it go around the proxy.
TEST(BrowserHostProxy, OnlyAWellFormedProxyReachesTheEngine)
{
    const struct {
        const char* text;
        const char* url;  // empty: unusable
    } cases[] = {
        // Host forms.
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://[::1]:3128", "http://[::1]:3128"},
        {"http://[2001:db8::7]:8080", "http://[2001:db8::7]:8080"},
        {"http://[::ffff:127.0.0.1]:3128", "http://[::ffff:127.0.0.1]:3128"},
        {"http://[1:2:3:4:5:6:7:8]:3128", "http://[1:2:3:4:5:6:7:8]:3128"},
        {"http://proxy_1.corp-net.test:3128", "http://proxy_1.corp-net.test:3128"},
        {"http://Proxy.Test:3128", "http://proxy.test:3128"},
        {"[::1]:3128", "http://[::1]:3128"},
        {"http://%31%32%37.0.0.1:3128", ""},
        {"http://pro%78y.test:3128", ""},
        {"http://[::1:3128", ""},
        {"http://[::1", ""},
        {"http://::1:3128", ""},
        {"http://[::1]x:3128", ""},
        {"http://[1:2:3:4:5:6:7:8:9]:3128", ""},
        {"http://[1::2::3]:3128", ""},
        {"http://[12345::1]:3128", ""},
        {"http://[::g]:3128", ""},
        {"http://[fe80::1%25eth0]:3128", ""},
        {"http://[]:3128", ""},
        {"http://[1.2.3.4::]:3128", ""},
        {"http://[::1.2.3.4]:3128", "http://[::1.2.3.4]:3128"},
        {"http://256.0.0.1:3128", ""},
        {"http://1.2.3.4.5:3128", ""},
        {"http://proxy.1:3128", ""},
        {"http://0x7f.0.0.1:3128", ""},
        {"http://proxy.0x1f:3128", ""},
        {"http://127.0.0.010:3128", ""},
        {"http://127.1:3128", ""},
        {"http://proxy..test:3128", ""},
        {".proxy.test:3128", ""},
        {"http://b\xc3\xbc" "cher.test:3128", ""},
        {"http://proxy/x:3128", ""},
        // A label "xn--" is Punycode of a label that is not all ASCII: anything else is refused
        // by the engine as by the URL standard.
        {"http://xn--bcher-kva.test:3128", "http://xn--bcher-kva.test:3128"},
        {"http://XN--BCHER-KVA.test:3128", "http://xn--bcher-kva.test:3128"},
        {"http://proxy_1.xn--nxa:3128", "http://proxy_1.xn--nxa:3128"},
        {"socks5://xn--ls8h", "socks5://xn--ls8h:1080"},
        {"http://xn--zz:3128", ""},
        {"http://xn--:3128", ""},
        {"HTTP://XN--ZZ:3128", ""},
        {"http://a.xn--:3128", ""},
        {"http://xn---:3128", ""},
        {"http://xn--1:3128", ""},
        {"http://xn--abc-:3128", ""},
        {"http://xn--bcher-kva-.test:3128", ""},
        {"http://xn--ib9b:3128", ""},
        // Ports: 1 to 65535, digits only; without one, the scheme's own.
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
        {"http://127.0.0.1:03128", "http://127.0.0.1:3128"},
        {"http://proxy.test", "http://proxy.test:80"},
        {"https://proxy.test", "https://proxy.test:443"},
        {"socks5://proxy.test", "socks5://proxy.test:1080"},
        {"socks4://proxy.test", "socks4://proxy.test:1080"},
        {"http://127.0.0.1:99999", ""},
        {"http://127.0.0.1:65536", ""},
        {"http://127.0.0.1:0", ""},
        {"http://127.0.0.1:000000", ""},
        {"http://127.0.0.1:", ""},
        {"127.0.0.1:notaport", ""},
        {"http://127.0.0.1:+80", ""},
        {"http://127.0.0.1:-1", ""},
        // Nothing after the port but one closing slash.
        {"http://127.0.0.1:3128/", "http://127.0.0.1:3128"},
        {"http://127.0.0.1:18090:1", ""},
        {"http://127.0.0.1:3128/path", ""},
        {"http://127.0.0.1:3128//", ""},
        {"http://127.0.0.1:3128?x", ""},
        {"http://127.0.0.1:3128#x", ""},
        {"http://127.0.0.1:3128\\", ""},
        // Schemes.
        {"socks://proxy.test:1080", ""},
        {"direct://", ""},
        {"://proxy.test:3128", ""},
        {"http:/proxy.test:3128", ""},
        {"proxy.test:3128://x", ""},
    };
    for (const auto& c : cases) {
        const ProxyChoice choice = proxyChoice(c.text);
        EXPECT_EQ(choice.kind, *c.url == '\0' ? ProxyChoice::Unusable : ProxyChoice::Use) << c.text;
        EXPECT_EQ(choice.url, c.url) << c.text;
    }
}

TEST(BrowserHostPunycode, DecodesLabelsAndRefusesWhatIsNoPunycode)
{
    const struct {
        const char* encoded;
        std::optional<std::u32string> decoded;
    } cases[] = {
        // Samples of the RFC: Chinese, Arabic, and basic code points in mixed case before the
        // last hyphen.
        {"ihqwcrb4cv8a8dqg056pqjye", U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587"},
        {"egbpdaj6bu4bxfgehfvwxn", U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648"
                                   U"\u0634\u0639\u0631\u0628\u064a\u061f"},
        {"3B-ww4c5e180e575a65lsy2b", U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f"},
        {"bcher-kva", U"b\u00fccher"},
        {"BCHER-KVA", U"B\u00fcCHER"},
        {"ls8h", U"\U0001F4A9"},
        // Only basic code points, or none at all.
        {"abc-", U"abc"},
        {"", U""},
        // The last code points of Unicode and around the surrogates.
        {"dn32g", U"\U0010FFFF"},
        {"0y0c", U"\uE000"},
        {"en32g", std::nullopt},
        {"ib9b", std::nullopt},
        {"zy0c", std::nullopt},
        // A number cut short, a hyphen with nothing before it read as a digit, no digit.
        {"zz", std::nullopt},
        {"1", std::nullopt},
        {"-", std::nullopt},
        {"-abc", std::nullopt},
        {"bcher-kv_", std::nullopt},
        {"bcher-kv.", std::nullopt},
        // Too large a number; a non-ASCII basic code point.
        {"9999999999", std::nullopt},
        {"b\xc3\xbc-kva", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodePunycode(c.encoded), c.decoded) << c.encoded;
}

TEST(BrowserHostWindow, PlaceAndStatesByMode)
{
    EXPECT_EQ(centredOrigin({1024, 768}, {800, 600}), (Point{112, 84}));
    EXPECT_EQ(centredOrigin({800, 600}, {800, 600}), (Point{0, 0}));

    const struct {
        WindowShowState state;
        bool onTop;
        WindowStates expected;
    } views[] = {
        {WindowShowState::Normal, true, {true, false, false, true}},
        {WindowShowState::Minimized, true, {true, true, false, true}},
        {WindowShowState::Maximized, false, {false, false, true, true}},
        {WindowShowState::Hidden, true, {true, false, false, false}},
    };
    for (const auto& c : views) {
        const WindowStates s = viewsWindowStates(c.state, c.onTop);
        EXPECT_EQ(std::tie(s.keepAbove, s.iconify, s.maximize, s.show),
            std::tie(c.expected.keepAbove, c.expected.iconify, c.expected.maximize, c.expected.show))
            << static_cast<int>(c.state);
    }
    // A native window: WS_EX_TOPMOST keeps it above, WS_VISIBLE shows it, no show state.
    const WindowStates native = nativeWindowStates(0x16CF0000u, 0x8u);
    EXPECT_TRUE(native.keepAbove);
    EXPECT_TRUE(native.show);
    EXPECT_FALSE(native.iconify || native.maximize);
    EXPECT_FALSE(nativeWindowStates(0x06CF0000u, 0).show || nativeWindowStates(0x06CF0000u, 0).keepAbove);
    EXPECT_EQ(kNativeDefaultSize, (Size{800, 600}));
}

}  // namespace
