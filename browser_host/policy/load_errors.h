// How a failed load of the engine is reported to the handler: Chromium's error code and name.
#pragma once

#include <string>

namespace qvcef::policy {

enum class EngineFailure {
    Cancelled,           // the engine stopped the load (a new navigation, a stop)
    CancelledByPolicy,   // a navigation the policy decision ignored, a page being shown
    Refused,             // the same before any page was shown: the window has nothing to keep
    WebProcessEnded,     // the page's process ended (the engine ends it on some refused loads)
    RestrictedAddress,   // the engine would not connect there (a blocked port) and showed nothing
    ConnectionRefused,
    NameNotResolved,
    TimedOut,
    ConnectionClosed,
    Tls,                 // with the certificate's flags
    UnknownScheme,
    Other,
};

// The problems of a server certificate, with the bit values of the engine's TLS library.
enum CertificateFlag : unsigned {
    kCertUnknownIssuer = 1u << 0,
    kCertBadIdentity = 1u << 1,
    kCertNotActivated = 1u << 2,
    kCertExpired = 1u << 3,
    kCertRevoked = 1u << 4,
    kCertInsecure = 1u << 5,
    kCertGenericError = 1u << 6,
};

struct LoadError {
    int code;
    std::string name;  // "ERR_..."
    bool operator==(const LoadError&) const = default;
};

// For a TLS failure the most serious certificate problem decides; none gives a protocol error.
LoadError loadError(EngineFailure failure, unsigned certificateFlags = 0);

}  // namespace qvcef::policy
