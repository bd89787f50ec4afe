/*
 * Reports a failed check on standard error and aborts, so control never returns to the check.
 */
#include "browser_host/cef/cef_check.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qvcef {
void CheckFailed(const char* file, int line, const std::string& message)
{
    std::string_view name(file);
    // Drops the directories: "a/b.cpp" prints as "b.cpp", and a bare name stays whole.
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    std::fprintf(stderr, "[FATAL:%.*s(%d)] Check failed: %s\n", static_cast<int>(name.size()),
        name.data(), line, message.c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace qvcef
