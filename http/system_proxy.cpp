// The system's proxy settings, read through the run-time loaded WinHTTP library. The texts are
// taken as they are: a list of per-protocol entries is not taken apart (and later fails as a URL).
// A client takes them when no proxy server is configured.
#include <array>
#include <string>
#include <utility>

#include "http/proxy.h"
#include "http/winhttp_library.h"
#include "platform/kernel32.h"
#include "runtime/log.h"
#include "runtime/text_conversion.h"

namespace nc::http {
namespace {

// Releases the texts a WinHTTP call handed out, whatever happens to them meanwhile.
class GlobalTexts {
public:
    GlobalTexts(LPWSTR first, LPWSTR second, LPWSTR third = nullptr) : texts_{first, second, third}
    {
    }
    ~GlobalTexts()
    {
        for (LPWSTR text : texts_) GlobalFree(text);
    }
    GlobalTexts(const GlobalTexts&) = delete;
    GlobalTexts& operator=(const GlobalTexts&) = delete;

private:
    std::array<LPWSTR, 3> texts_;
};

// Copies a text that is there and not empty into `output` and traces it as "<name>=<text>",
// without a password. Other texts leave `output` alone.
void take(LPCWSTR text, const char* name, std::string& output)
{
    if (text == nullptr || *text == u'\0') return;
    output = wideToUtf8(std::u16string(text));
    logging::trace(name, "=", hidePasswords(output));
}

}  // namespace

bool getSystemProxy(std::string& proxy, std::string& bypass)
{
    std::shared_ptr<WinHTTPDLL> winhttp;
    try {
        winhttp = getWinHTTPDLL();
    } catch (const library::UnableToLoadLibrarydException&) {
        return false;
    }
    proxy.clear();
    bypass.clear();

    WINHTTP_PROXY_INFO machine{};
    const BOOL machineRead = winhttp->WinHttpGetDefaultProxyConfiguration(&machine);
    {
        const GlobalTexts release{machine.lpszProxy, machine.lpszProxyBypass};
        if (machineRead && (machine.dwAccessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY ||
                            machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)) {
            take(machine.lpszProxy, "WinHttp.proxy_server", proxy);
            take(machine.lpszProxyBypass, "WinHttp.proxy_bypass", bypass);
            if (!proxy.empty()) return true;
        }
    }

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    const BOOL userRead = winhttp->WinHttpGetIEProxyConfigForCurrentUser(&user);
    const GlobalTexts release{user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass};
    if (userRead) {
        // Automatic detection and configuration scripts are not followed.
        take(user.lpszProxy, "IE.proxy_server", proxy);
        take(user.lpszProxyBypass, "IE.proxy_bypass", bypass);
    }
    return !proxy.empty();
}

ProxySettings configuredOrSystemProxy(std::string server, std::string bypass, int logLevel)
{
    if (server.empty()) {
        logging::write(logLevel, "proxy_server is empty, looking for proxy on WinHttp module ...");
        getSystemProxy(server, bypass);  // the texts carry the outcome
    }
    logging::write(logLevel, "proxy_server=", hidePasswords(server), " proxy_bypass=", bypass);
    return {std::move(server), std::move(bypass)};
}

}  // namespace nc::http
