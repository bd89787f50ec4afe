// What the process has loaded of the simulated machine's system libraries.
#pragma once

#include <string>

namespace qvtest {

// Whether a copy of the system library `library` ("ntdll") is loaded in the process, asked by its
// bare file name as the module loads it, without loading one.
bool systemLibraryInProcess(const std::string& library);

}  // namespace qvtest
