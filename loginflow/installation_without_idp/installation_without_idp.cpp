#include "loginflow/installation_without_idp/installation_without_idp.h"

#include <atomic>

#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"

namespace nc::installation_without_idp {

namespace {

constexpr const char* kInstalledWithoutIdp = "installed_without_idp";

// The process's copy of the answer. LogonUI's threads and the tiles' background tasks ask at
// once; two of them may both read the database, with the same result. The answer is stored before
// the loaded mark is released, so a reader that sees the mark sees the answer.
std::atomic<bool> answerLoaded{false};
std::atomic<bool> installedWithoutIdp{false};

}  // namespace

bool isWorkingWithoutFirstIDPConnection()
{
    QV_TRACE(logging::DEBUG);
    if (answerLoaded.load(std::memory_order_acquire))
        return installedWithoutIdp.load(std::memory_order_relaxed);
    try {
        const bool exists = Preferences().exists(kInstalledWithoutIdp);
        installedWithoutIdp.store(exists, std::memory_order_relaxed);
        answerLoaded.store(true, std::memory_order_release);
        return exists;
    } catch (...) {
        // An unreadable database (no master key, a file of another machine, a locked file) is
        // no installation without a server; the next call reads again.
        return false;
    }
}

bool cleanInstalationWithoutIDP()
{
    QV_TRACE(logging::DEBUG);
    try {
        Preferences().remove(kInstalledWithoutIdp);
    } catch (...) {
        return false;
    }
    // Only the answer changes: a process that never read the row reads its absence later.
    installedWithoutIdp.store(false, std::memory_order_relaxed);
    return true;
}

}  // namespace nc::installation_without_idp
