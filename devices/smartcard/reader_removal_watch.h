// nc::smartcard::ReaderRemovalWatch: one thread that watches one reader of the smart-card service
// and tells its owner, once, when it can no longer vouch that the reader is the one it started
// with: the reader went from the service's list, or the watch lost sight of it (the service
// stopped, the session logged off, a context could not be had, a wait failed). A reader plugged in
// again under the same name is another reader to the watch: its removal has been reported first.
//
// Only a removal the service shows between two looks is seen; one unplugging and plugging in that
// the service reports as a single change of state looks like a card change in that reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace nc::smartcard {

class ReaderRemovalWatch {
public:
    // Starts the watch of `reader` with contexts of `scope` on a module thread. `onGone` runs on
    // that thread, at most once, with no lock of the watch held; the thread ends after it. A
    // thread that cannot be created raises std::system_error.
    ReaderRemovalWatch(std::uint32_t scope, std::u16string reader, std::function<void()> onGone);
    // Stops the watch and joins its thread: at most one bounded wait (a quarter of a second of
    // the machine's steady clock). Not from inside `onGone`.
    ~ReaderRemovalWatch();
    ReaderRemovalWatch(const ReaderRemovalWatch&) = delete;
    ReaderRemovalWatch& operator=(const ReaderRemovalWatch&) = delete;

private:
    // The thread's body: true when the reader went or sight of it was lost, false when stopped.
    bool _watch();

    const std::uint32_t _scope;
    const std::u16string _reader;
    const std::function<void()> _onGone;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace nc::smartcard
