#include "provider/tile_link.h"

#include "identity/windows_user/windows_user.h"
#include "provider/provider.h"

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
    if (const Call call{*this}) call->changePasswordStateEnded(account);
}

void TileLink::selectionMovedFrom(std::uint64_t serial)
{
    if (const Call call{*this}) call->selectionMovedFrom(serial);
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

void TileLink::pushAutoSubmitEvent(const std::string& credentialId)
{
    if (const Call call{*this}) call->pushAutoSubmitEvent(credentialId);
}

void TileLink::refreshCredentials()
{
    if (const Call call{*this}) call->refreshCredentials();
}

}  // namespace kestrov
