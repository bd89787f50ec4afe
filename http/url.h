// nc::Url: the parsed form of every URL the system uses (server requests, probes, proxies).
//
// A URL is written [scheme://][user[:password]@]host[:port][/path][?query][#fragment], where the
// scheme is "http" or "https" (lower case; anything else is read as part of a host or path) and
// only the host is required. Blanks may surround the text. No part is decoded: percent-escapes,
// letter case and dots stay as written.
#pragma once

#include <string>

#include "runtime/exceptions.h"

namespace nc {

struct Url {
    // Parses `text` (read up to its first NUL character); throws InvalidUrl when it is no URL.
    explicit Url(const std::string& text);

    // A part the text does not contain is empty.
    std::string full;       // the whole URL, without the blanks around it
    std::string scheme;     // "http" or "https", without "://"
    std::string authority;  // user-info with its "@", host and ":port", as written
    std::string userinfo;   // user and ":password", without the "@"
    std::string user;
    std::string password;   // without its ":"
    std::string host;
    std::string port;       // the digits after ":"; may be empty even when the ":" is there
    std::string path;       // with its leading "/"
    std::string query;      // without the "?"
    std::string fragment;   // without the "#"
};

// A text that is not a URL (code 1325). The message shows the form a URL must have.
class InvalidUrl : public InvalidArgument {
public:
    InvalidUrl();
};

}  // namespace nc
