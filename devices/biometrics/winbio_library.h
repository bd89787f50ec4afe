// biometrics::winbio::WinBioDLL: the Windows Biometric Framework library "winbio", loaded at run
// time once per process through the library registry, and getWinBioDLL, which hands it out.
#pragma once

#include <memory>

#include "platform/winbio.h"
#include "runtime/dynamic_library.h"

namespace biometrics::winbio {

class WinBioDLL final : public nc::library::DynamicLibrary {
public:
    // Loads "winbio" and resolves the eight functions; any of them missing fails the load.
    WinBioDLL();

    WinBioAsyncOpenSessionFunction WinBioAsyncOpenSession = nullptr;
    WinBioGetEnrolledFactorsFunction WinBioGetEnrolledFactors = nullptr;
    WinBioEnumBiometricUnitsFunction WinBioEnumBiometricUnits = nullptr;
    WinBioIdentifyFunction WinBioIdentify = nullptr;
    WinBioMonitorPresenceFunction WinBioMonitorPresence = nullptr;
    WinBioCancelFunction WinBioCancel = nullptr;  // resolved so that a framework without it
                                                  // counts as broken; never called
    WinBioCloseSessionFunction WinBioCloseSession = nullptr;
    WinBioFreeFunction WinBioFree = nullptr;

protected:
    void resolveFunctions() override;
};

// The process's WinBioDLL, loaded on first use. A library that cannot be loaded throws
// nc::win::WinException (1024, "WinbioDLL: Winbio library was not loaded properly") and is tried
// again by the next call.
std::shared_ptr<WinBioDLL> getWinBioDLL();

}  // namespace biometrics::winbio
