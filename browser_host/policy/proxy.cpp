#include "browser_host/policy/proxy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "browser_host/policy/punycode.h"

namespace qvcef::policy {
namespace {

// ASCII only, whatever the process's locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

bool allOf(std::string_view text, bool (*test)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Four decimal parts of 0 to 255, without leading zeros (which some readers take for octal).
bool isDottedQuad(std::string_view text)
{
    const auto parts = split(text, '.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
        return allOf(part, isDigit) && part.size() <= 3 && (part.size() == 1 || part.front() != '0') &&
            std::stoi(std::string(part)) <= 255;
    });
}

// An IPv6 address in text form: eight groups of one to four hex digits, or fewer around one
// "::", the last two groups possibly written as a dotted quad. No zone.
bool isIpv6(std::string_view text)
{
    const auto gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
    std::vector<std::string_view> groups;
    const auto addGroups = [&](std::string_view side) {
        if (side.empty()) return true;
        for (const std::string_view group : split(side, ':')) {
            if (group.empty()) return false;
            groups.push_back(group);
        }
        return true;
    };
    if (gap == std::string_view::npos ? !addGroups(text)
                                      : !addGroups(text.substr(0, gap)) || !addGroups(text.substr(gap + 2))) {
        return false;
    }
    std::size_t count = groups.size();
    if (!groups.empty() && !text.ends_with("::") && isDottedQuad(groups.back())) {
        ++count;  // the quad stands for two groups
        groups.pop_back();
    }
    if (!std::all_of(groups.begin(), groups.end(),
            [](std::string_view group) { return group.size() <= 4 && allOf(group, isHexDigit); })) {
        return false;
    }
    return gap == std::string_view::npos ? count == 8 : count <= 7;
}

bool isLabelCharacter(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_'; }

// A label starting "xn--" (in any case) holds a Unicode label in Punycode. Like the URL standard,
// the engine refuses one that is no Punycode, and one that stands for an empty or all-ASCII label
// (which has its plain form only). Whether the decoded characters may stand in a host name at all
// (the IDNA table of code points, their normal form, the rules for right-to-left text and
// joiners) is the engine's to check; the start stops on its refusal too.
bool isUsableLabel(std::string_view label)
{
    if (!allOf(label, isLabelCharacter)) return false;
    const std::string lowered = lower(label);
    if (!lowered.starts_with("xn--")) return true;
    const auto decoded = decodePunycode(std::string_view(lowered).substr(4));
    return decoded && std::any_of(decoded->begin(), decoded->end(), [](char32_t c) { return c >= 0x80; });
}

// A name of letters, digits, '-' and '_' in non-empty labels, or a dotted quad. A name whose last
// label reads as a number is an IPv4 address to the engine, so it must be a whole dotted quad.
bool isHostName(std::string_view text)
{
    const auto labels = split(text, '.');
    if (!std::all_of(labels.begin(), labels.end(), isUsableLabel)) return false;
    const std::string last = lower(labels.back());
    const bool numeric = allOf(last, isDigit) || last.starts_with("0x");
    return !numeric || isDottedQuad(text);
}

// The port's digits as a number of 1 to 65535.
std::optional<int> portNumber(std::string_view digits)
{
    if (!allOf(digits, isDigit)) return std::nullopt;
    long value = 0;
    for (const char digit : digits) {
        value = value * 10 + (digit - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<int>(value);
}

int defaultPort(const std::string& scheme)
{
    if (scheme == "https") return 443;
    if (scheme == "socks4" || scheme == "socks5") return 1080;
    return 80;
}

}  // namespace

ProxyChoice proxyChoice(std::string_view text)
{
    if (text.empty()) return {};
    const ProxyChoice unusable{ProxyChoice::Unusable, {}};
    // Chromium's per-scheme lists and anything with blanks or controls are not one proxy.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) {
            return c == '=' || c == ';' || c == ',' || c <= ' ' || c == 0x7F;
        })) {
        return unusable;
    }
    std::string scheme = "http";
    std::string_view rest = text;
    if (const auto separator = text.find("://"); separator != std::string_view::npos) {
        scheme = lower(text.substr(0, separator));
        rest = text.substr(separator + 3);
    }
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") {
        return unusable;
    }
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // Nothing may follow the port but one closing slash.
    if (authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/") return unusable;
    // The proxy's user and password are never passed on.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !isIpv6(authority.substr(1, close - 1))) return unusable;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return unusable;
            port = after.substr(1);
        }
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!isHostName(host)) return unusable;
    }
    int number = defaultPort(scheme);
    if (port) {
        const auto parsed = portNumber(*port);
        if (!parsed) return unusable;
        number = *parsed;
    }
    return {ProxyChoice::Use, scheme + "://" + lower(host) + ":" + std::to_string(number)};
}

}  // namespace qvcef::policy
