// Which navigations the window follows: only those that stay on the start page's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvcef::policy {

// Scheme and host in lower case, the port with the scheme's default filled in.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

// The origin of an http or https address; none for any other scheme or a malformed address.
std::optional<Origin> webOrigin(std::string_view url);

// The page the window opens: the address when it is http or https, else "about:blank" (refused).
struct StartPage {
    std::string url;
    bool refused = false;
};
StartPage startPage(std::string_view url);

// Whether a navigation to the address may proceed: about:blank and about:srcdoc always (their
// paths in lower case, as the engine knows them; "about:BLANK" is refused); an http or https
// address only on the start page's origin (none when the window opened on about:blank).
bool navigationAllowed(const std::optional<Origin>& startOrigin, std::string_view url);

}  // namespace qvcef::policy
