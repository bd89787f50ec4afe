// kestrov::TileLink: what the provider's tiles hold instead of the provider. Tiles can outlive
// their provider: LogonUI holds them after it let the provider go, and a tile's background load
// may still run while the provider's members are destroyed. So a tile reaches the provider only
// through this link, which forwards every call while the provider is attached and does nothing
// once the provider's destructor detached it. Every tile the provider makes keeps a share of the
// link (LinkedTile), so the link lives as long as the last of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentialprovider.h"
#include "tiles/credential_owner.h"
#include "tiles/tile_selection.h"

namespace kestrov {

class TileLink final : public CredentialOwner {
public:
    explicit TileLink(Provider& provider) : provider_(&provider) {}
    TileLink(const TileLink&) = delete;
    TileLink& operator=(const TileLink&) = delete;

    // Stops forwarding. Calls in progress finish first: when it returns, no call through the
    // link touches the provider any more. Must not be called from within a call through the
    // link (it would wait for itself).
    void detach();

    // The registry of every live tile of the provider, whether its list still holds it or not:
    // the list, the list an enumeration is letting go, the tiles of earlier enumerations LogonUI
    // still holds. A tile enlists once it is made and delists as it goes (LinkedTile).
    void enlist(Credential& tile);
    void delist(const Credential& tile) noexcept;
    // A share of each live tile, in the order they were made; a tile whose last reference went
    // is left out, even before its destructor delisted it.
    std::vector<std::shared_ptr<Credential>> liveTiles();
    // Tell each of `tiles` that `account`'s change state ended, and the one with serial `serial`
    // that its selection ended; what a tile throws is logged.
    static void tellStateEnded(const std::vector<std::shared_ptr<Credential>>& tiles,
                               const std::shared_ptr<User>& account);
    static void tellSelectionMoved(const std::vector<std::shared_ptr<Credential>>& tiles,
                                   std::uint64_t serial);

    // Each forwards to the provider while attached; once detached, the ones that answer give
    // what a provider without state would: no provider, no change-password user, no user array,
    // no smart-card load.
    Provider* provider() override;
    void disableRefreshUIEvents() override;
    void enableRefreshUIEvents() override;
    void enterOnUserChangePasswordState(const std::shared_ptr<User>& user) override;
    void leaveUserChangePasswordState() override;
    std::shared_ptr<User> getChangePasswordUser() override;
    // The provider tells every live tile, listed or not; once it went, the link does.
    void changePasswordStateEnded(const std::shared_ptr<User>& account) override;
    // The provider's record of the selected tile: held here, so that it lives as long as the
    // last tile that writes it, also after the provider went.
    TileSelection& tileSelection() override { return selection_; }
    // The provider finds the tile among the live ones, listed or not; once it went, the link
    // does.
    void selectionMovedFrom(std::uint64_t serial) override;
    std::uint64_t changeStateEpochOf(const std::string& sid) override;
    bool hasUserArray() override;
    std::int32_t getLoadConnectedScTaskStatus() override;
    void loadConnectedSmartCards() override;
    void pushAutoSubmitEvent(const std::string& credentialId,
                             const TileSelection::Stamp& selection) override;
    void refreshCredentials() override;

private:
    // One call through the link: the provider while attached (null once detached), counted as
    // in progress until the call ends. The provider is called outside the link's lock, so calls
    // from several threads (or nested ones) run side by side, and detach waits for all of them.
    class Call {
    public:
        explicit Call(TileLink& link);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const noexcept { return provider_ != nullptr; }
        Provider* operator->() const noexcept { return provider_; }

    private:
        TileLink& link_;
        Provider* provider_;
    };

    std::mutex mutex_;
    std::condition_variable idle_;
    Provider* provider_;
    std::int64_t callsInProgress_ = 0;
    TileSelection selection_;
    // The live tiles by serial; guarded by tilesMutex_, a leaf lock.
    std::mutex tilesMutex_;
    std::map<std::uint64_t, Credential*> tiles_;
};

// Makes a share of a link part of a tile: LinkedTile<T> is the tile T that keeps `link` for as
// long as it lives. The share is the first base, so it goes after the whole tile, after T's
// destructor has waited for the tile's background work.
class TileLinkShare {
protected:
    explicit TileLinkShare(std::shared_ptr<TileLink> link) : link_(std::move(link)) {}
    std::shared_ptr<TileLink> link_;
};

template <typename Tile>
class LinkedTile final : private TileLinkShare, public Tile {
public:
    // T's constructor receives (scenario, flags, the link as its owner, arguments...).
    template <typename... Arguments>
    LinkedTile(std::shared_ptr<TileLink> link, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
               Arguments&&... arguments)
        : TileLinkShare(std::move(link)),
          Tile(cpus, flags, static_cast<CredentialOwner*>(link_.get()),
               std::forward<Arguments>(arguments)...)
    {
        link_->enlist(*this);
    }
    ~LinkedTile() override { link_->delist(*this); }
};

}  // namespace kestrov
