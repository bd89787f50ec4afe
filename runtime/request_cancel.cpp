#include "runtime/request_cancel.h"

#include <utility>

namespace nc {
namespace {

// The innermost scope's token. A plain pointer: a thread-local with a destructor would keep the
// module loaded for as long as any thread that used it lives.
thread_local const std::shared_ptr<RequestCancel>* currentToken = nullptr;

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
    : token_(std::move(token)), previous_(currentToken)
{
    currentToken = &token_;
}

RequestCancel::Scope::~Scope() { currentToken = previous_; }

std::shared_ptr<RequestCancel> RequestCancel::current()
{
    return currentToken != nullptr ? *currentToken : nullptr;
}

}  // namespace nc
