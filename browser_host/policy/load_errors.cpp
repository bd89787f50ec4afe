/*
 * Translates the engine's kind of failure into Chromium's error number and name. loadError answers
 * most kinds with a fixed pair; only Tls looks at the certificate flags, which tlsError checks
 * against a ranked table.
 */
#include "browser_host/policy/load_errors.h"

namespace qvcef::policy {
namespace {

LoadError tlsError(unsigned flags)
{
    // Most serious first, as Chromium ranks a certificate's problems.
    static const struct {
        unsigned flags;
        int code;
        const char* name;
    } kRanked[] = {
        {kCertRevoked, -206, "ERR_CERT_REVOKED"},
        {kCertUnknownIssuer, -202, "ERR_CERT_AUTHORITY_INVALID"},
        {kCertBadIdentity, -200, "ERR_CERT_COMMON_NAME_INVALID"},
        {kCertExpired | kCertNotActivated, -201, "ERR_CERT_DATE_INVALID"},
        {kCertInsecure, -208, "ERR_CERT_WEAK_SIGNATURE_ALGORITHM"},
    };
    if (flags == 0) return {-107, "ERR_SSL_PROTOCOL_ERROR"};
    for (const auto& entry : kRanked) {
        // One shared bit is enough, and the first match wins, so the order of the rows matters.
        // Unknown issuer with expired (0x01 | 0x08) stops at -202 and never reaches the date row.
        if (flags & entry.flags) return {entry.code, entry.name};
    }
    // Reached when flags are set but no row covers them, such as kCertGenericError alone.
    return {-207, "ERR_CERT_INVALID"};
}

}  // namespace

LoadError loadError(EngineFailure failure, unsigned certificateFlags)
{
    switch (failure) {
    case EngineFailure::Cancelled:
    case EngineFailure::CancelledByPolicy: return {-3, "ERR_ABORTED"};
    case EngineFailure::Refused: return {-20, "ERR_BLOCKED_BY_CLIENT"};
    case EngineFailure::WebProcessEnded: return {-2, "ERR_FAILED"};
    case EngineFailure::RestrictedAddress: return {-312, "ERR_UNSAFE_PORT"};
    case EngineFailure::ConnectionRefused: return {-102, "ERR_CONNECTION_REFUSED"};
    case EngineFailure::NameNotResolved: return {-105, "ERR_NAME_NOT_RESOLVED"};
    case EngineFailure::TimedOut: return {-118, "ERR_CONNECTION_TIMED_OUT"};
    case EngineFailure::ConnectionClosed: return {-100, "ERR_CONNECTION_CLOSED"};
    case EngineFailure::Tls: return tlsError(certificateFlags);
    case EngineFailure::UnknownScheme: return {-301, "ERR_DISALLOWED_URL_SCHEME"};
    // Falls out to the return below, which also serves a value outside the enumerators.
    case EngineFailure::Other: break;
    }
    return {-2, "ERR_FAILED"};
}

}  // namespace qvcef::policy
