// A provider face for tiles made without a provider: it records what the tiles ask of it (the
// refresh gate, the auto-submit requests, the starts of the card reading) and answers with what
// the test sets (the change-password user, the card reading's status). Safe to call from the
// tiles' load threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tiles/credential.h"
#include "tiles/credential_owner.h"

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
        changePasswordUser_ = user;
    }
    void leaveUserChangePasswordState() override
    {
        const std::lock_guard lock(mutex_);
        changePasswordUser_.reset();
    }
    // Tiles made without a provider have no neighbours to tell: the ends are only counted.
    void changePasswordStateEnded(const std::shared_ptr<kestrov::User>&) override
    {
        ++changePasswordStateEnds;
    }
    std::atomic<int> changePasswordStateEnds{0};
    // As the provider does, a selection ends the selection of the tiles the test made
    // neighbours (none by default).
    void tileSelected(const kestrov::Credential& chosen) override
    {
        std::vector<kestrov::Credential*> tiles;
        {
            const std::lock_guard lock(mutex_);
            tiles = neighbours_;
        }
        for (kestrov::Credential* tile : tiles)
            if (tile != &chosen) tile->anotherTileSelected();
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

    void pushAutoSubmitEvent(const std::string& credentialId) override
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
    std::mutex mutex_;
    std::shared_ptr<kestrov::User> changePasswordUser_;
    std::vector<std::string> autoSubmits_;
    std::vector<kestrov::Credential*> neighbours_;
};

}  // namespace qvtest::mfa
