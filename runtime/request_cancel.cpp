#include "runtime/request_cancel.h"

#include <utility>

namespace nc {
namespace {

thread_local std::shared_ptr<RequestCancel> currentToken;

}  // namespace

void RequestCancel::cancel()
{
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (abort_) std::exchange(abort_, nullptr)();
}

bool RequestCancel::cancelled() const
{
    const std::lock_guard lock(mutex_);
    return cancelled_;
}

void RequestCancel::reset()
{
    const std::lock_guard lock(mutex_);
    cancelled_ = false;
}

RequestCancel::Armed::Armed(std::shared_ptr<RequestCancel> token, std::function<void()> abort)
    : token_(std::move(token))
{
    if (!token_) return;
    const std::lock_guard lock(token_->mutex_);
    if (token_->cancelled_) {
        refused_ = true;
        return;
    }
    token_->abort_ = std::move(abort);
}

RequestCancel::Armed::~Armed()
{
    if (!token_) return;
    const std::lock_guard lock(token_->mutex_);
    token_->abort_ = nullptr;
}

bool RequestCancel::Armed::given() const
{
    if (!token_) return true;
    return !refused_ && !token_->cancelled();
}

RequestCancel::Scope::Scope(std::shared_ptr<RequestCancel> token)
    : previous_(std::exchange(currentToken, std::move(token)))
{
}

RequestCancel::Scope::~Scope() { currentToken = std::move(previous_); }

std::shared_ptr<RequestCancel> RequestCancel::current() { return currentToken; }

}  // namespace nc
