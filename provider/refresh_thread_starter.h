// How a provider starts its refresh-events thread. The starter is a library of its own (one
// source file, one function) so that a test program can link a starter of its own in its place,
// one that fails as the system does when it cannot make a thread.
#pragma once

#include <functional>
#include <thread>

namespace kestrov {

// A new thread running `body`; std::system_error when the thread cannot be made.
std::thread startRefreshThread(std::function<void()> body);

}  // namespace kestrov
