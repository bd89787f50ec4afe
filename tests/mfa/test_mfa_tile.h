// The smallest concrete multi-factor tile: a password first factor (method 0), the Password field
// (12) with Submit beside it, and a first factor that is complete or not as the test says. Its
// first-factor layout can be made to fail (an HRESULT) or to throw; the two post-load hooks
// count their calls and note their threads. Like every concrete tile it waits for its load first
// thing in its destructor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mfa/mfa_credential.h"
#include "platform/kernel32.h"
#include "storage/preferences.h"
#include "tiles/field_ids.h"
#include "tiles/ui_template.h"

namespace qvtest::mfa {

class TestMfaTile : public kestrov::MFACredential {
public:
    TestMfaTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user)
        : MFACredential(cpus, flags, owner, std::move(user))
    {
    }
    ~TestMfaTile() override
    {
        if (onDestroy) onDestroy();
        _child_finalization();
    }

    // ---- What the test sets (before the tile is selected) ----
    std::atomic<bool> firstFactorComplete{true};
    // Replaces the first-factor layout: return a failure, or throw.
    std::function<HRESULT()> firstFactorLayout;
    // Runs first in the destructor, before the load is waited for.
    std::function<void()> onDestroy;
    // Runs inside ReportResult before a success is booked: a seam where the result's call holds
    // its attempt while LogonUI's thread goes on.
    std::function<void()> beforeSuccessBooked;
    HRESULT _reportResultSucceed(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* text,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* icon) override
    {
        if (beforeSuccessBooked) beforeSuccessBooked();
        return MFACredential::_reportResultSucceed(ntsStatus, ntsSubstatus, text, icon);
    }
    // Runs inside ReportResult where a refusal has arrived and its screen effects are not decided
    // yet: a seam where LogonUI's thread goes on before the refusal draws.
    std::function<void()> beforeResultDrawn;
    void _beforeResultDrawn() override
    {
        if (beforeResultDrawn) beforeResultDrawn();
    }
    // Makes the first getUser asked on another thread than the caller's run `hold` first: a seam
    // in front of a load that would read the tile's user on its own thread.
    void holdFirstUserReadElsewhere(std::function<void()> hold)
    {
        const std::lock_guard lock(holdMutex_);
        holdOwner_ = GetCurrentThreadId();
        hold_ = std::move(hold);
    }
    std::shared_ptr<kestrov::User> getUser() override
    {
        std::function<void()> hold;
        {
            const std::lock_guard lock(holdMutex_);
            if (hold_ && GetCurrentThreadId() != holdOwner_) hold = std::exchange(hold_, {});
        }
        if (hold) hold();
        return MFACredential::getUser();
    }

    // ---- What the tile did ----
    std::atomic<int> uiConfiguredCalls{0};
    std::atomic<int> loadedInBackgroundCalls{0};
    // The thread of each _onMFALoadedInBackground.
    std::vector<DWORD> loadedThreads() const
    {
        const std::lock_guard lock(threadsMutex_);
        return loadedThreads_;
    }

    // ---- The base's members, open to the test ----
    using MFACredential::capabilityTable;
    using MFACredential::loadTask;
    using MFACredential::suggestFirstLoginState;
    using MFACredential::setUser;
    // The attempt record the test reads and sets: the current one, or the record of a call of
    // this tile running on the test's thread.
    std::shared_ptr<kestrov::MFAAttempt> attemptRecord() const { return _attempt(); }
    std::shared_ptr<nc::Validator> validator() const { return _attempt()->validator(); }
    void setValidator(std::shared_ptr<nc::Validator> replacement)
    {
        _attempt()->setValidator(std::move(replacement));
    }
    bool validated() const { return _attempt()->isValidated(); }
    using Credential::fields;
    using Credential::uiManager;
    using Credential::window;

    // ---- The pure operations ----
    nc::LastUsedAuthenticationMethod getAuthMethod() override { return nc::kPassword; }
    HRESULT _configureFirstFactor() override
    {
        if (firstFactorLayout) return firstFactorLayout();
        return _applyTemplate(kestrov::ui_templates::kPassword, true);
    }
    DWORD _getFirstFactorFieldId() override { return kestrov::toIndex(kestrov::FieldId::Password); }
    bool _isFirstFactorCompleted() override { return firstFactorComplete.load(); }
    void _onUIConfigured() override { ++uiConfiguredCalls; }
    bool _keptReadStillRight() override { return true; }
    void _wipeKeptRead() override {}
    // Nothing kept stands for field 12 on this tile; its change screen asks for the old password
    // there.
    void _offerDroppedFirstFactor() override {}
    void _offerDroppedOldPassword() override { _offerOldPasswordField(); }
    // As the password tile: its layout draws the change screen in its user's state.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook&) override
    {
        return std::nullopt;
    }
    void _onMFALoadedInBackground() override
    {
        ++loadedInBackgroundCalls;
        const std::lock_guard lock(threadsMutex_);
        loadedThreads_.push_back(GetCurrentThreadId());
    }

private:
    std::mutex holdMutex_;
    DWORD holdOwner_ = 0;
    std::function<void()> hold_;
    mutable std::mutex threadsMutex_;
    std::vector<DWORD> loadedThreads_;
};

}  // namespace qvtest::mfa
