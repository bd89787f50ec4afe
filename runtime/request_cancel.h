// nc::RequestCancel: lets one thread give up the network requests another thread makes on its
// behalf. A second factor waits for the identity server on the tile's thread while LogonUI may
// deselect the tile on its other thread: the attempt's cancellation then ends the request at once
// instead of leaving the tile's thread to wait for an answer that nobody wants any more.
//
// The waiting side makes its token current on its thread (Scope) around the calls that may send
// requests; whoever builds a request takes the current token along, and the HTTP client arms the
// token with an abort of its own exchange (Armed) for as long as the exchange runs. cancel(),
// from any thread, marks the token and runs the armed abort, if any.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace nc {

class RequestCancel {
public:
    RequestCancel() = default;
    RequestCancel(const RequestCancel&) = delete;
    RequestCancel& operator=(const RequestCancel&) = delete;

    // Marks the token and aborts the exchange armed now; every exchange armed later is refused.
    // Safe from any thread; the abort runs on the caller's thread and must not wait.
    void cancel();
    bool cancelled() const;
    // Takes the mark back, for the next attempt of the token's owner. No exchange may be armed.
    void reset();

    // An exchange's abort, armed for the life of the object. An Armed of a null token arms
    // nothing. Once the destructor has returned, the abort does not run and is not running: it
    // may refer to the exchange's locals.
    class Armed {
    public:
        Armed(std::shared_ptr<RequestCancel> token, std::function<void()> abort);
        ~Armed();
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
        // False when the token was cancelled before the exchange was armed, or since: the
        // exchange is to be given up.
        bool given() const;

    private:
        std::shared_ptr<RequestCancel> token_;
        bool refused_ = false;
    };

    // Makes `token` the calling thread's current one until the scope ends (a null token: none,
    // so that a request made inside runs to its end whatever an outer scope's owner does).
    class Scope {
    public:
        explicit Scope(std::shared_ptr<RequestCancel> token);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const std::shared_ptr<RequestCancel> token_;
        const std::shared_ptr<RequestCancel>* const previous_;
    };

    // The calling thread's current token; null outside every scope.
    static std::shared_ptr<RequestCancel> current();

private:
    // Guards the two members below. The abort runs under it, so that Armed's destructor, which
    // takes it to disarm, returns only once a running abort has ended.
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> abort_;
};

}  // namespace nc
