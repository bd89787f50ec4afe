// Proxy selection: the proxy checkers, which validate the proxy URL and tell per target whether
// to use it, the bypass list and its host patterns, and the system's proxy settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace nc {

// Holds the proxy, and uses it for no target.
class ProxyChecker {
public:
    // Accepts no proxy, or a proxy of the form [http[s]://][user[:password]@]host[:port][/];
    // throws nc::InvalidArgument (code 1024) for any other.
    explicit ProxyChecker(std::optional<Url> proxy);
    virtual ~ProxyChecker();

    virtual std::optional<Url> proxy() const;
    // The proxy to reach `target` through; none.
    virtual std::optional<Url> proxyFor(const Url& target) const;

protected:
    std::optional<Url> proxy_;
};

// Uses the proxy for every target whose host matches none of the bypass patterns, as browsers do.
class BrowserLikeProxyChecker : public ProxyChecker {
public:
    // `bypassPatterns` are in lower case (as splitBypassList gives them).
    BrowserLikeProxyChecker(std::optional<Url> proxy, std::vector<std::string> bypassPatterns);
    ~BrowserLikeProxyChecker() override;

    std::optional<Url> proxyFor(const Url& target) const override;

private:
    std::vector<std::string> bypassPatterns_;
};

}  // namespace nc

namespace nc::http {

// The patterns of a bypass text, in lower case: the pieces between semicolons, with the white
// space around each semicolon dropped. Empty pieces stay, except one after the last semicolon;
// a text without a semicolon is one pattern (also when empty).
std::vector<std::string> splitBypassList(const std::string& text);

// Whether `host` goes direct under the lower-case `pattern`: "*.suffix" matches hosts that end in
// ".suffix"; "prefix.*", "prefix.*.*" and "prefix.*.*.*" match hosts that start with "prefix.";
// any other pattern only a host equal to it. Hosts compare without regard to ASCII letter case.
bool matchesBypassPattern(std::string host, const std::string& pattern);

// The system's proxy: the machine's WinHTTP default proxy, else the current user's Internet
// Explorer proxy. True when one was found. Without the WinHTTP library the two texts are left as
// they are and the result is false; otherwise they are emptied first and get what was found.
bool getSystemProxy(std::string& proxy, std::string& bypass);

// The proxy server and bypass list a client is made with.
struct ProxySettings {
    std::string server;
    std::string bypass;
};

// The configured `server` and `bypass`, or the system's proxy (getSystemProxy) when no server is
// configured. The lookup and the settings it ends with are logged at `logLevel`.
ProxySettings configuredOrSystemProxy(std::string server, std::string bypass, int logLevel);

// `text` for a log line or a message: the password of every "user:password@" in it replaced by
// "***" ("http://user:***@host:port"). The user information of a URL, or of each entry of a
// proxy list, is everything from its start (after "scheme://") to the last "@" before its host;
// the user name ends at its first ':', and all after that is the password, whatever characters it
// holds. A user name without a password, or with an empty one, is shown as it is.
std::string hidePasswords(std::string_view text);

}  // namespace nc::http
