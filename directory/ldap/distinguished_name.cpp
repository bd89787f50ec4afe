#include "directory/ldap/distinguished_name.h"

#include "platform/kernel32.h"
#include "runtime/strings.h"

namespace nc::ad {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A descriptor ("cn", "msDS-x1") or a numeric OID ("2.5.4.3").
bool isAttributeType(std::string_view type)
{
    if (type.empty()) return false;
    if (isAsciiLetter(type.front())) {
        for (const char c : type)
            if (!isAsciiLetter(c) && !isDigit(c) && c != '-') return false;
        return true;
    }
    bool dotted = false;
    char previous = '.';
    for (const char c : type) {
        if (c == '.') {
            if (previous == '.') return false;
            dotted = true;
        } else if (!isDigit(c)) {
            return false;
        }
        previous = c;
    }
    return dotted && previous != '.';
}

// Characters that a backslash may escape as they are.
bool isEscapable(char c)
{
    switch (c) {
    case ',': case '+': case '"': case '\\': case '<': case '>': case ';': case '=': case '#':
    case ' ':
        return true;
    default:
        return false;
    }
}

// Characters that a value may hold only escaped; ',' and '+' end the value instead.
bool mustBeEscaped(char c) { return c == '"' || c == ';' || c == '<' || c == '>' || c == '\0'; }

bool isUtf8(const std::string& text)
{
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Reads the DN from left to right; each step leaves `at` on the next character to read.
class DnReader {
public:
    explicit DnReader(std::string_view dn) : dn_(dn) {}

    std::optional<std::vector<DnAttribute>> read()
    {
        std::vector<DnAttribute> attributes;
        skipBlanks();
        if (atEnd()) return attributes;
        while (true) {
            auto attribute = readAttribute();
            if (!attribute) return std::nullopt;
            attributes.push_back(std::move(*attribute));
            if (atEnd()) return attributes;
            // readAttribute stops only at the end or at "," or "+", which must be followed by
            // another attribute.
            ++at_;
        }
    }

private:
    bool atEnd() const { return at_ >= dn_.size(); }

    void skipBlanks()
    {
        while (!atEnd() && dn_[at_] == ' ') ++at_;
    }

    std::optional<DnAttribute> readAttribute()
    {
        skipBlanks();
        const std::size_t equals = dn_.find('=', at_);
        if (equals == std::string_view::npos) return std::nullopt;
        std::string_view type = dn_.substr(at_, equals - at_);
        while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
        if (!isAttributeType(type)) return std::nullopt;
        at_ = equals + 1;
        auto value = readValue();
        if (!value) return std::nullopt;
        return DnAttribute{std::string(type), std::move(*value)};
    }

    std::optional<std::string> readValue()
    {
        skipBlanks();
        if (!atEnd() && dn_[at_] == '#') return std::nullopt;
        std::string value;
        // The length without the unescaped blanks at its end, which belong to no value.
        std::size_t kept = 0;
        while (!atEnd() && dn_[at_] != ',' && dn_[at_] != '+') {
            const char c = dn_[at_];
            if (c == '\\') {
                if (!readEscape(value)) return std::nullopt;
                kept = value.size();
                continue;
            }
            if (mustBeEscaped(c)) return std::nullopt;
            value += c;
            ++at_;
            if (c != ' ') kept = value.size();
        }
        value.resize(kept);
        if (!isUtf8(value)) return std::nullopt;
        return value;
    }

    // The escape at the backslash under `at`, appended to `value`.
    bool readEscape(std::string& value)
    {
        if (at_ + 1 >= dn_.size()) return false;
        const char next = dn_[at_ + 1];
        if (isEscapable(next)) {
            value += next;
            at_ += 2;
            return true;
        }
        if (at_ + 2 >= dn_.size()) return false;
        const int high = strings::hexValue(next);
        const int low = strings::hexValue(dn_[at_ + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        value += static_cast<char>(high * 16 + low);
        at_ += 3;
        return true;
    }

    std::string_view dn_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<DnAttribute>> parseDistinguishedName(std::string_view dn)
{
    return DnReader(dn).read();
}

}  // namespace nc::ad
