#include "tests/support/child_sanitizer_options.h"

#include <stdlib.h>

#include <string>

namespace qvtest {

void startChildrenWithoutStrictStringChecks()
{
    // AddressSanitizer reads its options in order, so the last setting of a flag holds.
    const char* inherited = ::getenv("ASAN_OPTIONS");
    std::string options = inherited ? inherited : "";
    if (!options.empty()) options += ':';
    options += "strict_string_checks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

}  // namespace qvtest
