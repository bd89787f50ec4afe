// The tests' answers to the seams: a start failure asked for ahead, and a hook after a launch.
#include <atomic>
#include <mutex>
#include <utility>

#include "loginflow/flow/test_seams.h"

namespace nc::LoginFlow::seams {
namespace {

std::atomic<int> startFailures{0};

std::mutex hookMutex;
std::function<void(const std::shared_ptr<User>&)> afterLaunchHook;

}  // namespace

bool takeStartFailure() noexcept
{
    int pending = startFailures.load();
    while (pending > 0)
        if (startFailures.compare_exchange_weak(pending, pending - 1)) return true;
    return false;
}

void failNextStart() noexcept { startFailures.fetch_add(1); }

void afterLaunch(const std::shared_ptr<User>& user)
{
    std::function<void(const std::shared_ptr<User>&)> hook;
    {
        std::lock_guard guard(hookMutex);
        hook = afterLaunchHook;
    }
    if (hook) hook(user);
}

void setAfterLaunchHook(std::function<void(const std::shared_ptr<User>&)> hook)
{
    std::lock_guard guard(hookMutex);
    afterLaunchHook = std::move(hook);
}

}  // namespace nc::LoginFlow::seams
