// WebAuthNGetErrorName: the WebAuthn error name (the DOMException names of the WebAuthn
// standard of the W3C) the simulated service gives each result.
#include <algorithm>
#include <iterator>

#include "platform/sim/webauthn_state.h"

namespace qvsim::detail {
namespace {

struct ErrorName {
    HRESULT result;
    const WCHAR* name;
};

constexpr HRESULT NTE_EXISTS = static_cast<HRESULT>(0x8009000Fu);
constexpr HRESULT NTE_INVALID_PARAMETER = static_cast<HRESULT>(0x80090027u);
constexpr HRESULT NTE_NOT_SUPPORTED = static_cast<HRESULT>(0x80090029u);
constexpr HRESULT NTE_TOKEN_KEYSET_STORAGE_FULL = static_cast<HRESULT>(0x80090023u);

// A cancelled or timed-out dialog and a missing credential all read as "not allowed", as the
// W3C standard has a client report them; an operation the caller aborted reads as an abort.
constexpr ErrorName kNames[] = {
    {S_OK, u"Success"},
    {NTE_EXISTS, u"InvalidStateError"},
    {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), u"ConstraintError"},
    {NTE_TOKEN_KEYSET_STORAGE_FULL, u"ConstraintError"},
    {NTE_INVALID_PARAMETER, u"NotSupportedError"},
    {NTE_NOT_SUPPORTED, u"NotSupportedError"},
    {NTE_DEVICE_NOT_FOUND, u"NotAllowedError"},
    {NTE_NOT_FOUND, u"NotAllowedError"},
    {HRESULT_FROM_WIN32(ERROR_CANCELLED), u"NotAllowedError"},
    {NTE_USER_CANCELLED, u"NotAllowedError"},
    {HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"NotAllowedError"},
    {HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), u"AbortError"},
};

}  // namespace

PCWSTR webAuthNGetErrorName(HRESULT result)
{
    // A Win32 code passed as it is names what its HRESULT names.
    const HRESULT normalised = HRESULT_FROM_WIN32(static_cast<std::uint32_t>(result));
    const auto it = std::find_if(std::begin(kNames), std::end(kNames),
                                 [&](const ErrorName& entry) { return entry.result == normalised; });
    return it != std::end(kNames) ? it->name : u"UnknownError";
}

}  // namespace qvsim::detail
