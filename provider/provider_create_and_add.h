// Provider::_createAndAdd: every tile the provider shows is made and appended here, so that no
// exception of a tile's construction leaves the enumeration and a tile is kept only when its
// creation succeeded. Included by the enumeration and by the tests that make tiles of their own.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "provider/provider.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"
#include "tiles/credential.h"
#include "user_records/user/user.h"

namespace kestrov {

template <typename T, typename... Arguments>
int Provider::_createAndAdd(Arguments&&... arguments)
{
    const nc::logging::ScopeTrace trace(nc::logging::DEBUG, "kestrov::Provider::_createAndAdd");
    try {
        auto [tile, result] = Credential::create<T>(std::forward<Arguments>(arguments)...);
        if (result < 0) return result;
        {
            const std::lock_guard lock(_mutex);
            _credentials.push_back(tile);
        }
        // The multi-factor tiles announce themselves with their method; the error and
        // password-reset tiles do not.
        if constexpr (std::is_base_of_v<MFACredential, T>) {
            const nc::LastUsedAuthenticationMethod method = tile->getAuthMethod();
            if (const std::shared_ptr<User> user = tile->getUser())
                nc::logging::info("Adding ", method, " credential for user '",
                                  user->GetQualifiedName(), "' (Id=", tile->getId(), ")");
            else
                nc::logging::info("Adding Other User ", method, " credential (Id=", tile->getId(),
                                  ")");
        }
        return result;
    } catch (const nc::Exception& e) {
        nc::logging::error(nc::caughtExceptionText());
        return e.getCode();
    } catch (...) {
        // "std::exception caught: <text>" or "Unknown exception caught".
        nc::logging::error(nc::caughtExceptionText());
        return nc::err::QV_EFAIL;
    }
}

}  // namespace kestrov
