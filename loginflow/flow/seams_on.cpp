// The tests' answers to the seams: a start failure asked for ahead, and hooks after a launch and
// after a caller took its future.
#include <mutex>
#include <utility>

#include "loginflow/flow/test_seams.h"

namespace nc::LoginFlow::seams {
namespace {

std::mutex startMutex;
int startFailures = 0;         // failures asked for and not yet given
int startsLetThrough = 0;      // successful starts before the next failure

std::mutex hookMutex;
using Hook = std::function<void(const std::shared_ptr<User>&)>;
Hook afterLaunchHook;
Hook afterFutureTakenHook;

void run(const Hook& installed, const std::shared_ptr<User>& user)
{
    Hook hook;
    {
        std::lock_guard guard(hookMutex);
        hook = installed;
    }
    if (hook) hook(user);
}

void install(Hook& slot, Hook hook)
{
    std::lock_guard guard(hookMutex);
    slot = std::move(hook);
}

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

void afterLaunch(const std::shared_ptr<User>& user) { run(afterLaunchHook, user); }

void afterFutureTaken(const std::shared_ptr<User>& user) { run(afterFutureTakenHook, user); }

void setAfterLaunchHook(Hook hook) { install(afterLaunchHook, std::move(hook)); }

void setAfterFutureTakenHook(Hook hook) { install(afterFutureTakenHook, std::move(hook)); }

}  // namespace nc::LoginFlow::seams
