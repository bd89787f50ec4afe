// The host's turns in the random call orders: LogonUI's two threads (its own and, while a thread
// is held at a seam, its other one) keep the books of the LogonUI stand-in's session and of the
// test one at a time. A thread holds the turn while it runs host code and lets it go while it is
// in the module (the session's calls into it pass through aroundModuleCall()) or waits for the
// machine (a finger's delivery, a moment LogonUI waits): the other thread's step goes on
// meanwhile, and meets the module as two threads of LogonUI would.
#pragma once

#include <functional>
#include <mutex>

namespace qve2e::random_calls {

class Turns {
public:
    // Holds the turn for its scope; nothing when this thread holds it already.
    class Turn {
    public:
        explicit Turn(Turns& turns) : turns_(turns), took_(held_ != &turns)
        {
            if (!took_) return;
            turns_.mutex_.lock();
            held_ = &turns_;
        }
        ~Turn()
        {
            if (!took_) return;
            held_ = nullptr;
            turns_.mutex_.unlock();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Turns& turns_;
        bool took_;
    };

    // Lets this thread's turn go for its scope and takes it back at its end; nothing when this
    // thread holds none.
    class Away {
    public:
        explicit Away(Turns& turns) : turns_(turns), left_(held_ == &turns)
        {
            if (!left_) return;
            held_ = nullptr;
            turns_.mutex_.unlock();
        }
        ~Away()
        {
            if (!left_) return;
            turns_.mutex_.lock();
            held_ = &turns_;
        }
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;

    private:
        Turns& turns_;
        bool left_;
    };

    // For Session::setAroundModuleCall: a call into the module runs away from the turn.
    std::function<void(const std::function<void()>&)> aroundModuleCall()
    {
        return [this](const std::function<void()>& call) {
            const Away away(*this);
            call();
        };
    }

private:
    std::mutex mutex_;
    // The turns this thread holds the turn of; none when it holds none.
    static inline thread_local const Turns* held_ = nullptr;
};

}  // namespace qve2e::random_calls
