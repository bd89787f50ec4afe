// nc::domain::GetMachineDomainName: the computer's domain for typed names, kept per flag.
#include <mutex>
#include <string>

#include "directory/domain/domain_join.h"

namespace nc::domain {
namespace {

// One kept answer: empty until a computation gives a non-empty text, which then stays for the
// process. Concurrent first callers may each compute; the first non-empty answer stored is the
// one every caller gets.
class KeptName {
public:
    template <typename Compute>
    std::string get(Compute compute)
    {
        {
            std::lock_guard lock(mutex_);
            if (!value_.empty()) return value_;
        }
        // Computed without the lock: it asks the system, which may be slow.
        std::string computed = compute();
        std::lock_guard lock(mutex_);
        if (value_.empty()) value_ = std::move(computed);
        return value_;
    }

private:
    std::mutex mutex_;  // guards value_
    std::string value_;
};

std::string computeMachineDomainName(bool flatDomain)
{
    if (!flatDomain) {
        std::string name;
        GetComputerNetbiosName(name);
        return name;
    }
    if (GetDomainJoinType() == kAzure) return "AzureAD";
    return GetComputerDomainFlatName();
}

}  // namespace

std::string GetMachineDomainName(bool flatDomain)
{
    static KeptName withFlag;
    static KeptName withoutFlag;
    return (flatDomain ? withFlag : withoutFlag).get([flatDomain] {
        return computeMachineDomainName(flatDomain);
    });
}

}  // namespace nc::domain
