/*
 * Reads an address the way a URL parser would and reduces it to a kind and, for http and https, a
 * scheme, host and port. engineView strips ignorable characters, checks the scheme, cuts out the
 * authority and its port, then hands the host text to hostOf. That decodes and lowers it and ends
 * in an IPv6, IPv4 or domain host, or in none with a kind saying why. rootAddress goes the other
 * way, from an origin back to text. The functions share no state, and the string views passed
 * between them point into strings that the calling function holds.
 */
#include "tests/fuzz/browser_switches/engine_origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qvfuzz {
namespace {

using Kind = EngineView::Kind;

bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Changes only A to Z, whatever the locale, so bytes of other alphabets pass through untouched.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string loweredText(std::string_view text)
{
    std::string result(text);
    for (char& c : result) c = lowered(c);
    return result;
}

// Gives 0 to 15, or -1 for any other character. ipv4Number also uses it for octal and decimal,
// turning down digits at or above the radix itself.
int hexDigit(unsigned char c)
{
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The address as the parser reads it: without the C0 controls and blanks at either end, and
// without any tab or line break inside.
std::string withoutIgnoredCharacters(std::string_view address)
{
    std::size_t first = 0;
    std::size_t last = address.size();
    while (first < last && static_cast<unsigned char>(address[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(address[last - 1]) <= 0x20) --last;
    std::string result;
    for (std::size_t i = first; i < last; ++i)
        if (address[i] != '\t' && address[i] != '\n' && address[i] != '\r') result += address[i];
    return result;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits after it
// is kept as it is, and hostOf then refuses the host because "%" is a forbidden character.
std::string percentDecoded(std::string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigit(static_cast<unsigned char>(text[i + 1]));
            const int low = hexDigit(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                result += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

bool isForbiddenDomainCharacter(unsigned char c)
{
    // strchr also matches the terminating NUL of its list, but a zero byte has already been caught
    // by the first comparison.
    return c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// Splits at every dot and keeps empty labels: "a..b." gives "a", "", "b", "". The result holds at
// least one label even for an empty host, so callers may use back() without a check. The labels
// are views into the host's text and must not outlive it.
std::vector<std::string_view> labelsOf(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                          : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// A part of an IPv4 address: decimal, octal with a leading 0, hexadecimal after 0x; values
// beyond 32 bits are held at 2^32 (too large for any address either way).
std::optional<std::uint64_t> ipv4Number(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        // "0x" alone leaves no digits and so reads as 0.
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        // A single "0" is too short for this branch and is read as decimal. "010" is 8, while "08"
        // is no number because 8 is not below the radix.
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hexDigit(static_cast<unsigned char>(c));
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Holding the value at 2^32 after each digit keeps the next multiplication, by 16 at most,
        // far from overflowing 64 bits, however long the text is.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
    }
    return value;
}

// Whether the host is to be read as an IPv4 address: its last label (a trailing dot aside) is a
// number.
bool endsInANumber(std::string_view host)
{
    std::vector<std::string_view> labels = labelsOf(host);
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    bool digits = !last.empty();
    for (const char c : last) digits = digits && isAsciiDigit(static_cast<unsigned char>(c));
    // Plain digits count even where ipv4Number refuses them. So "a.09" is sent to ipv4Host and
    // refused there, rather than passing as a domain.
    return digits || ipv4Number(last).has_value();
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "127.1" has the
// parts 127 and 1, and 1 + (127 << 24) gives 127.0.0.1.
std::optional<EngineHost> ipv4Host(std::string_view host)
{
    std::vector<std::string_view> labels = labelsOf(host);
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    if (labels.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view label : labels) {
        const auto number = ipv4Number(label);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part must fit the remaining bytes: below 2^8 with four parts, 2^24 with two, 2^32
    // with one. A part held at 2^32 therefore fails in every case.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    EngineHost result;
    result.kind = EngineHost::Kind::Ipv4;
    // Only the first four bytes are set, highest first. The other twelve stay zero, which matters
    // because hosts are compared over the whole array.
    for (int i = 0; i < 4; ++i) result.address[i] = static_cast<std::uint8_t>(address >> (8 * (3 - i)));
    return result;
}

// The host, or none with the kind the address then has.
std::optional<EngineHost> hostOf(std::string_view text, Kind& failure)
{
    failure = Kind::Other;
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        const std::string inside(text.substr(1, text.size() - 2));
        EngineHost host;
        host.kind = EngineHost::Kind::Ipv6;
        // Where this reading and the engine's might differ on what an IPv6 address is, no verdict.
        if (inet_pton(AF_INET6, inside.c_str(), host.address.data()) != 1) {
            failure = Kind::Unknown;
            return std::nullopt;
        }
        return host;
    }
    // Decoding comes before the other tests, so that an escaped character is judged like a plain
    // one: "%3127.0.0.1" is read as 127.0.0.1.
    const std::string decoded = percentDecoded(text);
    for (const char c : decoded) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            failure = Kind::Unknown;  // international names go through IDNA
            return std::nullopt;
        }
    }
    // Lowering first lets the "xn--" test below catch "XN--" too, and makes hosts that differ only
    // in ASCII case compare equal.
    const std::string domain = loweredText(decoded);
    for (const std::string_view label : labelsOf(domain)) {
        if (label.substr(0, 4) == "xn--") {
            failure = Kind::Unknown;
            return std::nullopt;
        }
    }
    if (domain.empty()) return std::nullopt;
    for (const char c : domain)
        if (isForbiddenDomainCharacter(static_cast<unsigned char>(c))) return std::nullopt;
    if (endsInANumber(domain)) return ipv4Host(domain);
    EngineHost host;
    host.domain = domain;
    return host;
}

bool isEmptyDocument(std::string_view rest)
{
    // The comparison is exact and case-sensitive, so "blank#x" matches but "Blank" and "blank/" do
    // not.
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    return path == "blank" || path == "srcdoc";
}

}  // namespace

// Every early return of {} yields Kind::Other, the default. The origin carries meaning only when
// the kind is Web, since a refused host still leaves the scheme and port filled in.
EngineView engineView(std::string_view address)
{
    const std::string text = withoutIgnoredCharacters(address);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !isAsciiAlpha(static_cast<unsigned char>(text[0])))
        return {};
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    const std::string scheme = loweredText(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (scheme == "about") {
        EngineView view;
        view.kind = isEmptyDocument(rest) ? Kind::EmptyDocument : Kind::Other;
        return view;
    }
    if (scheme != "http" && scheme != "https") return {};

    // Any run of slashes and backslashes leads to the authority, which ends at the next one or at
    // a query or fragment; the host follows the last "@".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return {};
    }
    // The port starts at the first colon outside brackets.
    std::size_t portColon = std::string_view::npos;
    // The colons of "[::1]:8080" are skipped up to the "]", so the port begins at the last one.
    // With an unclosed bracket no port is found, and hostOf refuses the text.
    bool insideBrackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') insideBrackets = true;
        if (authority[i] == ']') insideBrackets = false;
        if (authority[i] == ':' && !insideBrackets) {
            portColon = i;
            break;
        }
    }
    const std::string_view hostText = authority.substr(0, portColon);
    EngineView view;
    view.origin.https = scheme == "https";
    view.origin.port = view.origin.https ? 443 : 80;
    if (portColon != std::string_view::npos) {
        const std::string_view port = authority.substr(portColon + 1);
        std::uint64_t value = 0;
        for (const char c : port) {
            if (!isAsciiDigit(static_cast<unsigned char>(c))) return {};
            // The cap lies above 65535, so a port too large stays too large however many digits
            // follow, without overflow. Leading zeros do no harm: "0080" is 80.
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 70000);
        }
        if (value > 65535) return {};
        if (!port.empty()) view.origin.port = static_cast<int>(value);
    }
    Kind failure = Kind::Other;
    const std::optional<EngineHost> host = hostOf(hostText, failure);
    if (!host) {
        view.kind = failure;
        return view;
    }
    view.kind = Kind::Web;
    view.origin.host = *host;
    return view;
}

// Expects the origin of a Web view. The port is written only when it differs from the scheme's
// default, so https on 443 ends in "/" right after the host.
std::string rootAddress(const EngineOrigin& origin)
{
    std::string address = origin.https ? "https://" : "http://";
    switch (origin.host.kind) {
    case EngineHost::Kind::Domain:
        address += origin.host.domain;
        break;
    case EngineHost::Kind::Ipv4:
        for (int i = 0; i < 4; ++i) {
            if (i > 0) address += '.';
            address += std::to_string(origin.host.address[i]);
        }
        break;
    case EngineHost::Kind::Ipv6: {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, origin.host.address.data(), text, sizeof text);
        address += '[';
        address += text;
        address += ']';
        break;
    }
    }
    if (origin.port != (origin.https ? 443 : 80)) address += ':' + std::to_string(origin.port);
    return address + "/";
}

}  // namespace qvfuzz
