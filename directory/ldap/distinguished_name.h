// The attributes of a distinguished name in its string form (RFC 4514), as a directory hands DNs
// out, for instance the group DNs of a user's "memberOf": "CN=a\,b,DC=corp,DC=example,DC=com".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nc::ad {

// One attribute of a DN: its type as written ("CN", "dc", "2.5.4.3") and its value with the DN
// escapes removed, as UTF-8.
struct DnAttribute {
    std::string type;
    std::string value;

    bool operator==(const DnAttribute&) const = default;
};

// The attributes of the UTF-8 text `dn`, from the first RDN to the last; those of a multi-valued
// RDN ("CN=a+OU=b") follow one another in the order written. An empty text gives no attribute.
//
// A backslash escapes one of , + " \ < > ; = # or a blank, or stands before two hexadecimal
// digits that give one byte (several such bytes may form one multi-byte UTF-8 character). Blanks
// around a type, around "=" and around the separators are not part of anything; escaped blanks
// are kept. Nothing is returned when the text is not such a DN: a lone backslash at the end, a
// backslash before anything else, an unescaped " ; < or >, an empty or malformed type, a
// separator with nothing after it, a value that escapes a NUL byte or is not UTF-8, or a value in
// the "#" hexadecimal form (an encoded value, not a text).
std::optional<std::vector<DnAttribute>> parseDistinguishedName(std::string_view dn);

}  // namespace nc::ad
