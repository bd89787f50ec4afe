// The five checks of a login-flow resolution. Each is the whole body of one detached thread and
// pushes exactly one answer on the resolution's queue, also when it fails: its work runs inside
// a catch-all guard that pushes a substitute answer, so the resolution never waits for a check
// that has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loginflow/flow/thread_response.h"
#include "runtime/concurrent_queue.h"
#include "user_records/capability/capability.h"

namespace nc {
class User;
}

namespace nc::LoginFlow {

// Shared by the resolution and every check it starts; the last owner frees unread answers.
using AnswerQueue = ConcurrentQueue<ThreadResponse>;
using AnswerQueuePtr = std::shared_ptr<AnswerQueue>;

// The source of the second-factor list to offer (the login capabilities of one platform).
using CapabilityGetter = std::function<std::vector<Capability>(const User&)>;

// The identity server's risk verdict: ask, password only, block or redirect.
void AdaptiveThread(std::shared_ptr<User> user, std::string clientAddress, bool online,
                    AnswerQueuePtr queue);

// Access level, bypass list, grace period and (when unlocking) the MFA bypass interval; the first
// that grants the password alone answers.
void FastChecksThread(std::shared_ptr<User> user, bool unlockScenario, bool remoteSession,
                      AnswerQueuePtr queue);

// The user's second-factor list, or the error that stands in for it.
void CapabilitiesThread(std::shared_ptr<User> user, AnswerQueuePtr queue,
                        CapabilityGetter getCapabilities);

// The MFA policies by group and by organisational unit.
void UserGroupsMfaPolicyThread(std::shared_ptr<User> user, AnswerQueuePtr queue);
void UserOuMfaPolicyThread(std::shared_ptr<User> user, AnswerQueuePtr queue);

}  // namespace nc::LoginFlow
