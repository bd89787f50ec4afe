/*
 * Sorts the engine's GLib errors into the policy code's failure kinds, and turns a kind into a
 * load error. The first step looks at the error and at whether a page was shown; the second lets
 * certificate flags override the kind.
 */
#include "browser_host/cef/webkit/engine_errors.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace qvcef::webkit {
namespace {

policy::EngineFailure failureOf(const GError* error)
{
    using policy::EngineFailure;
    if (error == nullptr) return EngineFailure::Other;
    // Codes have meaning only within their domain, so the domain is compared first. Domains are
    // run-time quarks, which rules out a switch over them.
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return EngineFailure::Cancelled;
        if (error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) return EngineFailure::UnknownScheme;
        return EngineFailure::Other;
    }
    if (error->domain == WEBKIT_POLICY_ERROR) {
        if (error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
            return EngineFailure::CancelledByPolicy;
        if (error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) return EngineFailure::UnknownScheme;
        return EngineFailure::Other;
    }
    if (error->domain == G_RESOLVER_ERROR && error->code == G_RESOLVER_ERROR_NOT_FOUND)
        return EngineFailure::NameNotResolved;
    // Every code of this domain counts as a TLS failure, whatever its cause.
    if (error->domain == G_TLS_ERROR) return EngineFailure::Tls;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED: return EngineFailure::ConnectionRefused;
        case G_IO_ERROR_TIMED_OUT: return EngineFailure::TimedOut;
        case G_IO_ERROR_CONNECTION_CLOSED: return EngineFailure::ConnectionClosed;  // also a broken pipe
        case G_IO_ERROR_CANCELLED: return EngineFailure::Cancelled;
        default: return EngineFailure::Other;
        }
    }
    return EngineFailure::Other;
}

}  // namespace

policy::EngineFailure engineFailureOf(const GError* error, bool pageShown)
{
    const policy::EngineFailure failure = failureOf(error);
    // The same policy interruption counts as a refusal when no page was shown; otherwise it stays
    // a cancellation.
    if (failure == policy::EngineFailure::CancelledByPolicy && !pageShown) return policy::EngineFailure::Refused;
    return failure;
}

// The presence of flags decides, not their value: flags of 0 still give a TLS error.
policy::LoadError loadErrorOf(policy::EngineFailure failure, std::optional<unsigned> tlsFlags)
{
    // The engine reports a refused certificate first with its flags, then as a failed load whose
    // error need not be a TLS one.
    if (tlsFlags) return policy::loadError(policy::EngineFailure::Tls, *tlsFlags);
    return policy::loadError(failure);
}

}  // namespace qvcef::webkit
