// The tests' answers to the seams: a start failure asked for ahead, and a hook after a launch.
#include <mutex>
#include <utility>

#include "loginflow/flow/test_seams.h"

namespace nc::LoginFlow::seams {
namespace {

std::mutex startMutex;
int startFailures = 0;         // failures asked for and not yet given
int startsLetThrough = 0;      // successful starts before the next failure

std::mutex hookMutex;
std::function<void(const std::shared_ptr<User>&)> afterLaunchHook;

}  // namespace

bool takeStartFailure() noexcept
{
    std::lock_guard guard(startMutex);
    if (startFailures == 0) return false;
    if (startsLetThrough > 0) {
        --startsLetThrough;
        return false;
    }
    --startFailures;
    return true;
}

void failNextStart(int letThrough) noexcept
{
    std::lock_guard guard(startMutex);
    ++startFailures;
    startsLetThrough = letThrough;
}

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
