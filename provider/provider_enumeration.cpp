// The enumeration LogonUI drives: GetCredentialCount reports the tiles, the default and whether
// LogonUI submits the default at once; GetCredentialAt hands out one tile.
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "com/com_guard.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// Runs `action` when the scope ends, also by an exception.
template <typename Action>
class AtScopeEnd {
public:
    explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;
    ~AtScopeEnd() { action_(); }

private:
    Action action_;
};

}  // namespace

void Provider::_releaseCredentials(std::vector<std::shared_ptr<Credential>>& previous)
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::debug("Releasing previous credentials: ", previous.size());
    // Only the provider's own shares go; a tile LogonUI still holds lives on until it lets go.
    previous.clear();
}

HRESULT Provider::GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                     BOOL* pbAutoLogonWithDefault)
{
    methodLine("GetCredentialCount");
    return guardedCall([&]() -> HRESULT {
        QV_TRACE(nc::logging::DEBUG, "instance=", static_cast<const void*>(this));
        if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr)
            return E_INVALIDARG;
        *pdwDefault = 0;
        // Whether *pdwCount holds this call's count, for the summary line.
        bool counted = false;
        std::vector<std::shared_ptr<Credential>> previous = credentialsSnapshot();
        const AtScopeEnd closing([&] {
            _releaseCredentials(previous);
            if (counted && *pdwDefault < *pdwCount) {
                const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
                const std::string id = *pdwDefault < tiles.size() && tiles[*pdwDefault]
                                           ? tiles[*pdwDefault]->getId()
                                           : std::string();
                nc::logging::info("Added ", *pdwCount, " credentials, default: '", id,
                                  "' idx: ", *pdwDefault);
            }
        });
        if (getChangePasswordUser()) leaveUserChangePasswordState();

        const PendingRefresh pending = takeRefreshReason();
        if (pending.reason != RefreshReason::None) {
            const HRESULT hr = _getCredentialCountRefresh(pending, pdwDefault,
                                                          pbAutoLogonWithDefault, pdwCount);
            counted = true;
            return hr;
        }
        // The rebuild of the list waits for the concrete tiles.
        return E_NOTIMPL;
    });
}

HRESULT Provider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc)
{
    methodLine("GetCredentialAt");
    return guardedCall([&]() -> HRESULT {
        QV_TRACE(nc::logging::XTRCE, "dwIndex=", dwIndex);
        if (ppcpc == nullptr) return E_INVALIDARG;
        const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
        if (dwIndex >= tiles.size() || !tiles[dwIndex]) return E_INVALIDARG;
        // The reference it adds is LogonUI's.
        return tiles[dwIndex]->QueryInterface(IID_ICredentialProviderCredential,
                                              reinterpret_cast<void**>(ppcpc));
    });
}

}  // namespace kestrov
