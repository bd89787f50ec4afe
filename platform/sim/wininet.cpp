// Test-controlled state of the WinINet stand-in: its trust anchors and queued status texts.
#include "platform/sim/wininet.h"

#include <deque>
#include <mutex>

#include "platform/sim/machine_state.h"
#include "platform/wininet_exchange.h"

namespace {

struct WinInetControls {
    std::mutex mutex;  // guards everything below
    std::string caFile;
    std::deque<std::string> statusCodeTexts;
};

// Built on the first call, so a caller running during static initialisation finds it ready.
WinInetControls& controls()
{
    static WinInetControls state;
    return state;
}

// Clears the members in place under the lock, since the mutex must outlive a reset.
const qvsim::detail::ResetHook resetControls([] {
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    c.caFile.clear();
    c.statusCodeTexts.clear();
});

}  // namespace

namespace qvsim {

void setWinInetCaFile(const std::string& path)
{
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    c.caFile = path;
}

void queueWinInetStatusCodeText(const std::string& text)
{
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    c.statusCodeTexts.push_back(text);
}

std::size_t openWinInetHandles() { return qvplatform::wininet::openHandleCount(); }

}  // namespace qvsim

namespace qvplatform::wininet {

std::string caFile()
{
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    return c.caFile;
}

std::optional<std::string> takeStatusCodeText()
{
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    if (c.statusCodeTexts.empty()) return std::nullopt;
    std::string text = std::move(c.statusCodeTexts.front());
    c.statusCodeTexts.pop_front();
    return text;
}

// Goes to the front to keep the order: with "a" and "b" queued, taking "a" and putting it back
// leaves "a" next.
void putBackStatusCodeText(std::string text)
{
    WinInetControls& c = controls();
    std::lock_guard lock(c.mutex);
    c.statusCodeTexts.push_front(std::move(text));
}

}  // namespace qvplatform::wininet
