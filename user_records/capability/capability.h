// nc::Capability: one second-factor method of a user (a phone number for SMS, an authenticator
// app, a FIDO2 key, ...), as the identity server lists it and the data store keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace nc {

struct Capability {
    std::string id;               // the server's id of the factor the method belongs to
    std::string name;             // the display value (a phone number, an address, a label)
    std::string type;             // the method: "sms", "oath", "push", "fido2", ...
    std::string token_type;       // its refinement ("totp", "hotp", "fingerprint", ...), or empty
    std::int64_t counter = 0;     // the factor's counter (HOTP)
    std::int64_t used_times = 0;  // successful uses on this machine
    std::int64_t last_time_used = 0;  // seconds since 1970-01-01 UTC, 0 for never
    std::string last_domain_used;     // the domain of that last use

    // Empty texts and zero numbers.
    Capability() = default;

    // A method as the server sends it, never used on this machine. An "oath" method without a
    // token type is time-based: its token type becomes "totp".
    Capability(std::string id, std::string name, std::string type, std::string token_type,
               std::int64_t counter);

    // A method with its use on this machine, as the data store keeps it; the same "totp" rule.
    Capability(std::string id, std::string name, std::string type, std::string token_type,
               std::int64_t counter, std::int64_t used_times, std::int64_t last_time_used,
               std::string last_domain_used);
};

}  // namespace nc
