// The run-time library "ncrypt" as the DPAPI-NG routines load it: all five functions or nothing.
// A library the process has loaded stays loaded, so this program loads "ncrypt" only in this one
// test, which goes through the broken machines first, each with a registry of its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "storage/ncrypt/ncrypt_library.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::ncryptutil::GetNcryptDLL;
using nc::library::LibraryRegistry;

class NcryptLibraryTest : public qvtest::SimulatedMachineTest {};

TEST_F(NcryptLibraryTest, ALibraryMissingOrLackingAnyFunctionLoadsNothingUntilItIsWhole)
{
    const char* const kFunctions[] = {
        "NCryptCreateProtectionDescriptor", "NCryptCloseProtectionDescriptor",
        "NCryptGetProtectionDescriptorInfo", "NCryptProtectSecret", "NCryptUnprotectSecret"};

    LibraryRegistry registry;
    auto expectNoLoad = [&registry](const std::string& what) {
        SCOPED_TRACE(what);
        qvtest::StderrCapture quiet;  // the loader's ERROR lines
        EXPECT_THROW(GetNcryptDLL(registry), nc::library::UnableToLoadLibrarydException);
        EXPECT_EQ(registry.libraries.count("ncrypt"), 0u) << "nothing registered";
    };

    qvsim::setLibraryPresent("ncrypt", false);
    expectNoLoad("ncrypt missing");
    for (const char* function : kFunctions) {
        qvsim::setLibraryFunctionMissing("ncrypt", function);
        expectNoLoad(std::string("ncrypt without ") + function);
    }

    // Whole again: the next call loads it, and later calls share it.
    qvsim::setLibraryPresent("ncrypt", true);
    const auto library = GetNcryptDLL(registry);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library->NCryptCreateProtectionDescriptor, nullptr);
    EXPECT_NE(library->NCryptCloseProtectionDescriptor, nullptr);
    EXPECT_NE(library->NCryptGetProtectionDescriptorInfo, nullptr);
    EXPECT_NE(library->NCryptProtectSecret, nullptr);
    EXPECT_NE(library->NCryptUnprotectSecret, nullptr);
    EXPECT_EQ(registry.libraries.count("ncrypt"), 1u);
    EXPECT_EQ(GetNcryptDLL(registry), library);

    // The process-wide registry hands out a wrapper of its own, loaded once.
    const auto shared = GetNcryptDLL(nc::library::getLibraryRegistry());
    EXPECT_NE(shared, library);
    EXPECT_EQ(GetNcryptDLL(nc::library::getLibraryRegistry()), shared);
}

}  // namespace
