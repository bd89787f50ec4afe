// The rule that no tile lock is held across a call that can wait, made checked rather than
// remembered.
//
// Under a tile's locks (the multi-factor tile's layout lock, the tile base's fieldsMutex, a
// field's own guard) code only decides and draws: LogonUI calls the tiles on its threads, and a
// call that holds a tile lock while it asks the identity server, the directory, a device or the
// biometric framework, sleeps or joins a thread, holds every other thread that reads the tile for
// as long as that wait lasts, or deadlocks with it.
//
// In the test builds (QV_LOCK_CHECKS, on in the sanitizer configurations) the tile locks are
// TileMutex, which counts per thread what the thread holds, and each call that MAY wait calls
// checkNoTileLockHeld at its entry, before any cache it keeps can answer: the check fires on
// every such call under a tile lock, not only on the one that finds its cache empty and really
// waits. A lock that a thread holds while it waits (the identity server's online computation) is
// a WaitingMutex, checked before each take, since taking it waits for its holder. When the calling
// thread holds a tile lock the check prints "<call> while a tile lock is held" with the tile locks
// held and the waiting call's stack (which holds the frames that took them), then aborts the
// process, so that a test that reaches such a call fails however the product catches exceptions.
// Without QV_LOCK_CHECKS (the product's builds) TileMutex and WaitingMutex are the plain mutexes
// and the check is an empty inline function: nothing is counted or checked.
#pragma once

#if defined(QV_LOCK_CHECKS) && QV_LOCK_CHECKS
#define QV_TILE_LOCK_CHECKS_ENABLED 1
#else
#define QV_TILE_LOCK_CHECKS_ENABLED 0
#endif

namespace nc {

#if QV_TILE_LOCK_CHECKS_ENABLED

namespace tile_lock_detail {
// Book the calling thread's hold of `mutex` after it was taken, and its release before it is
// let go.
void taken(const void* mutex) noexcept;
void released(const void* mutex) noexcept;
}  // namespace tile_lock_detail

// A mutex (std::mutex, std::recursive_mutex, or any other Lockable) that counts, for the calling
// thread, each hold of it as a tile lock held. Lockable itself, so std::lock_guard, unique_lock
// and scoped_lock take it as they take the mutex it wraps. A hold by another thread does not
// count on this one.
template <typename Mutex>
class CountedMutex {
public:
    CountedMutex() = default;
    CountedMutex(const CountedMutex&) = delete;
    CountedMutex& operator=(const CountedMutex&) = delete;

    void lock()
    {
        mutex_.lock();
        tile_lock_detail::taken(this);
    }

    bool try_lock()
    {
        if (!mutex_.try_lock()) return false;
        tile_lock_detail::taken(this);
        return true;
    }

    void unlock()
    {
        tile_lock_detail::released(this);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
};

template <typename Mutex>
using TileMutex = CountedMutex<Mutex>;

// When the calling thread holds a tile lock: the failure for the waiting call `call` (a short
// name, "HTTP request"). Returns at once otherwise.
void checkNoTileLockHeld(const char* call) noexcept;

// A mutex that a thread holds while it waits for the network or another thread: whoever takes it
// may wait as long as that holder, so each take (try_lock too, which a retry loop may turn into a
// wait) is a call that may wait.
template <typename Mutex>
class WaitingMutex {
public:
    WaitingMutex() = default;
    WaitingMutex(const WaitingMutex&) = delete;
    WaitingMutex& operator=(const WaitingMutex&) = delete;

    void lock()
    {
        checkNoTileLockHeld("lock held across a wait");
        mutex_.lock();
    }
    bool try_lock()
    {
        checkNoTileLockHeld("lock held across a wait");
        return mutex_.try_lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    Mutex mutex_;
};

// A mutex that the order of a tile's locks puts before the tile locks (a biometric tile's
// identification and listening start come before its layout lock): a thread that holds a tile
// lock never takes it, and each take checks so, as a lock-order inversion would otherwise only
// show when two threads meet in it.
template <typename Mutex>
class BeforeTileLocks {
public:
    BeforeTileLocks() = default;
    BeforeTileLocks(const BeforeTileLocks&) = delete;
    BeforeTileLocks& operator=(const BeforeTileLocks&) = delete;

    void lock()
    {
        checkNoTileLockHeld("lock ordered before the tile locks");
        mutex_.lock();
    }
    bool try_lock()
    {
        checkNoTileLockHeld("lock ordered before the tile locks");
        return mutex_.try_lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    Mutex mutex_;
};

// How many holds of tile locks the calling thread has: a recursive lock taken twice counts two.
int tileLockHoldsOnThisThread() noexcept;

// What a failed check does instead of printing and aborting, for the tests that show the check
// firing: it receives the call's name, and the waiting call goes on once it returns. Null puts
// the printing and aborting back. Returns the handler it replaces. The handler may be called on
// any thread.
using TileLockFailureHandler = void (*)(const char* call);
TileLockFailureHandler setTileLockFailureHandler(TileLockFailureHandler handler) noexcept;

#else

template <typename Mutex>
using TileMutex = Mutex;
template <typename Mutex>
using WaitingMutex = Mutex;
template <typename Mutex>
using BeforeTileLocks = Mutex;

inline void checkNoTileLockHeld(const char* /*call*/) noexcept {}

#endif

}  // namespace nc
