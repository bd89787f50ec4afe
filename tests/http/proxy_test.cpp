// Proxy selection: bypass lists and their patterns, the proxy checkers and the hiding of proxy
// passwords.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using Patterns = std::vector<std::string>;

TEST(BypassListTest, SplitsAtSemicolonsAndTheWhiteSpaceAroundThem)
{
    const std::vector<std::pair<std::string, Patterns>> cases = {
        {"localhost; *.corp.example ;10.*.*.*", {"localhost", "*.corp.example", "10.*.*.*"}},
        {"a;;b;", {"a", "", "b"}},
        {"", {""}},
        {";", {""}},
        {" a ; b ", {" a", "b "}},
        {"a ;\t\r\n; b", {"a", "", "b"}},
        {"a; ;b", {"a", "", "b"}},  // the first separator takes the blank
        {"Intranet;<LOCAL>;*.Corp.Example", {"intranet", "<local>", "*.corp.example"}},
        {"ÄB;c", {"Äb", "c"}},  // only ASCII letters are lowered
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(nc::http::splitBypassList(text), expected);
    }
}

TEST(BypassListTest, AgreesWithSplittingByTheSeparatorExpression)
{
    const std::regex separator(R"(\s*;\s*)");
    for (const std::string text : {"a;b", " ;a", "a; ", ";;", " ; ; ", "a\v;\fb", "a ;  ;b c; d"}) {
        SCOPED_TRACE("'" + text + "'");
        Patterns expected(std::sregex_token_iterator(text.begin(), text.end(), separator, -1),
                          std::sregex_token_iterator());
        EXPECT_EQ(nc::http::splitBypassList(text), expected);
    }
}

TEST(BypassListTest, SplitsLongTextsWithoutRunningOutOfStack)
{
    const std::string blanks(500'000, ' ');
    EXPECT_EQ(nc::http::splitBypassList("a" + blanks + ";" + blanks + "b"), (Patterns{"a", "b"}));
}

struct PatternCase {
    std::string pattern;
    std::vector<std::string> matching;
    std::vector<std::string> notMatching;
};

TEST(BypassPatternTest, EachFormOfPatternMatchesItsHosts)
{
    const std::vector<PatternCase> cases = {
        {"*.corp.example", {"app.corp.example", "A.B.Corp.Example"}, {"corp.example", "xcorp.example"}},
        {"10.*.*.*", {"10.1.2.3", "10.x", "10."}, {"100.1.2.3", "10"}},
        {"192.168.*.*", {"192.168.0.5"}, {"192.16.8.1", "192.1680.1.1"}},
        {"192.168.1.*", {"192.168.1.20"}, {"192.168.10.1", "192.168.1"}},
        {"intranet", {"intranet", "INTRANET"}, {"intranet.corp", "xintranet"}},
        {"*", {"*"}, {"host", ""}},
        {"", {""}, {"host"}},
        {"<local>", {"<local>", "<LOCAL>"}, {"host"}},
        {".*", {".x"}, {"x"}},
        {".*.*.*", {".x"}, {"x"}},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "'");
        for (const std::string& host : c.matching)
            EXPECT_TRUE(nc::http::matchesBypassPattern(host, c.pattern)) << host;
        for (const std::string& host : c.notMatching)
            EXPECT_FALSE(nc::http::matchesBypassPattern(host, c.pattern)) << host;
    }
}

std::string proxyMessage(const std::string& shown)
{
    return "ProxyChecker: Proxy URL( " + shown +
           ") should be \"[http://][user[:password]@]host[:port]\"";
}

TEST(ProxyCheckerTest, AcceptsOnlyAProxyWithoutPathQueryOrFragment)
{
    for (const std::string text : {"http://proxy:8080/", "https://proxy:8080", "proxy", "proxy:",
                                   "u:p@proxy:3128"}) {
        SCOPED_TRACE(text);
        const nc::ProxyChecker checker(nc::Url{text});
        ASSERT_TRUE(checker.proxy().has_value());
        EXPECT_EQ(checker.proxy()->full, text);
        EXPECT_FALSE(checker.proxyFor(nc::Url("server")).has_value());
    }
    EXPECT_FALSE(nc::ProxyChecker(std::nullopt).proxy().has_value());

    for (const std::string text : {"http://proxy:8080/path", "proxy:8080?q", "proxy:8080#f",
                                   "proxy//", "proxy:8080/a/"}) {
        SCOPED_TRACE(text);
        qvtest::expectThrows<nc::InvalidArgument>([&] { nc::ProxyChecker checker(nc::Url{text}); },
                                                  proxyMessage(text), 1024);
    }
}

TEST(ProxyCheckerTest, TheMessageOfARefusedProxyHidesItsPassword)
{
    qvtest::StderrCapture log;
    const int previous = nc::logging::exchangeLevel(nc::logging::DEBUG);
    const std::string oldPath = nc::logging::setLogFilePath("");
    qvtest::expectThrows<nc::InvalidArgument>(
        [] { nc::ProxyChecker checker(nc::Url("http://user:s3cr=t@proxy:8080/path")); },
        proxyMessage("http://user:***@proxy:8080/path"), 1024);
    nc::logging::setLogFilePath(oldPath);
    nc::logging::exchangeLevel(previous);
    EXPECT_NE(log.text().find("user:***@proxy:8080/path"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("s3cr=t"), std::string::npos) << log.text();
}

TEST(ProxyCheckerTest, ABrowserLikeCheckerGoesDirectForBypassedHosts)
{
    const nc::BrowserLikeProxyChecker checker(
        nc::Url("proxy:3128"), nc::http::splitBypassList("localhost; *.corp.example ;10.*.*.*"));
    for (const std::string direct : {"http://10.0.0.1/x", "https://server.corp.example",
                                     "LOCALHOST:8080"})
        EXPECT_FALSE(checker.proxyFor(nc::Url(direct)).has_value()) << direct;
    const std::optional<nc::Url> proxy = checker.proxyFor(nc::Url("https://other.example/a"));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->full, "proxy:3128");

    // An empty pattern or blanks kept around the list match none of these hosts.
    for (const std::string bypass : {"", " a ; b "}) {
        const nc::BrowserLikeProxyChecker spaced(nc::Url("proxy:3128"),
                                                 nc::http::splitBypassList(bypass));
        for (const std::string host : {"a", "b", "server"})
            EXPECT_TRUE(spaced.proxyFor(nc::Url(host)).has_value()) << bypass << " " << host;
    }

    const nc::BrowserLikeProxyChecker withoutProxy(std::nullopt, {"other.example"});
    EXPECT_FALSE(withoutProxy.proxyFor(nc::Url("https://server")).has_value());
}

TEST(HidePasswordsTest, ShowsUserHostAndPortButNoPassword)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@proxy:8080", "http://user:***@proxy:8080"},
        {"user:secret@proxy:8080/", "user:***@proxy:8080/"},
        {"http://user@proxy:8080", "http://user@proxy:8080"},
        {"http://user:@proxy:8080", "http://user:@proxy:8080"},
        {"http://proxy:8080", "http://proxy:8080"},
        {"http://user:pa:ss@h", "http://user:***@h"},
        {"http://user:p=w@h", "http://user:***@h"},
        {"http=u:p1@h:80;https=v:p2@h:443", "http=u:***@h:80;https=v:***@h:443"},
        {"u:p@h/a@b", "u:***@h/a@b"},
        {"", ""},
        {"@@:@", "@@:@"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(nc::http::hidePasswords(text), shown) << text;
}

// Everything from the scheme's "//" (or the start) to the last "@" before the host is the user
// information, so no character of a password can leave part of it in the text.
TEST(HidePasswordsTest, APasswordIsHiddenWhateverCharactersItHolds)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://bob:se/cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se#cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se;cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se?cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se'cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se\"cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:se|cret@proxy:3128", "http://bob:***@proxy:3128"},
        {"http://bob:p@ss@proxy:3128/", "http://bob:***@proxy:3128/"},
        {"bob:p@ss@host", "bob:***@host"},
        {"bob:/;# ?'@x@@proxy:3128", "bob:***@proxy:3128"},
        {"https://bob:a//b@proxy", "https://bob:***@proxy"},
        {"bob:a://b@proxy", "bob:***@proxy"},
        {"bob:@@proxy", "bob:***@proxy"},
        // A user name alone, or with an empty password, shows as it is.
        {"http://bob@proxy:3128", "http://bob@proxy:3128"},
        {"bob@x@proxy", "bob@x@proxy"},
        // After the host, a path may hold "@", and a list goes on with its next entry.
        {"http://bob:pw@idp:443/users/a:b@c", "http://bob:***@idp:443/users/a:b@c"},
        {"http=u:p;1@h:80 https=v:p@2@h:443", "http=u:***@h:80 https=v:***@h:443"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(nc::http::hidePasswords(text), shown) << text;
}

}  // namespace
