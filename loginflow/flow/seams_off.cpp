// The product's answers to the test seams: nothing happens.
#include "loginflow/flow/seams.h"

namespace nc::LoginFlow::seams {

bool takeStartFailure() noexcept { return false; }

void afterLaunch(const std::shared_ptr<User>&) {}

void afterFutureTaken(const std::shared_ptr<User>&) {}

}  // namespace nc::LoginFlow::seams
