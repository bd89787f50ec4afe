// The URL parser: the fields it takes from each form of URL, the texts it refuses, and its
// agreement with the regular expression that defines a URL.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "http/url.h"
#include "tests/support/expect_throws.h"

namespace {

// The eleven fields as one comparable record.
struct Fields {
    // The order matters: the tables below, fieldsOf and regexFields all fill this record by
    // position, and since every member is a string, a swapped pair would still compile.
    std::string full, scheme, authority, userinfo, user, password, host, port, path, query,
        fragment;
    // Compares all members, so text that strays into a field expected to be empty fails the test
    // as well.
    bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fields& f)
{
    // Used by the failure messages; the quotes make empty fields and spaces visible.
    return os << "{full '" << f.full << "' scheme '" << f.scheme << "' authority '" << f.authority
              << "' userinfo '" << f.userinfo << "' user '" << f.user << "' password '"
              << f.password << "' host '" << f.host << "' port '" << f.port << "' path '" << f.path
              << "' query '" << f.query << "' fragment '" << f.fragment << "'}";
}

Fields fieldsOf(const nc::Url& url)
{
    return {url.full, url.scheme,   url.authority, url.userinfo, url.user,    url.password,
            url.host, url.port,     url.path,      url.query,    url.fragment};
}

const std::string kInvalidUrlMessage =
    "Url: Url should be \"[scheme://][user[:password]@]host[:port][/path/to/resource]"
    "[?query_string][#fragment]\".\nThe following characters are not allowed: '\";| ";

struct ParseCase {
    std::string text;
    Fields expected;
};

TEST(UrlTest, TakesEachPartFromItsPlace)
{
    const std::vector<ParseCase> cases = {
        {"https://server/api/users?x=1#top",
         {"https://server/api/users?x=1#top", "https", "server", "", "", "", "server", "",
          "/api/users", "x=1", "top"}},
        {"  https://server/api/users?x=1#top  ",
         {"https://server/api/users?x=1#top", "https", "server", "", "", "", "server", "",
          "/api/users", "x=1", "top"}},
        {"http://u:p@h:8080/p",
         {"http://u:p@h:8080/p", "http", "u:p@h:8080", "u:p", "u", "p", "h", "8080", "/p", "", ""}},
        {"http://u@h", {"http://u@h", "http", "u@h", "u", "u", "", "h", "", "", "", ""}},
        {"proxy:3128", {"proxy:3128", "", "proxy:3128", "", "", "", "proxy", "3128", "", "", ""}},
        {"h:", {"h:", "", "h:", "", "", "", "h", "", "", "", ""}},
        // Only a lower-case "http" or "https" is a scheme; anything else is read as host and path.
        {"HTTPS://host/x", {"HTTPS://host/x", "", "HTTPS:", "", "", "", "HTTPS", "", "//host/x", "", ""}},
        {"ftp://host", {"ftp://host", "", "ftp:", "", "", "", "ftp", "", "//host", "", ""}},
        {"https://host:abc",
         {"https://host:abc", "", "https:", "", "", "", "https", "", "//host:abc", "", ""}},
        {"http://user:pa:ss@h",
         {"http://user:pa:ss@h", "", "http:", "", "", "", "http", "", "//user:pa:ss@h", "", ""}},
        {"h/p'x", {"h/p'x", "", "h", "", "", "", "h", "", "/p'x", "", ""}},
        {"h?q", {"h?q", "", "h", "", "", "", "h", "", "", "q", ""}},
        {"h?q'", {"h?q'", "", "h", "", "", "", "h", "", "", "q'", ""}},
        {"h#", {"h#", "", "h", "", "", "", "h", "", "", "", ""}},
        {"h#a#b?/c", {"h#a#b?/c", "", "h", "", "", "", "h", "", "", "", "a#b?/c"}},
        {"h\tx", {"h\tx", "", "h\tx", "", "", "", "h\tx", "", "", "", ""}},
        {"h/%41.b/../c", {"h/%41.b/../c", "", "h", "", "", "", "h", "", "/%41.b/../c", "", ""}},
        // The text ends at its first NUL character.
        {std::string("h/a\0 b", 6), {"h/a", "", "h", "", "", "", "h", "", "/a", "", ""}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fieldsOf(nc::Url(c.text)), c.expected);
    }
}

TEST(UrlTest, RefusesWhatIsNoUrl)
{
    // A single quote is allowed in a path or query but not in a host or fragment, so "h'x" and
    // "h#a'b" are refused here while "h/p'x" parses above. The last text starts with a NUL and
    // therefore counts as empty.
    for (const std::string& text : std::vector<std::string>{"", "   ", "h'x", "h#a'b", "h/a b", "h x", "/path", "@h", ":80", "?q", "h:80x",
          "h\"", "h;", "h|x", "h/a;b", "h?a|b", "u:@h/x y", std::string("\0h", 2)}) {
        SCOPED_TRACE(text);
        qvtest::expectThrows<nc::InvalidUrl>([&] { nc::Url url(text); }, kInvalidUrlMessage, 1325);
    }
}

TEST(UrlTest, TheInvalidUrlDetailIsOneFixedText)
{
    const nc::InvalidUrl error;
    const std::string message = error.what();
    ASSERT_EQ(message.rfind("Url: ", 0), 0u);
    // "Url: " is five characters long, so the detail begins at index 5.
    const std::string detail = message.substr(5);
    EXPECT_EQ(detail.size(), 150u);
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 1);
    EXPECT_EQ(detail.back(), ' ');
    EXPECT_EQ(error.getCode(), 1325);
}

TEST(UrlTest, ParsesLongTextsWithoutRunningOutOfStack)
{
    const std::string path(300'000, 'a');
    const nc::Url url("  https://u:p@server:443/" + path + "?" + path + "#" + path + "  ");
    EXPECT_EQ(url.host, "server");
    // One more than the generated text, for the leading slash that belongs to the path.
    EXPECT_EQ(url.path.size(), path.size() + 1);
    EXPECT_EQ(url.query, path);
    EXPECT_EQ(url.fragment, path);

    EXPECT_EQ(nc::Url(std::string(300'000, 'h')).host.size(), 300'000u);
    // The only forbidden character comes last, so refusing must also work at full length.
    EXPECT_THROW(nc::Url(std::string(300'000, 'h') + "'"), nc::InvalidUrl);
}

// The defining expression, matched by the standard library (only on short texts: it recurses
// once per character).
std::optional<Fields> regexFields(const std::string& text)
{
    static const std::regex pattern(
        R"(^ *(((https?)://)?(((([^@:/?# '";|]+)(:([^@:/?# '";|]+))?)@)?([^@:/?# '";|]+)(:([0-9]*))?)(/[^?# ";|]*)?(\?([^# ";|]*))?(#([^ '";|]*))?) *$)");
    // Matching from c_str() ends the text at its first NUL, as the parser does.
    std::cmatch m;
    if (!std::regex_match(text.c_str(), m, pattern)) return std::nullopt;
    // The groups left out (2, 5, 8, 11, 14, 16) include the delimiters, such as "u:p@" or ":8080".
    // A group that took no part converts to an empty string, which is how absent fields are
    // expected.
    return Fields{m[1], m[3], m[4], m[6], m[7], m[9], m[10], m[12], m[13], m[15], m[17]};
}

TEST(UrlTest, AgreesWithTheDefiningExpression)
{
    // Whole and broken schemes, delimiters and forbidden characters, so that random joins often
    // land near the border between valid and invalid.
    const std::vector<std::string> pieces = {"http://", "https://", "http:/", "https", "HTTP://",
                                             "u", "pw", "h", "8", ":", "@", "/", "?", "#", "'",
                                             "\"", ";", "|", " ", "\t", ".", "="};
    const nc::logging::ScopedLevel quiet(nc::logging::OFF, true);  // thousands of refusals
    // The fixed seed repeats the same texts on each run, so a disagreement can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 9);
    for (int i = 0; i < 40'000; ++i) {
        std::string text;
        // At most nine pieces, which keeps the texts short enough for the recursive matcher; zero
        // pieces test the empty text.
        for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
        SCOPED_TRACE("'" + text + "'");
        const std::optional<Fields> expected = regexFields(text);
        // Checks both directions: a parsed text must match with equal fields, and a refused one
        // must not match. The first disagreement ends the test.
        try {
            const Fields parsed = fieldsOf(nc::Url(text));
            ASSERT_TRUE(expected.has_value()) << "parsed as " << parsed;
            ASSERT_EQ(parsed, *expected);
        } catch (const nc::InvalidUrl&) {
            ASSERT_FALSE(expected.has_value()) << "refused, but matches as " << *expected;
        }
    }
}

}  // namespace
