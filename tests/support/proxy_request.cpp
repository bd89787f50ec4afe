/*
 * Splits the head of a proxy request into its request line and fields, compares Basic credentials,
 * and turns a target into a loopback endpoint or a refusal status. parseProxyRequest lets takeLine
 * consume the head line by line, and the first malformed line discards the whole request.
 * connectTarget and forwardTarget reduce their input to an authority and share targetOf, differing
 * in whether a port may be left out. No state is kept between calls.
 */
#include "tests/support/proxy_request.h"

#include <charconv>

namespace qvtest {
namespace {

namespace asio = boost::asio;
using qvtestserver::equalsIgnoringCase;

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    // Blank text must return here, because substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The next line of `text` (up to "\r\n" or the end), taken off `text`.
std::string_view takeLine(std::string_view& text)
{
    const std::size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    // With no "\r\n" left, the whole rest is the line and `text` becomes empty, which ends the
    // caller's loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    return line;
}

bool parseRequestLine(std::string_view line, ProxyRequest& request)
{
    const std::size_t methodEnd = line.find(' ');
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    // If there is no space, methodEnd + 1 wraps to 0 and the second search means nothing, so npos
    // is tested too. The last test refuses an empty target, as in "GET  HTTP/1.1" with two spaces.
    if (methodEnd == 0 || methodEnd == std::string_view::npos ||
        targetEnd == std::string_view::npos || targetEnd == methodEnd + 1)
        return false;
    // A target with a space in it fails here: "GET /a b HTTP/1.1" leaves "b HTTP/1.1" after the
    // second space.
    if (line.substr(targetEnd + 1).substr(0, 5) != "HTTP/") return false;
    request.requestLine = line;
    request.method = line.substr(0, methodEnd);
    request.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    return true;
}

bool parseField(std::string_view line, ProxyRequest& request)
{
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    // Refuses "Name : value" and also a folded continuation line, which starts with a blank.
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    request.headers.emplace_back(name, trimmed(line.substr(colon + 1)));
    return true;
}

ProxyTarget refused(int status) { return {status, {}}; }

// The loopback address `host` names; "localhost" is 127.0.0.1 here, other names are not looked up.
std::optional<asio::ip::address> loopbackAddress(std::string_view host)
{
    if (equalsIgnoringCase(host, "localhost")) return asio::ip::address_v4::loopback();
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), error);
    if (error || !address.is_loopback()) return std::nullopt;
    return address;
}

// "host", "host:port", "[v6]" or "[v6]:port"; `defaultPort` 0: the port is required.
ProxyTarget targetOf(std::string_view authority, unsigned defaultPort)
{
    std::string_view host = authority;
    std::string_view rest;  // ":port" or nothing
    if (authority.substr(0, 1) == "[") {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused(400);
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits host and port, so an IPv6 address needs its brackets: a bare "::1"
        // becomes host ":" with port 1 and is refused with 403.
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    unsigned number = defaultPort;
    if (!rest.empty()) {
        if (rest.front() != ':') return refused(400);
        rest.remove_prefix(1);
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        // The number must fill the rest: "80x" stops early, and a lone ":" or an overflowing
        // number sets the error.
        if (error != std::errc() || end != rest.data() + rest.size()) return refused(400);
    }
    // Checked before the cast to unsigned short below, where 65536 would turn into 0. A CONNECT
    // without a port still has its default 0 here and gets 400.
    if (host.empty() || number == 0 || number > 65535) return refused(400);
    const std::optional<asio::ip::address> address = loopbackAddress(host);
    if (!address) return refused(403);
    return {0, {*address, static_cast<unsigned short>(number)}};
}

}  // namespace

std::optional<ProxyRequest> parseProxyRequest(std::string_view head)
{
    ProxyRequest request;
    if (!parseRequestLine(takeLine(head), request)) return std::nullopt;
    // An empty line inside the head has no colon, so parseField refuses it.
    while (!head.empty())
        if (!parseField(takeLine(head), request)) return std::nullopt;
    return request;
}

bool carriesCredentials(const ProxyRequest& request, std::string_view credentials)
{
    const std::optional<std::string> value = request.header("Proxy-Authorization");
    if (!value) return false;
    const std::string_view text = trimmed(*value);
    const std::size_t space = text.find(' ');
    // The scheme matches in any case and may be followed by several blanks, while the credentials
    // must match exactly. "Basic" alone has no space left after trimming and never matches.
    return space != std::string_view::npos &&
           equalsIgnoringCase(text.substr(0, space), "Basic") &&
           trimmed(text.substr(space)) == credentials;
}

ProxyTarget connectTarget(std::string_view authority) { return targetOf(authority, 0); }

ProxyTarget forwardTarget(std::string_view url)
{
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme))
        return refused(400);
    url.remove_prefix(kScheme.size());
    return targetOf(url.substr(0, url.find_first_of("/?#")), 80);
}

}  // namespace qvtest
