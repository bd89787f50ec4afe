// The browser host's command line and its navigation rule: the switch reader
// (qvcef::policy::readSwitches, hostSwitches), the proxy switch (proxyChoice), the start page
// (startPage, webOrigin) and the rule every navigation passes (navigationAllowed).
//
// Input: the program's arguments after its name, separated by NUL bytes.
//
// The rule is held against the origin the engine gives an address, worked out here on its own
// (engine_origin.h): the start page's own origin is always allowed (a start page the rule gives no
// origin is refused, which fails closed); and a navigation the rule allows either opens no web
// page (an empty document, or an address the engine does not open) or stays on the start page's
// origin as the engine sees both. That holds for the origin taken from the start address as
// written and for the one taken from the engine's own report of the start page's load (its
// address in the usual written form). Every argument is tried as a navigation, as written and in
// that usual form. Besides: switch names are never empty and hold no "=", the page address is
// never empty, a refused start page is about:blank, and a usable proxy keeps one of the four
// schemes and no user or password.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_host/policy/navigation.h"
#include "browser_host/policy/proxy.h"
#include "browser_host/policy/switches.h"
#include "tests/fuzz/browser_switches/engine_origin.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace qvcef::policy;
using qvfuzz::EngineView;

std::vector<std::string> argumentsOf(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    return arguments;
}

void checkSwitches(const SwitchMap& switches)
{
    for (const auto& [name, value] : switches) {
        QV_FUZZ_CHECK(!name.empty());
        QV_FUZZ_CHECK(name.find('=') == std::string::npos);
    }
}

void checkProxy(const std::string& text)
{
    const ProxyChoice proxy = proxyChoice(text);
    if (proxy.kind != ProxyChoice::Use) {
        QV_FUZZ_CHECK(proxy.url.empty());
        return;
    }
    const std::string_view url = proxy.url;
    bool knownScheme = false;
    for (const std::string_view scheme : {"http://", "https://", "socks4://", "socks5://"})
        knownScheme = knownScheme || url.substr(0, scheme.size()) == scheme;
    QV_FUZZ_CHECK(knownScheme);
    QV_FUZZ_CHECK(url.find('@') == std::string_view::npos);
    for (const char c : url) QV_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
}

// A navigation to `url` under the start origin `origin`, whose start page the engine sees as
// `start`.
void checkNavigation(const std::optional<Origin>& origin, const EngineView& start,
                     const std::string& url)
{
    if (!navigationAllowed(origin, url)) return;
    const EngineView view = qvfuzz::engineView(url);
    if (view.kind != EngineView::Kind::Web) return;
    // Without a start origin only empty documents may open.
    QV_FUZZ_CHECK(origin.has_value());
    if (start.kind != EngineView::Kind::Web) return;
    QV_FUZZ_CHECK(view.origin == start.origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string> arguments = argumentsOf(data, size);
    const SwitchMap switches = readSwitches(arguments);
    checkSwitches(switches);
    const HostSwitches host = hostSwitches(switches);
    QV_FUZZ_CHECK(!host.url.empty());
    if (host.hasProxy) checkProxy(host.proxy);

    const StartPage start = startPage(host.url);
    QV_FUZZ_CHECK(!start.refused || start.url == "about:blank");
    const std::optional<Origin> written = start.refused ? std::nullopt : webOrigin(start.url);
    if (written) QV_FUZZ_CHECK(navigationAllowed(written, start.url));

    const EngineView startView = qvfuzz::engineView(start.url);
    std::optional<Origin> reported;
    std::string reportedAddress;
    if (startView.kind == EngineView::Kind::Web) {
        reportedAddress = qvfuzz::rootAddress(startView.origin);
        reported = webOrigin(reportedAddress);
        if (reported) QV_FUZZ_CHECK(navigationAllowed(reported, reportedAddress));
    }

    std::vector<std::string> navigations = arguments;
    navigations.push_back(start.url);
    for (const std::string& argument : arguments) {
        const EngineView view = qvfuzz::engineView(argument);
        if (view.kind == EngineView::Kind::Web) navigations.push_back(qvfuzz::rootAddress(view.origin));
    }
    for (const std::string& url : navigations) {
        checkNavigation(written, startView, url);
        if (reported) checkNavigation(reported, startView, url);
    }
    return 0;
}
