// The process environment: the configuration read once per process and the long-lived services
// built from it (the identity-server client, the message table, the staged preferences), the
// computer's join type, and three flags that the login flow and the tiles share between threads.
#pragma once

#include <atomic>
#include <memory>

#include "directory/domain/domain_join.h"
#include "runtime/message_table.h"
#include "storage/configuration.h"

namespace nc {

class Authenticator;
class MemoryPrefs;

struct Environment {
    // Builds everything in order and runs the start-up duties (grace period, OATH purge, join
    // type). Only getEnvironment constructs it.
    Environment();
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    const Configuration configuration;
    const std::shared_ptr<Authenticator> authenticator;
    const i18n::MessageTable* const messageTable;
    // The current logon may go on with the password alone: the offline grace period is active.
    std::atomic<bool> gracePeriodPasswordOnly{false};
    // The user chose a second factor although the grace period would allow the password alone.
    std::atomic<bool> skipGraceValidation{false};
    // Redirect answers of the identity server are honoured in the current usage scenario.
    std::atomic<bool> followIdpRedirects{false};
    const std::shared_ptr<MemoryPrefs> memoryPrefs;
    domain::DomainJoinType domainJoinType = domain::kNotJoined;
};

// The process's environment, built by the first call; a call while another thread builds it
// waits for that. A failed construction throws, and the next call starts it again from scratch.
// Nothing that the construction calls may call getEnvironment.
Environment& getEnvironment();

}  // namespace nc
