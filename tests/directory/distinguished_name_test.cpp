// The attributes of a DN string with its escapes removed, and the group a memberOf DN names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "directory/ldap/distinguished_name.h"
#include "directory/ldap/member_of_group.h"

namespace {

using nc::ad::DirectoryGroup;
using nc::ad::DnAttribute;
using nc::ad::memberOfGroup;
using nc::ad::parseDistinguishedName;
using Attributes = std::vector<DnAttribute>;

std::string describe(const std::optional<Attributes>& attributes)
{
    if (!attributes) return "(not a DN)";
    std::string text;
    for (const auto& a : *attributes) text += "{" + a.type + "|" + a.value + "}";
    return text;
}

TEST(DistinguishedNameTest, ValuesComeOutWithTheirEscapesRemoved)
{
    const struct {
        const char* dn;
        Attributes attributes;
    } cases[] = {
        {"CN=a\\,b,DC=corp", {{"CN", "a,b"}, {"DC", "corp"}}},
        {"cn=a\\2cb", {{"cn", "a,b"}}},
        {"cn=a\\2Cb", {{"cn", "a,b"}}},
        {"cn=R&D \\+ Ops", {{"cn", "R&D + Ops"}}},
        {"cn=R&D \\2B Ops", {{"cn", "R&D + Ops"}}},
        {"cn=x\\=y", {{"cn", "x=y"}}},
        {"cn=x=y", {{"cn", "x=y"}}},  // "=" needs no escape inside a value
        {"cn=\\#hash", {{"cn", "#hash"}}},
        {"cn=\\23hash", {{"cn", "#hash"}}},
        {"cn=a#b", {{"cn", "a#b"}}},
        {"cn=\\ lead and trail\\ ", {{"cn", " lead and trail "}}},
        {"cn=\\20lead and trail\\20", {{"cn", " lead and trail "}}},
        {"cn=\\C3\\89quipe \\\"Nord\\\"", {{"cn", "\xC3\x89quipe \"Nord\""}}},
        {"cn=\\c3\\89quipe \\22Nord\\22", {{"cn", "\xC3\x89quipe \"Nord\""}}},
        {"cn=\xC3\x89quipe \\\"Nord\\\"", {{"cn", "\xC3\x89quipe \"Nord\""}}},
        {"cn=\\E2\\82\\AC \\F0\\9F\\94\\91", {{"cn", "\xE2\x82\xAC \xF0\x9F\x94\x91"}}},
        {"cn=\\\\\\<x\\>\\;", {{"cn", "\\<x>;"}}},
        {"cn=a\\0D\\0Ab", {{"cn", "a\r\nb"}}},
        // Unescaped blanks around types, values and separators belong to nothing.
        {"  cn = a b  ,  dc = x  ", {{"cn", "a b"}, {"dc", "x"}}},
        {"cn=a\\  ", {{"cn", "a "}}},
        {"CN=a+OU=b,DC=x", {{"CN", "a"}, {"OU", "b"}, {"DC", "x"}}},
        {"2.5.4.3=a,msDS-x1=b", {{"2.5.4.3", "a"}, {"msDS-x1", "b"}}},
        {"cn=,dc=x", {{"cn", ""}, {"dc", "x"}}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dn);
        EXPECT_EQ(describe(parseDistinguishedName(c.dn)), describe(c.attributes));
    }
}

TEST(DistinguishedNameTest, TextsThatAreNotADnGiveNothing)
{
    const char* cases[] = {
        "cn=a\\",                  // a lone backslash at the end
        "cn=a\\,dc=x\\",           //   also after a first component
        "cn=a\\2",                 // half a hexadecimal pair
        "cn=a\\2g,dc=x",           // a bad hexadecimal pair
        "cn=a\\zz",                // a backslash before a character that needs no escape
        "cn=a\\/b",
        "cn=a\\00b",               // a NUL byte
        "cn=\\C3,dc=x",            // bytes that are not UTF-8
        "cn=\\C3\\28",
        "cn=\\ED\\A0\\80",         //   (an encoded surrogate)
        "cn=\\C1\\81",             //   (an overlong form)
        "cn=\xFF",
        "cn=a\"b", "cn=a;b", "cn=a<b", "cn=a>b",  // unescaped specials
        "cn=a,dc=x;dc=y",
        "cn=a,", "cn=a+", "cn=a, ", ",cn=a",  // a separator without a component on both sides
        "=a", "cn", "c n=a", "1.=a", "1..2=a", "-cn=a", "cn!=a",  // no attribute type, or a bad one
        "cn=#04024869",            // an encoded (BER) value, not a text
    };
    for (const char* dn : cases) {
        SCOPED_TRACE(dn);
        EXPECT_EQ(describe(parseDistinguishedName(dn)), "(not a DN)");
    }
}

TEST(MemberOfGroupTest, TheFirstCnNamesTheGroupAndTheDcComponentsItsDomain)
{
    const struct {
        const char* dn;
        std::optional<DirectoryGroup> group;
    } cases[] = {
        {"CN=Domain Admins,CN=Users,DC=corp,DC=example,DC=com",
         DirectoryGroup{"corp.example.com", "domain admins"}},
        {"cn=Sales,ou=Groups,dc=EMEA,DC=Corp", DirectoryGroup{"emea.corp", "sales"}},
        {"cn=Lab Team,o=lab", DirectoryGroup{"corp.example.com", "lab team"}},  // the server's
        {"CN=a\\,b,CN=Users,DC=corp", DirectoryGroup{"corp", "a,b"}},
        {"CN=R&D \\2B Ops,DC=corp", DirectoryGroup{"corp", "r&d + ops"}},
        {"CN=\\ Lead And Trail\\ ,DC=corp", DirectoryGroup{"corp", " lead and trail "}},
        // Only ASCII letters are lower-cased.
        {"CN=\\C3\\89quipe \\\"Nord\\\",DC=corp", DirectoryGroup{"corp", "\xC3\x89quipe \"nord\""}},
        // A CN or DC without a value is passed over.
        {"CN=,CN=Real,DC=corp", DirectoryGroup{"corp", "real"}},
        {"cn=g,dc=,dc=corp", DirectoryGroup{"corp", "g"}},
        {"OU=Only,DC=corp", std::nullopt},
        {"DC=corp", std::nullopt},
        // Not DNs: passed over, whatever a later component holds.
        {"", std::nullopt},
        {"CN=a\\", std::nullopt},
        {"CN=ok,DC=c\\4x", std::nullopt},
        {"CN=a\\2g,DC=corp", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dn);
        const auto group = memberOfGroup(c.dn, "Corp.Example.COM");
        ASSERT_EQ(group.has_value(), c.group.has_value());
        if (group) {
            EXPECT_EQ(group->domain, c.group->domain);
            EXPECT_EQ(group->name, c.group->name);
        }
    }
}

}  // namespace
