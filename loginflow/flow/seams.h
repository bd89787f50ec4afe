// The points where tests reach into the login flow's background work. The product's library
// answers them with nothing; the tests' library (test_seams.h) lets a test make the next start
// fail or act between a resolution's launch and its wait.
#pragma once

#include <memory>

namespace nc {
class User;
}

namespace nc::LoginFlow::seams {

// True once for each start failure a test asked for; the product's library always says false.
bool takeStartFailure() noexcept;

// Called by the resolver right after it launched a resolution for `user` and before it waits.
void afterLaunch(const std::shared_ptr<User>& user);

// Called by a caller of the resolver once it holds its copy of the resolution's future for
// `user`, before it waits on it.
void afterFutureTaken(const std::shared_ptr<User>& user);

}  // namespace nc::LoginFlow::seams
