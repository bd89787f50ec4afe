// The Windows Biometric Framework as the module uses it: the types, constants and the eight
// functions of the run-time library "winbio" (platform/system32/winbio.cpp), with the
// function-pointer types a run-time loading wrapper holds. Layouts are those of Windows x64.
//
// The simulated framework behind them (platform/sim/biometrics.h) holds units per factor, the
// enrolments of the system pool and the open sessions. Sessions are asynchronous: every result
// reaches the session's completion routine on a framework thread, never the caller's, in the
// order the operations ended, as one WINBIO_ASYNC_RESULT allocated by the framework and given
// back with WinBioFree.
#pragma once

#include <cstddef>

#include "platform/advapi32.h"
#include "platform/windows_types.h"

// ---- Scalar types and constants -----------------------------------------------------------------

using WINBIO_BIOMETRIC_TYPE = ULONG;
using WINBIO_UNIT_ID = ULONG;
using WINBIO_SESSION_HANDLE = ULONG;
using WINBIO_POOL_TYPE = ULONG;
using WINBIO_SESSION_FLAGS = ULONG;
using WINBIO_OPERATION_TYPE = ULONG;
using WINBIO_BIOMETRIC_SENSOR_SUBTYPE = ULONG;
using WINBIO_CAPABILITIES = ULONG;
using WINBIO_BIOMETRIC_SUBTYPE = UCHAR;
using WINBIO_REJECT_DETAIL = ULONG;
using WINBIO_PRESENCE_CHANGE = ULONG;
using WINBIO_IDENTITY_TYPE = ULONG;
using WINBIO_PROTECTION_TICKET = ULONGLONG;

// Biometric factors; an enrolment mask combines them.
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FACIAL_FEATURES = 0x00000002;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_VOICE = 0x00000004;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FINGERPRINT = 0x00000008;

constexpr WINBIO_POOL_TYPE WINBIO_POOL_SYSTEM = 1;
constexpr WINBIO_POOL_TYPE WINBIO_POOL_PRIVATE = 2;

constexpr WINBIO_SESSION_FLAGS WINBIO_FLAG_DEFAULT = 0x00000000;

// Operations a completion reports.
constexpr WINBIO_OPERATION_TYPE WINBIO_OPERATION_OPEN = 1;
constexpr WINBIO_OPERATION_TYPE WINBIO_OPERATION_CLOSE = 2;
constexpr WINBIO_OPERATION_TYPE WINBIO_OPERATION_IDENTIFY = 4;
constexpr WINBIO_OPERATION_TYPE WINBIO_OPERATION_MONITOR_PRESENCE = 29;

// Kinds of identity.
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_NULL = 0;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_WILDCARD = 1;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_GUID = 2;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_SID = 3;

// What changed in front of a face camera.
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN = 0;
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL = 1;
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE = 2;
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE = 3;
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_DEPART = 4;
constexpr WINBIO_PRESENCE_CHANGE WINBIO_PRESENCE_CHANGE_TYPE_TRACK = 5;

// SECURITY_MAX_SID_SIZE comes with the security functions.
constexpr std::size_t WINBIO_MAX_STRING_LEN = 256;

// Results of the framework (facility 9).
constexpr HRESULT WINBIO_E_UNSUPPORTED_FACTOR = static_cast<HRESULT>(0x80098001u);
constexpr HRESULT WINBIO_E_INVALID_UNIT = static_cast<HRESULT>(0x80098002u);
constexpr HRESULT WINBIO_E_UNKNOWN_ID = static_cast<HRESULT>(0x80098003u);
constexpr HRESULT WINBIO_E_CANCELED = static_cast<HRESULT>(0x80098004u);
constexpr HRESULT WINBIO_E_NO_MATCH = static_cast<HRESULT>(0x80098005u);

// ---- Records ------------------------------------------------------------------------------------

using WINBIO_STRING = WCHAR[WINBIO_MAX_STRING_LEN];

struct WINBIO_VERSION {
    DWORD MajorVersion;
    DWORD MinorVersion;
};

// One biometric unit as the enumeration describes it.
struct WINBIO_UNIT_SCHEMA {
    WINBIO_UNIT_ID UnitId;
    WINBIO_POOL_TYPE PoolType;
    WINBIO_BIOMETRIC_TYPE BiometricFactor;
    WINBIO_BIOMETRIC_SENSOR_SUBTYPE SensorSubType;
    WINBIO_CAPABILITIES Capabilities;
    WINBIO_STRING DeviceInstanceId;
    WINBIO_STRING Description;
    WINBIO_STRING Manufacturer;
    WINBIO_STRING Model;
    WINBIO_STRING SerialNumber;
    WINBIO_VERSION FirmwareVersion;
};
static_assert(offsetof(WINBIO_UNIT_SCHEMA, BiometricFactor) == 8);
static_assert(offsetof(WINBIO_UNIT_SCHEMA, DeviceInstanceId) == 20);
static_assert(offsetof(WINBIO_UNIT_SCHEMA, FirmwareVersion) == 2580);
static_assert(sizeof(WINBIO_UNIT_SCHEMA) == 2588);

// Who an enrolment or a match belongs to; with WINBIO_ID_TYPE_SID, the account's binary SID.
struct WINBIO_IDENTITY {
    WINBIO_IDENTITY_TYPE Type;
    union {
        ULONG Null;
        ULONG Wildcard;
        GUID TemplateGuid;
        struct {
            ULONG Size;
            UCHAR Data[SECURITY_MAX_SID_SIZE];
        } AccountSid;
    } Value;
};
static_assert(offsetof(WINBIO_IDENTITY, Value) == 4);
static_assert(sizeof(WINBIO_IDENTITY) == 76);

// One face in view of a camera. The framework's engine data is carried opaque.
struct WINBIO_PRESENCE {
    WINBIO_BIOMETRIC_TYPE Factor;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    HRESULT Status;
    WINBIO_REJECT_DETAIL RejectDetail;
    WINBIO_IDENTITY Identity;
    ULONGLONG TrackingId;
    WINBIO_PROTECTION_TICKET Ticket;
    UCHAR Properties[80];
    struct {
        ULONG Size;
        UCHAR Data[32];
    } Authorization;
};
static_assert(offsetof(WINBIO_PRESENCE, Identity) == 16);
static_assert(offsetof(WINBIO_PRESENCE, TrackingId) == 96);
static_assert(offsetof(WINBIO_PRESENCE, Properties) == 112);
static_assert(sizeof(WINBIO_PRESENCE) == 232);

// One completed operation of an asynchronous session.
struct WINBIO_ASYNC_RESULT {
    WINBIO_SESSION_HANDLE SessionHandle;
    WINBIO_OPERATION_TYPE Operation;
    ULONGLONG SequenceNumber;
    LONGLONG TimeStamp;
    HRESULT ApiStatus;
    WINBIO_UNIT_ID UnitId;
    PVOID UserData;
    union {
        struct {
            WINBIO_IDENTITY Identity;
            WINBIO_BIOMETRIC_SUBTYPE SubFactor;
            WINBIO_REJECT_DETAIL RejectDetail;
        } Identify;
        struct {
            WINBIO_PRESENCE_CHANGE ChangeType;
            SIZE_T PresenceCount;
            WINBIO_PRESENCE* PresenceArray;
        } MonitorPresence;
    } Parameters;
};
using PWINBIO_ASYNC_RESULT = WINBIO_ASYNC_RESULT*;
static_assert(offsetof(WINBIO_ASYNC_RESULT, SequenceNumber) == 8);
static_assert(offsetof(WINBIO_ASYNC_RESULT, ApiStatus) == 24);
static_assert(offsetof(WINBIO_ASYNC_RESULT, UserData) == 32);
static_assert(offsetof(WINBIO_ASYNC_RESULT, Parameters) == 40);
static_assert(offsetof(WINBIO_ASYNC_RESULT, Parameters.Identify.RejectDetail) == 120);
static_assert(offsetof(WINBIO_ASYNC_RESULT, Parameters.MonitorPresence.PresenceArray) == 56);

// How an asynchronous session reports its completions; the stand-in supports the callback.
enum WINBIO_ASYNC_NOTIFICATION_METHOD {
    WINBIO_ASYNC_NOTIFY_NONE = 0,
    WINBIO_ASYNC_NOTIFY_CALLBACK = 1,
    WINBIO_ASYNC_NOTIFY_MESSAGE = 2,
};
static_assert(sizeof(WINBIO_ASYNC_NOTIFICATION_METHOD) == 4);

using PWINBIO_ASYNC_COMPLETION_CALLBACK = void (*)(PWINBIO_ASYNC_RESULT asyncResult);

// ---- Functions ----------------------------------------------------------------------------------
// Exported by the "winbio" library only; load it at run time. Every function can be made to fail
// with any HRESULT (qvsim::injectFailure, by its name); a failing call writes no output.

extern "C" {

// Opens an asynchronous session on the units of `factor` in `poolType`. The stand-in needs
// WINBIO_ASYNC_NOTIFY_CALLBACK with a routine (else E_INVALIDARG) and a factor the machine has
// units of (else WINBIO_E_INVALID_UNIT). With `asynchronousOpen` FALSE the handle is valid on
// return; with TRUE an open completion follows as well.
HRESULT WinBioAsyncOpenSession(WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE poolType,
                               WINBIO_SESSION_FLAGS flags, WINBIO_UNIT_ID* unitArray,
                               SIZE_T unitCount, GUID* databaseId,
                               WINBIO_ASYNC_NOTIFICATION_METHOD notificationMethod,
                               HWND targetWindow, UINT messageCode,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK callbackRoutine, PVOID userData,
                               BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* sessionHandle);

// The factors the account `accountOwner` (WINBIO_ID_TYPE_SID) has enrolled in the system pool.
HRESULT WinBioGetEnrolledFactors(WINBIO_IDENTITY* accountOwner,
                                 WINBIO_BIOMETRIC_TYPE* enrolledFactors);

// The units of `factor`, as one array to give back with WinBioFree (an array is handed out also
// when there is none).
HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor,
                                 WINBIO_UNIT_SCHEMA** unitSchemaArray, SIZE_T* unitCount);

// Starts an identification on a fingerprint session; it ends with the next finger touched (an
// identity, or WINBIO_E_UNKNOWN_ID with a null identity) or a cancellation. The outputs are
// those of a synchronous session and stay untouched. A session runs one operation at a time
// (another one gives HRESULT_FROM_WIN32(ERROR_BUSY)); an unknown handle gives E_HANDLE.
HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID* unitId,
                       WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                       WINBIO_REJECT_DETAIL* rejectDetail);

// Starts watching a face unit: every change of presence completes once, and the watch goes on
// until it is cancelled or the session closes.
HRESULT WinBioMonitorPresence(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID unitId);

// Cancels the session's pending operation, which completes with WINBIO_E_CANCELED.
HRESULT WinBioCancel(WINBIO_SESSION_HANDLE sessionHandle);

// Closes the session: a pending operation completes with WINBIO_E_CANCELED first, then the close
// completes (WINBIO_OPERATION_CLOSE, S_OK).
HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE sessionHandle);

// Gives back a block the framework handed out (a completion's result, a unit array).
HRESULT WinBioFree(PVOID address);

}

using WinBioAsyncOpenSessionFunction = decltype(&WinBioAsyncOpenSession);
using WinBioGetEnrolledFactorsFunction = decltype(&WinBioGetEnrolledFactors);
using WinBioEnumBiometricUnitsFunction = decltype(&WinBioEnumBiometricUnits);
using WinBioIdentifyFunction = decltype(&WinBioIdentify);
using WinBioMonitorPresenceFunction = decltype(&WinBioMonitorPresence);
using WinBioCancelFunction = decltype(&WinBioCancel);
using WinBioCloseSessionFunction = decltype(&WinBioCloseSession);
using WinBioFreeFunction = decltype(&WinBioFree);
