// The directory's group names: one value of a user's "memberOf" as the directory hands it over,
// read into the group the MFA policy compares (nc::ad::memberOfGroup over
// nc::ad::parseDistinguishedName).
//
// Input: one byte that picks the value's form, then the value. An even byte: the DN's UTF-8 text as
// the directory sends it. An odd byte: UTF-16LE code units up to the first NUL, as the LDAP client
// hands a value to the group query, converted to UTF-8 the way that query converts it.
//
// Checked besides the sanitizers: a DN that parses parses again to the same attributes once every
// value is written back with each byte but letters and digits escaped as \XX; the group of a DN
// is the group of that rewritten DN; a group has a name, and neither name nor domain holds an
// upper-case ASCII letter; a text that is not a DN names no group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/ldap/distinguished_name.h"
#include "directory/ldap/member_of_group.h"
#include "runtime/text_conversion.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nc::ad::DnAttribute;

const std::string kServerName = "Corp.Example.COM";

bool isAlphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasUpperCaseAscii(const std::string& text)
{
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// The attributes as a DN again, every value byte but letters and digits written as \XX.
std::string rewritten(const std::vector<DnAttribute>& attributes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string dn;
    for (const DnAttribute& attribute : attributes) {
        if (!dn.empty()) dn += ',';
        dn += attribute.type;
        dn += '=';
        for (const char c : attribute.value) {
            const auto byte = static_cast<unsigned char>(c);
            if (isAlphanumeric(byte)) {
                dn += c;
            } else {
                dn += '\\';
                dn += hex[byte >> 4];
                dn += hex[byte & 0x0F];
            }
        }
    }
    return dn;
}

// The value as the group query reads it: UTF-16 code units up to the first NUL, in UTF-8.
std::string fromWideValue(const std::uint8_t* data, std::size_t size)
{
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return nc::wideToUtf8(units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool wide = (data[0] & 1) != 0;
    const std::string dn = wide ? fromWideValue(data + 1, size - 1)
                                : std::string(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::optional<std::vector<DnAttribute>> attributes = nc::ad::parseDistinguishedName(dn);
    const std::optional<nc::ad::DirectoryGroup> group = nc::ad::memberOfGroup(dn, kServerName);
    if (!attributes) {
        QV_FUZZ_CHECK(!group);
        return 0;
    }

    const std::string again = rewritten(*attributes);
    const std::optional<std::vector<DnAttribute>> reparsed = nc::ad::parseDistinguishedName(again);
    QV_FUZZ_CHECK(reparsed.has_value());
    QV_FUZZ_CHECK(*reparsed == *attributes);

    const std::optional<nc::ad::DirectoryGroup> regrouped = nc::ad::memberOfGroup(again, kServerName);
    QV_FUZZ_CHECK(group == regrouped);
    if (group) {
        QV_FUZZ_CHECK(!group->name.empty());
        QV_FUZZ_CHECK(!group->domain.empty());
        QV_FUZZ_CHECK(!hasUpperCaseAscii(group->name));
        QV_FUZZ_CHECK(!hasUpperCaseAscii(group->domain));
    }
    return 0;
}
