// Stand-in for "winbio", built into the simulated machine's system folder as libwinbio.so. It
// forwards to the simulated framework (platform/sim/biometrics.h); its references to the machine
// resolve when it is loaded, against the libqvplatform.so that the process has loaded already.
#include "platform/sim/biometrics_state.h"
#include "platform/winbio.h"

// Exports the WinBio functions with C linkage, so that they can be looked up by their plain names.
// Each passes its arguments on unchanged and returns the framework's result as it is. No state is
// kept here: sessions, results and memory all belong to the framework behind qvsim::detail.
extern "C" HRESULT WinBioAsyncOpenSession(
    WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE poolType, WINBIO_SESSION_FLAGS flags,
    WINBIO_UNIT_ID* unitArray, SIZE_T unitCount, GUID* databaseId,
    WINBIO_ASYNC_NOTIFICATION_METHOD notificationMethod, HWND targetWindow, UINT messageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK callbackRoutine, PVOID userData, BOOL asynchronousOpen,
    WINBIO_SESSION_HANDLE* sessionHandle)
{
    // The callback and its user data go through unwrapped, so no code of this library sits between
    // the framework and the caller's routine.
    return qvsim::detail::winBioAsyncOpenSession(factor, poolType, flags, unitArray, unitCount,
                                                 databaseId, notificationMethod, targetWindow,
                                                 messageCode, callbackRoutine, userData,
                                                 asynchronousOpen, sessionHandle);
}

extern "C" HRESULT WinBioGetEnrolledFactors(WINBIO_IDENTITY* accountOwner,
                                            WINBIO_BIOMETRIC_TYPE* enrolledFactors)
{
    return qvsim::detail::winBioGetEnrolledFactors(accountOwner, enrolledFactors);
}

// The array comes back through the out pointer, and the caller gives it back with WinBioFree.
extern "C" HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor,
                                            WINBIO_UNIT_SCHEMA** unitSchemaArray,
                                            SIZE_T* unitCount)
{
    return qvsim::detail::winBioEnumBiometricUnits(factor, unitSchemaArray, unitCount);
}

// Runs on the caller's thread for as long as the framework's call takes.
extern "C" HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID* unitId,
                                  WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                                  WINBIO_REJECT_DETAIL* rejectDetail)
{
    return qvsim::detail::winBioIdentify(sessionHandle, unitId, identity, subFactor, rejectDetail);
}

extern "C" HRESULT WinBioMonitorPresence(WINBIO_SESSION_HANDLE sessionHandle,
                                         WINBIO_UNIT_ID unitId)
{
    return qvsim::detail::winBioMonitorPresence(sessionHandle, unitId);
}

extern "C" HRESULT WinBioCancel(WINBIO_SESSION_HANDLE sessionHandle)
{
    return qvsim::detail::winBioCancel(sessionHandle);
}

// No table of handles is kept here, so there is nothing else to drop.
extern "C" HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE sessionHandle)
{
    return qvsim::detail::winBioCloseSession(sessionHandle);
}

// Memory goes back to the framework that handed it out rather than to this library's own
// allocator.
extern "C" HRESULT WinBioFree(PVOID address) { return qvsim::detail::winBioFree(address); }
