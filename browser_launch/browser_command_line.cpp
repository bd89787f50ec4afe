/*
 * Checks the page address and the proxy text, then joins them into the one string the browser
 * process is started with. The joining function tests nothing itself, so its URL arguments have to
 * come from the two parsing functions, which throw on text they refuse.
 */
#include "browser_launch/browser_command_line.h"

#include <algorithm>

#include "http/proxy.h"
#include "runtime/log.h"
#include "runtime/text_conversion.h"

namespace kestrov::browser_launch {

namespace {

bool isControlCharacter(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare as -61 and count as a control
    // character; the cast makes it 195.
    const auto code = static_cast<unsigned char>(c);
    return code < 0x20 || code == 0x7f;
}

}  // namespace

nc::Url pageAddress(const std::string& text)
{
    nc::Url address(text);
    if (!address.full.empty() && address.full.back() == '\\') throw nc::InvalidUrl();
    return address;
}

std::optional<nc::Url> proxyServer(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    nc::Url proxy(text);
    if (std::any_of(proxy.full.begin(), proxy.full.end(), isControlCharacter)) throw nc::InvalidUrl();
    return proxy;
}

std::u16string browserCommandLine(const std::u16string& program, const nc::Url& address,
                                  const std::optional<nc::Url>& proxy, bool ignoreCertificateErrors)
{
    std::u16string line = u"\"" + program + u"\"";
    line += u" --url=\"" + nc::utf8ToWide(address.full) + u"\"";
    if (proxy) {
        nc::logging::debug("Running cef with proxy server=", nc::http::hidePasswords(proxy->full));
        line += u" --proxy-server=" + nc::utf8ToWide(proxy->full);
    }
    if (ignoreCertificateErrors) {
        nc::logging::debug("Running cef with ignore certificate errrors");
        line += u" --ignore-certificate-errors";
    }
    return line;
}

}  // namespace kestrov::browser_launch
