// The answers of the simulated Windows Biometric Framework, shared by libqvplatform.so and the
// "winbio" system library (platform/system32/winbio.cpp), whose references to them resolve at
// load time against the loaded libqvplatform.so.
#pragma once

#include "platform/winbio.h"

namespace qvsim::detail {

HRESULT winBioAsyncOpenSession(WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE poolType,
                               WINBIO_SESSION_FLAGS flags, WINBIO_UNIT_ID* unitArray,
                               SIZE_T unitCount, GUID* databaseId,
                               WINBIO_ASYNC_NOTIFICATION_METHOD notificationMethod,
                               HWND targetWindow, UINT messageCode,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK callbackRoutine, PVOID userData,
                               BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* sessionHandle);
HRESULT winBioGetEnrolledFactors(WINBIO_IDENTITY* accountOwner,
                                 WINBIO_BIOMETRIC_TYPE* enrolledFactors);
HRESULT winBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor,
                                 WINBIO_UNIT_SCHEMA** unitSchemaArray, SIZE_T* unitCount);
HRESULT winBioIdentify(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID* unitId,
                       WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                       WINBIO_REJECT_DETAIL* rejectDetail);
HRESULT winBioMonitorPresence(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID unitId);
HRESULT winBioCancel(WINBIO_SESSION_HANDLE sessionHandle);
HRESULT winBioCloseSession(WINBIO_SESSION_HANDLE sessionHandle);
HRESULT winBioFree(PVOID address);

}  // namespace qvsim::detail
