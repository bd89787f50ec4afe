// nc::LoginFlow::LoginFlowResolver: the one process-wide entry to the login-flow decision. Each
// user has at most one resolution in progress; every caller for that user waits on it; the
// decided status is kept until it is invalidated and stored on the user, where the tiles read it
// while it is valid.
//
// Locks, never taken in the other order: relaunch, then map, then a user's own mutex; store, then
// a user's; error, then map. No resolver mutex is held while waiting for a result, and a future
// that may be the last holder of a running resolution (whose drop waits for it) is always
// released after the map mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "user_records/user/login_flow_status.h"

namespace nc {
class User;
}

namespace nc::LoginFlow {

// The platform whose capability getter a resolution uses. Tiles always pass kWindows; any value
// other than kMac and kPam selects Windows.
enum Platform : std::int32_t {
    kWindows = 0,
    kMac = 1,
    kPam = 2,
};

// What the multi-factor credential knows of the logon when it asks for a resolution.
struct ResolveOptions {
    bool online = false;         // the identity server answered the online check
    bool remoteSession = false;  // the logon comes from a remote session
    std::string clientAddress;   // the remote client's address; empty for a local logon
    bool unlockScenario = false;  // the signed-in user's session is being unlocked
    bool adaptiveDiscardPasswordOnly = false;  // an adaptive password-only verdict does not count
    bool skipGracePeriod = false;  // the user chose a second factor during the grace period
    bool forced = false;           // resolve anew even when a valid status is cached
};

class LoginFlowResolver {
public:
    static LoginFlowResolver& getInstance();

    // Resolves and stores the status on the user; the caller reads it there. Exceptions of the
    // resolution pass through, and nothing is stored then.
    void resolveOnUser(const std::shared_ptr<User>& user, Platform platform,
                       const ResolveOptions& options);

    // The user's status: the cached one when valid and not forced, else that of a running or a
    // new resolution, waited for. Rethrows the resolution's exception; an entry invalidated
    // between the launch and the wait raises std::out_of_range.
    LoginFlowStatus resolve(const std::shared_ptr<User>& user, Platform platform,
                            const ResolveOptions& options);

    // Drops every resolution and the cached status of every user in the map.
    void invalidateLFResolutions();
    // Drops the user's resolution and cached status.
    void invalidateLFResolutionForUser(const std::shared_ptr<User>& user);

    ~LoginFlowResolver();
    LoginFlowResolver(const LoginFlowResolver&) = delete;
    LoginFlowResolver& operator=(const LoginFlowResolver&) = delete;

    // Two keys are the same user: the same object, or equal SID texts and names and matching
    // domains. The hash folds the ASCII case of the domain names, so equal keys hash alike.
    static std::size_t _hashUser(const std::shared_ptr<User>& user);
    static bool _sameUser(const std::shared_ptr<User>& a, const std::shared_ptr<User>& b);

    // One resolution: its shared result, and the task that computes it. The last holder of a
    // running resolution waits for its task to end when it lets go.
    struct Resolution {
        std::shared_future<LoginFlowStatus> future;
        std::shared_ptr<void> task;
    };

private:
    LoginFlowResolver();

    struct UserHash {
        std::size_t operator()(const std::shared_ptr<User>& user) const { return _hashUser(user); }
    };
    struct UserEqual {
        bool operator()(const std::shared_ptr<User>& a, const std::shared_ptr<User>& b) const
        {
            return _sameUser(a, b);
        }
    };
    using ResolutionMap = std::unordered_map<std::shared_ptr<User>, Resolution, UserHash, UserEqual>;

    void _launch(const std::shared_ptr<User>& user, Platform platform,
                 const ResolveOptions& options);
    LoginFlowStatus _getLFS(const std::shared_ptr<User>& user);
    Resolution _getFuture(const std::shared_ptr<User>& user);
    bool _hasResolution(const std::shared_ptr<User>& user);
    void _eraseResolution(const std::shared_ptr<User>& user);

    ResolutionMap resolutions_;
    std::mutex relaunchMutex_;
    std::mutex storeMutex_;
    std::mutex mapMutex_;
    std::mutex errorMutex_;
};

}  // namespace nc::LoginFlow
