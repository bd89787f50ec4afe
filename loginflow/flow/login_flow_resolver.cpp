/*
 * Lets concurrent callers share one computation of a user's sign-in decision. resolve returns the
 * status cached on the user while it is valid; otherwise it finds or launches an entry in
 * resolutions_, and _getLFS waits on that entry's shared future. _launch starts the thread that
 * runs ResolveLoginFlow and fulfils the promise behind the future. A failed result removes its
 * entry, so a later call starts afresh. Destroying the last copy of an entry joins its thread,
 * which is why entries are moved out of the map before they are dropped.
 */
#include "loginflow/flow/login_flow_resolver.h"

#include <boost/container_hash/hash.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "loginflow/flow/background_work.h"
#include "loginflow/flow/resolve_login_flow.h"
#include "loginflow/flow/seams.h"
#include "loginflow/login_capabilities.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "runtime/sysinfo.h"
#include "user_records/user/user.h"

namespace nc::LoginFlow {
namespace {

// The thread of one resolution. Whoever lets go of it last waits for the resolution to end, as
// the last owner of an asynchronous task's result does; the resolver makes sure that is never
// done under one of its mutexes.
struct ResolutionTask {
    std::thread thread;

    ResolutionTask() = default;
    ResolutionTask(const ResolutionTask&) = delete;
    ResolutionTask& operator=(const ResolutionTask&) = delete;
    ~ResolutionTask()
    {
        try {
            nc::joinModuleThread(thread);
        } catch (const std::exception& e) {
            nc::logging::error("The resolution's thread could not be joined: ", e.what());
        }
    }
};

// Only kPam looks at remoteSession; the other platforms use one getter for local and remote
// logons.
CapabilityGetter capabilityGetter(Platform platform, bool remoteSession)
{
    switch (platform) {
    case kMac: return [](const User& user) { return LoginCapabilities::GetMacCapabilities(user); };
    case kPam:
        if (remoteSession)
            return [](const User& user) { return LoginCapabilities::GetPAMRemoteCapabilities(user); };
        return [](const User& user) { return LoginCapabilities::GetPAMCapabilities(user); };
    default:
        return [](const User& user) { return LoginCapabilities::GetWindowsCapabilities(user); };
    }
}

bool sameDomain(const domain::Domain& a, const domain::Domain& b)
{
    return a.isLocal() == b.isLocal() && b.match(domain::kFlat, a.flatName()) &&
           b.match(domain::kDns, a.dnsName());
}

const char* forcedArgument(const ResolveOptions& options) { return options.forced ? "forced" : ""; }

}  // namespace

LoginFlowResolver& LoginFlowResolver::getInstance()
{
    static LoginFlowResolver instance;
    return instance;
}

LoginFlowResolver::LoginFlowResolver()
{
    resolutions_.max_load_factor(1.0F);
    resolutions_.rehash(8);
}

// Destroying resolutions_ drops its tasks, so this waits for any running resolution that nobody
// else holds.
LoginFlowResolver::~LoginFlowResolver() = default;

// The SID and logon name are hashed unfolded because _sameUser compares them exactly. Folding
// gives the domains CORP and corp the same hash, without which find could miss an equal key.
std::size_t LoginFlowResolver::_hashUser(const std::shared_ptr<User>& user)
{
    const boost::hash<std::string> hashText;
    std::size_t seed = 0;
    boost::hash_combine(seed, hashText(user->sid));
    boost::hash_combine(seed, hashText(user->getLogonName()));
    // Keys compare domain names without regard to case, so they hash them folded.
    boost::hash_combine(seed, hashText(strings::toLowerAscii(user->domain.dnsName())));
    boost::hash_combine(seed, hashText(strings::toLowerAscii(user->domain.flatName())));
    return seed;
}

bool LoginFlowResolver::_sameUser(const std::shared_ptr<User>& a, const std::shared_ptr<User>& b)
{
    if (a == b) return true;
    return a->sid == b->sid && a->getLogonName() == b->getLogonName() &&
           sameDomain(a->domain, b->domain);
}

void LoginFlowResolver::resolveOnUser(const std::shared_ptr<User>& user, Platform platform,
                                      const ResolveOptions& options)
{
    QV_TRACE(logging::DEBUG, forcedArgument(options));
    // Waits before storeMutex_ is taken, so a slow resolution for one user does not hold up
    // storing for another.
    LoginFlowStatus status = resolve(user, platform, options);
    std::lock_guard store(storeMutex_);
    user->setLoginFlowStatus(std::move(status));
}

LoginFlowStatus LoginFlowResolver::resolve(const std::shared_ptr<User>& user, Platform platform,
                                           const ResolveOptions& options)
{
    QV_TRACE(logging::DEBUG, forcedArgument(options));
    bool expired = false;
    if (!options.forced) {
        if (std::optional<LoginFlowStatus> cached = user->getLoginFlowStatus()) {
            const auto uptime = static_cast<std::uint64_t>(sysinfo::GetUptimeSeconds());
            // The status ends at its expiry second: with expires at 500, an uptime of 499 returns
            // it and 500 counts as expired.
            if (uptime < cached->expires) return std::move(*cached);
            expired = true;
        }
    }

    bool launched = false;
    // Copied out for the relaunch test; released after the relaunch mutex, since it may end up
    // the last holder of a running resolution.
    Resolution previous;
    // If an entry exists but the call is not forced and no cached status has expired, nothing is
    // launched: the call goes on to _getLFS and shares the entry's result, finished or not.
    if (_hasResolution(user)) {
        if (options.forced || expired) {
            logging::debug("Trying to relaunch login flow resolution ",
                           options.forced ? "by external force resolution request"
                                          : "by invalid user login flow status");
            std::lock_guard relaunch(relaunchMutex_);
            // Read under the relaunch mutex, since another caller may have replaced the entry
            // after the test above.
            previous = _getFuture(user);
            if (!previous.future.valid())
                throw std::future_error(std::future_errc::no_state);
            // A zero wait only asks whether the result is there. If two forced calls meet on a
            // finished entry, the first replaces it; the second joins the new one if that is still
            // running.
            if (previous.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                invalidateLFResolutionForUser(user);
                _launch(user, platform, options);
                launched = true;
            } else {
                logging::debug("Relaunch login flow resolution already done by another request");
            }
        }
    } else {
        std::lock_guard relaunch(relaunchMutex_);
        // Tested again under the mutex: two callers may both have found no entry, and the second
        // must join the first one's launch.
        if (!_hasResolution(user)) {
            _launch(user, platform, options);
            launched = true;
        }
    }
    // The relaunch mutex is free by now, so if this was the last copy, its join holds up no other
    // relaunch.
    previous = {};
    if (launched) seams::afterLaunch(user);
    return _getLFS(user);
}

void LoginFlowResolver::invalidateLFResolutions()
{
    QV_TRACE(logging::DEBUG);
    ResolutionMap dropped;
    dropped.max_load_factor(1.0F);
    dropped.rehash(8);
    {
        std::lock_guard map(mapMutex_);
        for (const auto& entry : resolutions_) entry.first->resetLoginFlowStatus();
        resolutions_.swap(dropped);
    }
    // Any running resolution nobody else holds is waited for here, with no mutex held.
}

void LoginFlowResolver::invalidateLFResolutionForUser(const std::shared_ptr<User>& user)
{
    QV_TRACE(logging::DEBUG);
    // Declared before the lock and so destroyed after it: a join set off by its destructor runs
    // with the map mutex free.
    ResolutionMap::node_type dropped;
    {
        std::lock_guard map(mapMutex_);
        dropped = resolutions_.extract(user);
        user->resetLoginFlowStatus();
    }
}

void LoginFlowResolver::_launch(const std::shared_ptr<User>& user, Platform platform,
                                const ResolveOptions& options)
{
    QV_TRACE(logging::DEBUG, forcedArgument(options));
    logging::debug("Launching background task: ", "ResolveLoginFlow");
    // A std::promise cannot be copied, so sharing it keeps the closure copyable. The closure does
    // not hold the task, or the thread could become the last owner and have to join itself.
    auto promise = std::make_shared<std::promise<LoginFlowStatus>>();
    Resolution resolution;
    resolution.future = promise->get_future().share();
    auto task = std::make_shared<ResolutionTask>();
    task->thread = startBackgroundWork(
        [promise, user, options, getter = capabilityGetter(platform, options.remoteSession)] {
            try {
                promise->set_value(ResolveLoginFlow(user, options.online, options.remoteSession,
                                                    options.clientAddress, options.unlockScenario,
                                                    options.adaptiveDiscardPasswordOnly,
                                                    options.skipGracePeriod, getter));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    resolution.task = std::move(task);

    Resolution replaced;
    {
        std::lock_guard map(mapMutex_);
        // Passes a copy, so the original is still there to move in by hand when the user already
        // has an entry.
        auto [entry, inserted] = resolutions_.try_emplace(user, resolution);
        if (!inserted) {
            replaced = std::move(entry->second);
            entry->second = std::move(resolution);
        }
    }
}

LoginFlowStatus LoginFlowResolver::_getLFS(const std::shared_ptr<User>& user)
{
    QV_TRACE(logging::DEBUG, "user=", user->GetQualifiedName());
    // This copy owns a share of the task, so the result stays valid if another thread erases the
    // entry during the wait.
    const Resolution resolution = _getFuture(user);
    try {
        seams::afterFutureTaken(user);
        if (!resolution.future.valid()) throw std::future_error(std::future_errc::no_state);
        return resolution.future.get();
    } catch (...) {
        std::lock_guard error(errorMutex_);
        // Removes the failed entry so that the next call launches anew instead of rethrowing the
        // stored exception.
        if (_hasResolution(user)) _eraseResolution(user);
        throw;
    }
}

LoginFlowResolver::Resolution LoginFlowResolver::_getFuture(const std::shared_ptr<User>& user)
{
    std::lock_guard map(mapMutex_);
    const auto entry = resolutions_.find(user);
    if (entry == resolutions_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return entry->second;
}

bool LoginFlowResolver::_hasResolution(const std::shared_ptr<User>& user)
{
    std::lock_guard map(mapMutex_);
    return resolutions_.find(user) != resolutions_.end();
}

void LoginFlowResolver::_eraseResolution(const std::shared_ptr<User>& user)
{
    // Unlike invalidateLFResolutionForUser, this method leaves the user's cached status as it is.
    ResolutionMap::node_type dropped;
    std::lock_guard map(mapMutex_);
    dropped = resolutions_.extract(user);
}

}  // namespace nc::LoginFlow
