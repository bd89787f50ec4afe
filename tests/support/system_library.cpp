/*
 * Asks the dynamic loader whether a shared library is already in the process.
 */
#include "tests/support/system_library.h"

#include <dlfcn.h>

namespace qvtest {

bool systemLibraryInProcess(const std::string& library)
{
    void* handle = dlopen(("lib" + library + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    // Gives back the reference that a successful dlopen takes.
    dlclose(handle);
    return true;
}

}  // namespace qvtest
