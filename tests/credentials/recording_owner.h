// A provider face for tiles made without a provider: it records what the tiles ask of it (the
// refresh gate, the auto-submit requests, the starts of the card reading) and answers with what
// the test sets (the change-password user, the card reading's status). Safe to call from the
// tiles' load threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "identity/windows_user/windows_user.h"
#include "tiles/credential.h"
#include "tiles/credential_owner.h"
#include "tiles/tile_selection.h"

namespace qvtest::mfa {

class RecordingOwner final : public kestrov::CredentialOwner {
public:
    kestrov::Provider* provider() override { return nullptr; }

    void disableRefreshUIEvents() override { refreshEnabled = false; }
    void enableRefreshUIEvents() override
    {
        refreshEnabled = true;
        ++enables;
    }

    void enterOnUserChangePasswordState(const std::shared_ptr<kestrov::User>& user) override
    {
        const std::lock_guard lock(mutex_);
        if (changePasswordUser_) epochs_[changePasswordUser_->sid] = ++clock_;
        changePasswordUser_ = user;
        if (user) epochs_[user->sid] = ++clock_;
    }
    void leaveUserChangePasswordState() override
    {
        const std::lock_guard lock(mutex_);
        if (changePasswordUser_) epochs_[changePasswordUser_->sid] = ++clock_;
        changePasswordUser_.reset();
    }
    // Tiles made without a provider have no neighbours to tell: the ends are only counted.
    void changePasswordStateEnded(const std::shared_ptr<kestrov::User>&) override
    {
        ++changePasswordStateEnds;
    }
    std::atomic<int> changePasswordStateEnds{0};
    // As the provider's, the record of which tile LogonUI selected; a selection that replaces a
    // tile the test made a neighbour tells that tile (none by default).
    kestrov::TileSelection& tileSelection() override { return selection_; }
    void selectionMovedFrom(std::uint64_t serial) override
    {
        std::vector<kestrov::Credential*> tiles;
        std::function<void(std::uint64_t)> hold;
        {
            const std::lock_guard lock(mutex_);
            tiles = neighbours_;
            hold = onSelectionMove_;
        }
        // A seam between the record's new selection and the telling of the tile it replaced.
        if (hold) hold(serial);
        for (kestrov::Credential* tile : tiles)
            if (tile->serial() == serial) tile->selectionEnded();
    }
    // Runs `hold` (none: nothing) with the replaced tile's serial at every later selection that
    // replaced a tile, before that tile is told, on the selecting thread.
    void holdSelectionMoves(std::function<void(std::uint64_t)> hold)
    {
        const std::lock_guard lock(mutex_);
        onSelectionMove_ = std::move(hold);
    }
    // As the provider's: moves on at every start and end of an account's change state.
    std::uint64_t changeStateEpochOf(const std::string& sid) override
    {
        const std::lock_guard lock(mutex_);
        const auto found = epochs_.find(sid);
        return found != epochs_.end() ? found->second : 0;
    }
    // `tile` is told when another neighbour is selected; it must outlive the owner's use.
    void addNeighbour(kestrov::Credential& tile)
    {
        const std::lock_guard lock(mutex_);
        neighbours_.push_back(&tile);
    }
    std::shared_ptr<kestrov::User> getChangePasswordUser() override
    {
        std::function<void()> hold;
        {
            const std::lock_guard lock(mutex_);
            hold = onChangePasswordUserRead_;
        }
        // A seam in front of the answer: a tile's call that asks it stops here.
        if (hold) hold();
        const std::lock_guard lock(mutex_);
        return changePasswordUser_;
    }
    // Runs `hold` (none: nothing) at every later read of the change-password user, before it is
    // answered, on the reading thread.
    void holdChangePasswordUserReads(std::function<void()> hold)
    {
        const std::lock_guard lock(mutex_);
        onChangePasswordUserRead_ = std::move(hold);
    }

    bool hasUserArray() override { return userArray.load(); }

    std::int32_t getLoadConnectedScTaskStatus() override { return readingStatus.load(); }
    void loadConnectedSmartCards() override
    {
        ++readingStarts;
        if (failReadingStart) throw std::runtime_error("the card reading cannot start");
    }

    void pushAutoSubmitEvent(const std::string& credentialId,
                             const kestrov::TileSelection::Stamp&) override
    {
        const std::lock_guard lock(mutex_);
        autoSubmits_.push_back(credentialId);
    }
    void refreshCredentials() override {}

    std::vector<std::string> autoSubmits()
    {
        const std::lock_guard lock(mutex_);
        return autoSubmits_;
    }

    std::atomic<bool> refreshEnabled{false};
    std::atomic<int> enables{0};
    std::atomic<std::int32_t> readingStatus{0};
    std::atomic<int> readingStarts{0};
    std::atomic<bool> failReadingStart{false};
    std::atomic<bool> userArray{false};  // LogonUI handed over its user array

private:
    std::function<void()> onChangePasswordUserRead_;
    std::function<void(std::uint64_t)> onSelectionMove_;
    std::mutex mutex_;
    std::shared_ptr<kestrov::User> changePasswordUser_;
    std::vector<std::string> autoSubmits_;
    std::vector<kestrov::Credential*> neighbours_;
    std::map<std::string, std::uint64_t> epochs_;
    std::uint64_t clock_ = 0;
    kestrov::TileSelection selection_;
};

}  // namespace qvtest::mfa
