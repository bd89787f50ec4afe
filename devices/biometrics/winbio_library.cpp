/*
 * Binds the framework's functions at run time and hands out the shared library object through the
 * registry, turning a failed load into the exception type the callers expect.
 */
#include "devices/biometrics/winbio_library.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace biometrics::winbio {
namespace {

constexpr const char* kLibraryName = "winbio";

}  // namespace

// loadFunctions runs in this body, not in the base constructor: there a virtual call would not
// reach this class's resolveFunctions, and the null initialisers of the pointers would run
// afterwards and wipe what it had set.
WinBioDLL::WinBioDLL() : DynamicLibrary(kLibraryName) { loadFunctions(); }

void WinBioDLL::resolveFunctions()
{
    // The compiler cannot check the name against the function type, so both must be changed
    // together.
    WinBioAsyncOpenSession =
        getFunction<WinBioAsyncOpenSessionFunction>("WinBioAsyncOpenSession");
    WinBioGetEnrolledFactors =
        getFunction<WinBioGetEnrolledFactorsFunction>("WinBioGetEnrolledFactors");
    WinBioEnumBiometricUnits =
        getFunction<WinBioEnumBiometricUnitsFunction>("WinBioEnumBiometricUnits");
    WinBioIdentify = getFunction<WinBioIdentifyFunction>("WinBioIdentify");
    WinBioMonitorPresence = getFunction<WinBioMonitorPresenceFunction>("WinBioMonitorPresence");
    WinBioCancel = getFunction<WinBioCancelFunction>("WinBioCancel");
    WinBioCloseSession = getFunction<WinBioCloseSessionFunction>("WinBioCloseSession");
    WinBioFree = getFunction<WinBioFreeFunction>("WinBioFree");
}

std::shared_ptr<WinBioDLL> getWinBioDLL()
{
    // Only the load failure is translated; any other exception passes through unchanged.
    try {
        return nc::library::getOrCreateLibrary<WinBioDLL>(nc::library::getLibraryRegistry(),
                                                          kLibraryName);
    } catch (const nc::library::UnableToLoadLibrarydException&) {
        throw nc::win::WinException(nc::err::GENERIC_ERROR, "WinbioDLL",
                                    "Winbio library was not loaded properly");
    }
}

}  // namespace biometrics::winbio
