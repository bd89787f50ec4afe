// The origin a web engine gives an address, worked out here on its own, from the URL standard's
// rules for http and https rather than from the browser host's policy, so that the fuzz target can
// hold the policy's navigation rule against it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvfuzz {

// A host as the engine compares it: a domain in lower case, an IPv4 address as its four bytes, an
// IPv6 address as its sixteen.
struct EngineHost {
    enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
    std::string domain;
    std::array<std::uint8_t, 16> address{};
    bool operator==(const EngineHost&) const = default;
};

struct EngineOrigin {
    bool https = false;
    EngineHost host;
    int port = 0;  // the scheme's default filled in
    bool operator==(const EngineOrigin&) const = default;
};

// What the engine makes of an address.
struct EngineView {
    enum class Kind {
        Web,            // an http or https address with the origin below
        EmptyDocument,  // about:blank or about:srcdoc, a query or fragment allowed
        Other,          // another scheme, or an address the engine refuses
        Unknown,        // a host these rules do not cover (one that needs IDNA)
    } kind = Kind::Other;
    EngineOrigin origin;
};

EngineView engineView(std::string_view address);

// The address of the origin's root page in its usual written form ("http://127.0.0.1:8080/").
std::string rootAddress(const EngineOrigin& origin);

}  // namespace qvfuzz
