// What tests set through the login flow's seams (seams.h). Only the tests' build of the login
// flow defines these.
#pragma once

#include <functional>
#include <memory>

#include "loginflow/flow/seams.h"

namespace nc::LoginFlow::seams {

// Makes a start of a check thread or resolution task fail with the system error of an
// unavailable resource: the next one, or the one after `startsLetThrough` successful starts.
void failNextStart(int startsLetThrough = 0) noexcept;

// Runs `hook` after every launch of a resolution, on the caller's thread, before it waits; an
// empty function removes it. Whatever the hook throws goes to the caller of resolve.
void setAfterLaunchHook(std::function<void(const std::shared_ptr<User>&)> hook);

// Runs `hook` on a caller's thread once it holds its copy of the resolution's future, before it
// waits on it; an empty function removes it.
void setAfterFutureTakenHook(std::function<void(const std::shared_ptr<User>&)> hook);

}  // namespace nc::LoginFlow::seams
