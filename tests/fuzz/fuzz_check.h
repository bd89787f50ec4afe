// The checks of the fuzz targets: a property that does not hold ends the process with the
// expression and its place, which libFuzzer and the seed replay both count as a fault.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qvfuzz {

[[noreturn]] inline void failedCheck(const char* expression, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qvfuzz

#define QV_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::qvfuzz::failedCheck(#condition, __FILE__, __LINE__))
