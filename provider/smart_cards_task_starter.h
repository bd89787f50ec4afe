// How a provider starts its reading of the connected smart cards. The starter is a library of its
// own (one source file, one function) so that a test program can link a starter of its own in
// its place, one that fails as the system does when it cannot make a thread.
#pragma once

#include <functional>

namespace nc {
class AsyncTask;
}

namespace kestrov {

// Starts `body` as `task`'s background task (nc::AsyncTask::start, on a module thread);
// std::system_error when the thread cannot be made, and `task` then holds nothing.
void startSmartCardsTask(nc::AsyncTask& task, std::function<void()> body);

}  // namespace kestrov
