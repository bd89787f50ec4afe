// Defines kestrov::startRefreshThread itself, so the linker never takes the provider's starter
// from its library: the first start fails as the system does when it cannot make a thread, every
// later one makes the thread.
#include <atomic>
#include <system_error>
#include <utility>

#include "provider/refresh_thread_starter.h"

namespace kestrov {

std::thread startRefreshThread(std::function<void()> body)
{
    static std::atomic<int> starts{0};
    if (starts++ == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    return std::thread(std::move(body));
}

}  // namespace kestrov
