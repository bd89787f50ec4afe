#include "provider/refresh_thread_starter.h"

#include <utility>

namespace kestrov {

std::thread startRefreshThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace kestrov
