// The limit of security questions per logon attempt: at most two, drawn at random. The draw is
// fixed to the bit (a standard 32-bit Mersenne Twister seeded from the system time, and the
// exchange loop below), so std::shuffle and std::uniform_int_distribution, whose draws differ
// between standard libraries, are not used.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loginflow/login_capabilities.h"
#include "platform/kernel32.h"
#include "runtime/scope_trace.h"

namespace nc::LoginCapabilities {
namespace {

constexpr std::size_t kMaxQuestions = 2;
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970, 100-ns units
constexpr std::uint32_t kMaxOutput = 0xFFFFFFFFu;

// The system time in 100-nanosecond units since 1970-01-01 UTC.
std::int64_t systemTicksSince1970()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) - kEpochDifference;
}

// A uniform index from 0 to `bound` - 1: outputs above the last whole multiple of `bound` are
// drawn again, so that no index is favoured.
std::size_t drawIndex(std::mt19937& generator, std::uint32_t bound)
{
    for (;;) {
        const std::uint32_t output = static_cast<std::uint32_t>(generator());
        if (output / bound < kMaxOutput / bound || kMaxOutput % bound == bound - 1)
            return output % bound;
    }
}

}  // namespace

void limitKBQuestions(std::vector<Capability>& capabilities)
{
    QV_TRACE(logging::DEBUG);
    std::vector<Capability> questions;
    std::copy_if(capabilities.begin(), capabilities.end(), std::back_inserter(questions),
                 [](const Capability& capability) { return capability.type == "kbq"; });
    if (questions.empty()) return;

    std::mt19937 generator(static_cast<std::uint32_t>(systemTicksSince1970()));
    for (std::size_t i = 1; i < questions.size(); ++i) {
        const std::size_t j = drawIndex(generator, static_cast<std::uint32_t>(i + 1));
        if (i != j) std::swap(questions[i], questions[j]);
    }

    std::set<std::string> chosen;
    for (std::size_t k = 0; k < std::min(kMaxQuestions, questions.size()); ++k)
        chosen.insert(questions[k].id);
    std::erase_if(capabilities, [&chosen](const Capability& capability) {
        return capability.type == "kbq" && chosen.count(capability.id) == 0;
    });
}

}  // namespace nc::LoginCapabilities
