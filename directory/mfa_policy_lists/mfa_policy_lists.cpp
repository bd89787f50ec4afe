#include "directory/mfa_policy_lists/mfa_policy_lists.h"

#include <algorithm>
#include <string_view>

#include "directory/domain/domain_join.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace nc {
namespace {

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return lowerCase(a) == lowerCase(b); });
}

// Trimmed and lower-cased (ASCII), as attribute types and values are kept.
std::string normalized(const std::string& text)
{
    std::string result = strings::trim(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerCase);
    return result;
}

}  // namespace

namespace user_groups_mfa_policy {

bool isValidGroupList(const std::vector<std::string>& groups)
{
    bool valid = true;
    for (const std::string& entry : groups) {
        // A group of the AzureAD domain is never usable; a group without a domain needs one the
        // computer is joined to.
        const bool usable = entry.find('\\') != std::string::npos
                                ? !startsWithIgnoringCase(entry, "AzureAD\\")
                                : domain::GetDomainJoinType() != domain::kAzure;
        if (usable) continue;
        logging::warn("AzureAD groups are not supported for group bypass: ", entry);
        valid = false;
    }
    return valid;
}

}  // namespace user_groups_mfa_policy

namespace user_ou_mfa_policy {
namespace {

// Characters a backslash may escape.
bool isEscapable(char c)
{
    switch (c) {
    case ',': case '\n': case '\r': case '#': case '+': case '/': case ';': case '<': case '=':
    case '>':
        return true;
    default:
        return false;
    }
}

// Characters an unquoted value may hold only escaped (the comma ends it instead).
bool isSpecial(char c) { return c == '"' || (c != ',' && isEscapable(c)); }

[[noreturn]] void formatError(const std::string& detail)
{
    throw UserOuMfaPolicyFormatException(detail);
}

// Checks the escape that begins with the backslash at `at`; returns the position of the escaped
// character.
std::size_t escapedCharacter(const std::string& text, std::size_t at)
{
    if (at + 1 >= text.size()) formatError("need scape character after '\\'");
    const char escaped = text[at + 1];
    if (!isEscapable(escaped)) formatError(std::string("invalid scape character: '\\") + escaped + "'");
    return at + 1;
}

struct Value {
    std::string text;  // as written, escapes included
    std::size_t end;   // the position after the closing quote, or of the comma (or the end)
};

// The value in double quotes that opens at `quote`.
Value quotedValue(const std::string& text, std::size_t quote)
{
    if (quote + 1 >= text.size()) formatError("expecting value after \"");
    for (std::size_t at = quote + 1; at < text.size(); ++at) {
        if (text[at] == '\\')
            at = escapedCharacter(text, at);
        else if (text[at] == '"')
            return {text.substr(quote + 1, at - quote - 1), at + 1};
    }
    formatError("expecting final \" on value");
}

// The value that starts at `start` and runs up to the next unescaped comma or the end.
Value unquotedValue(const std::string& text, std::size_t start)
{
    std::size_t at = start;
    for (; at < text.size() && text[at] != ','; ++at) {
        if (text[at] == '\\')
            at = escapedCharacter(text, at);
        else if (isSpecial(text[at]))
            formatError(std::string("invalid character: '") + text[at] + "'");
    }
    return {text.substr(start, at - start), at};
}

}  // namespace

UserOuMfaPolicyException::UserOuMfaPolicyException(std::int32_t code, const std::string& message)
    : Exception(code, message)
{
}

UserOuMfaPolicyFormatException::UserOuMfaPolicyFormatException(const std::string& detail)
    : Exception(err::QV_EINVAL, "invalid format", detail)
{
}

bool isValidAttributeType(const std::string& type)
{
    const std::string name = normalized(type);
    return name == "ou" || name == "dc";
}

void addComputerDomainComponents(RdnMap& map)
{
    const std::string dnsName = domain::GetComputerDomainDnsName();
    if (dnsName.empty())
        throw domain::DomainException(err::QV_EFAIL, "Unable to get Computer Domain Dns Name");
    std::vector<std::string>& components = map["dc"];
    for (const std::string& label : strings::split(dnsName, '.'))
        components.push_back(normalized(label));
}

RdnMap parseRDN(const std::string& text, bool strict)
{
    if (text.empty()) formatError("empty value");
    if (text.size() < 4) formatError("invalid value '" + text + "'");

    RdnMap map;
    bool seenOU = false, seenDC = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t equals = text.find('=', at);
        if (equals == std::string::npos) formatError("no attribute type and '=' found");
        if (equals == text.size() - 1) formatError("no attribute value found after '='");
        if (equals == at) formatError("no attribute type found before '='");

        const std::string type = text.substr(at, equals - at);
        if (strict && !isValidAttributeType(type))
            formatError("unexpected attribute type '" + type + "'");

        const Value value = text[equals + 1] == '"' ? quotedValue(text, equals + 1)
                                                    : unquotedValue(text, equals + 1);
        const std::string key = normalized(type);
        if (key == "ou") {
            if (seenDC) formatError("invalid attrubute type 'OU' order");
            seenOU = true;
        } else if (key == "dc") {
            seenDC = true;
        }
        map[key].push_back(normalized(value.text));

        // Past the character that ends the component: the comma, or whatever follows a closing
        // quote.
        at = value.end + 1;
    }

    if (seenDC && !seenOU) formatError("Not existing attrubutes of type 'OU'");
    if (!seenDC) {
        if (!domain::IsComputerDomainJoined())
            formatError("Computer is not joined to A.D. you must add the 'DC' attribute type");
        addComputerDomainComponents(map);
    }
    return map;
}

bool isValidOuList(const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        try {
            parseRDN(entry, true);
        } catch (...) {
            return false;
        }
    }
    return true;
}

}  // namespace user_ou_mfa_policy
}  // namespace nc
