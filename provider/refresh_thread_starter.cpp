#include "provider/refresh_thread_starter.h"

#include <utility>

#include "runtime/module_thread.h"

namespace kestrov {

// A module thread, like every other thread of the module: it holds a module reference while it
// runs, so the host cannot unload the module under it.
std::thread startRefreshThread(std::function<void()> body)
{
    return nc::startModuleThread(std::move(body));
}

}  // namespace kestrov
