#include "provider/tile_link.h"

#include <exception>

#include "identity/windows_user/windows_user.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "tiles/credential.h"

namespace kestrov {

TileLink::Call::Call(TileLink& link) : link_(link)
{
    const std::lock_guard lock(link_.mutex_);
    provider_ = link_.provider_;
    if (provider_ != nullptr) ++link_.callsInProgress_;
}

TileLink::Call::~Call()
{
    if (provider_ == nullptr) return;
    {
        const std::lock_guard lock(link_.mutex_);
        --link_.callsInProgress_;
    }
    link_.idle_.notify_all();
}

void TileLink::detach()
{
    std::unique_lock lock(mutex_);
    provider_ = nullptr;
    idle_.wait(lock, [this] { return callsInProgress_ == 0; });
}

void TileLink::enlist(Credential& tile)
{
    const std::lock_guard lock(tilesMutex_);
    tiles_[tile.serial()] = &tile;
}

void TileLink::delist(const Credential& tile) noexcept
{
    const std::lock_guard lock(tilesMutex_);
    tiles_.erase(tile.serial());
}

std::vector<std::shared_ptr<Credential>> TileLink::liveTiles()
{
    std::vector<std::shared_ptr<Credential>> live;
    const std::lock_guard lock(tilesMutex_);
    // A tile delists under this lock before any of it goes, so each one found is whole; a share
    // is taken only while someone else still holds a reference.
    for (const auto& [serial, tile] : tiles_)
        if (std::shared_ptr<Credential> share = tile->shareIfAlive()) live.push_back(std::move(share));
    return live;
}

Provider* TileLink::provider()
{
    const std::lock_guard lock(mutex_);
    return provider_;
}

void TileLink::disableRefreshUIEvents()
{
    if (const Call call{*this}) call->disableRefreshUIEvents();
}

void TileLink::enableRefreshUIEvents()
{
    if (const Call call{*this}) call->enableRefreshUIEvents();
}

void TileLink::enterOnUserChangePasswordState(const std::shared_ptr<User>& user)
{
    if (const Call call{*this}) call->enterOnUserChangePasswordState(user);
}

void TileLink::leaveUserChangePasswordState()
{
    if (const Call call{*this}) call->leaveUserChangePasswordState();
}

std::shared_ptr<User> TileLink::getChangePasswordUser()
{
    if (const Call call{*this}) return call->getChangePasswordUser();
    return nullptr;
}

void TileLink::changePasswordStateEnded(const std::shared_ptr<User>& account)
{
    if (const Call call{*this}) {
        call->changePasswordStateEnded(account);
        return;
    }
    tellStateEnded(liveTiles(), account);
}

void TileLink::selectionMovedFrom(std::uint64_t serial)
{
    if (const Call call{*this}) {
        call->selectionMovedFrom(serial);
        return;
    }
    tellSelectionMoved(liveTiles(), serial);
}

void TileLink::tellStateEnded(const std::vector<std::shared_ptr<Credential>>& tiles,
                              const std::shared_ptr<User>& account)
{
    if (!account) return;
    // Each tile decides under its own layout lock, on its current attempt; no lock of the link's
    // or the provider's is held meanwhile.
    for (const std::shared_ptr<Credential>& tile : tiles) {
        try {
            tile->changePasswordStateEnded(account);
        } catch (const std::exception& e) {
            nc::logging::error("A tile could not be laid out after the password change state: ",
                               e.what());
        }
    }
}

void TileLink::tellSelectionMoved(const std::vector<std::shared_ptr<Credential>>& tiles,
                                  std::uint64_t serial)
{
    // LogonUI shows one tile selected: the one the record named before, which LogonUI sent no
    // SetDeselected (a fingerprint tile still listening, say), ends what its selection started,
    // whether the provider still lists it or an enumeration under way is letting it go.
    for (const std::shared_ptr<Credential>& tile : tiles) {
        if (tile->serial() != serial) continue;
        try {
            tile->selectionEnded();
        } catch (const std::exception& e) {
            nc::logging::error("A tile could not end its selection: ", e.what());
        }
    }
}

std::uint64_t TileLink::changeStateEpochOf(const std::string& sid)
{
    if (const Call call{*this}) return call->changeStateEpochOf(sid);
    return 0;
}

bool TileLink::hasUserArray()
{
    if (const Call call{*this}) return call->hasUserArray();
    return false;
}

std::int32_t TileLink::getLoadConnectedScTaskStatus()
{
    if (const Call call{*this}) return call->getLoadConnectedScTaskStatus();
    return 0;
}

void TileLink::loadConnectedSmartCards()
{
    if (const Call call{*this}) call->loadConnectedSmartCards();
}

void TileLink::pushAutoSubmitEvent(const std::string& credentialId,
                                   const TileSelection::Stamp& selection)
{
    if (const Call call{*this}) call->pushAutoSubmitEvent(credentialId, selection);
}

void TileLink::refreshCredentials()
{
    if (const Call call{*this}) call->refreshCredentials();
}

}  // namespace kestrov
