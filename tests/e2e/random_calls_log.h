// The module's log (login.log under the machine root) as the random call orders' checks read it:
// the provider's change state, the loads running and started, and the loads that a finger's
// identification started. Each look reads on from where the last one stopped: the log grows to
// megabytes over a sequence, and the checks look after every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qve2e::random_calls {

struct LogFacts {
    bool changeState = false;
    std::size_t stateEntries = 0;
    long loadsRunning = 0;
    std::size_t loadsStarted = 0;
    // The loads launched by an identification while it ran (on its own thread): a finger's.
    std::size_t identificationLoads = 0;
};

class ModuleLog {
public:
    explicit ModuleLog(std::string path) : path_(std::move(path)) {}

    // The facts with what the log gained since the last look.
    const LogFacts& facts();

private:
    void take(const std::string& line);

    std::string path_;
    std::uint64_t offset_ = 0;
    std::string partial_;  // the end of the last read that was no whole line yet
    LogFacts facts_;
    // By the log's thread number: how many identifications are open on that thread.
    std::map<std::string, int> identifying_;
};

}  // namespace qve2e::random_calls
