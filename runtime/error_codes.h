// Program error codes: the numbering, the error table that names 63 of them, and the conversions
// from C runtime, Win32 and SQLite results.
//
//   0            success (routines that return a code instead of throwing)
//   1024         generic error
//   1025..1061   C runtime errors (1024 + errno)
//   1134..1139   general program errors
//   1175..1178   JSON errors
//   1224 + r     SQLite result code r
//   1275, 1276   hashing errors
//   1325..1338   HTTP transport and certificate errors
//   1375..1392   identity-server statuses and offline results
//   1425..1444   logon-validation results (no table rows)
//   4096 + e     Win32 error e
#pragma once

#include <cstdint>

namespace nc::err {

struct ErrorInfo {
    std::int32_t code;
    const char* name;     // "QV_..."; null in the terminating row
    const char* message;  // null in the terminating row
};

inline constexpr std::int32_t SUCCESS = 0;
inline constexpr std::int32_t GENERIC_ERROR = 1024;

// Codes with a row in the error table.
inline constexpr std::int32_t QV_EPERM = 1025;
inline constexpr std::int32_t QV_ENOENT = 1026;
inline constexpr std::int32_t QV_ESRCH = 1027;
inline constexpr std::int32_t QV_EINTR = 1028;
inline constexpr std::int32_t QV_ENOEXEC = 1032;
inline constexpr std::int32_t QV_EBADF = 1033;
inline constexpr std::int32_t QV_ENOMEM = 1036;
inline constexpr std::int32_t QV_EACCES = 1037;
inline constexpr std::int32_t QV_EEXIST = 1041;
inline constexpr std::int32_t QV_ENOTDIR = 1044;
inline constexpr std::int32_t QV_EINVAL = 1046;
inline constexpr std::int32_t QV_ERANGE = 1058;
inline constexpr std::int32_t QV_EALREADY = 1061;
inline constexpr std::int32_t QV_EOVERFLOW = 1061;
inline constexpr std::int32_t QV_ENOTIMPL = 1134;
inline constexpr std::int32_t QV_ENOTFOUND = 1135;
inline constexpr std::int32_t QV_EOUTOFRANGE = 1136;
inline constexpr std::int32_t QV_EFAIL = 1137;
inline constexpr std::int32_t QV_ENOATTEMPTSLEFT = 1138;
inline constexpr std::int32_t QV_ETIMEOUT = 1139;
inline constexpr std::int32_t QV_JSON_PARSE = 1175;
inline constexpr std::int32_t QV_JSON_GENERATE = 1176;
inline constexpr std::int32_t QV_JSON_INVALID_TREE = 1177;
inline constexpr std::int32_t QV_JSON_INVALID_TYPE = 1178;
inline constexpr std::int32_t QV_SQLITE_DATABASE_BUSY = 1229;
inline constexpr std::int32_t QV_SQLITE_READONLY = 1232;
inline constexpr std::int32_t QV_SQLITE_DATABASE_CORRUPT = 1235;
inline constexpr std::int32_t QV_SQLITE_CANTOPEN = 1238;
inline constexpr std::int32_t QV_SQLITE_DATABASE_NOTADB = 1250;
inline constexpr std::int32_t QV_HASH_DIGEST_NOT_SUPPORTED = 1275;
inline constexpr std::int32_t QV_HASH_FAIL = 1276;
inline constexpr std::int32_t QV_HTTP_INVALID_URL = 1325;
inline constexpr std::int32_t QV_HTTP_CANNOT_RESOLVE_NAME = 1326;
inline constexpr std::int32_t QV_HTTP_CANNOT_CONNECT = 1327;
inline constexpr std::int32_t QV_HTTP_CONNECTION_FAILED = 1328;
inline constexpr std::int32_t QV_HTTP_INVALID_REQUEST = 1329;
inline constexpr std::int32_t QV_HTTP_INVALID_RESPONSE = 1330;
inline constexpr std::int32_t QV_HTTP_INVALID_HEADER = 1331;
inline constexpr std::int32_t QV_HTTP_HEADER_NOT_FOUND = 1332;
inline constexpr std::int32_t QV_HTTP_CERT_INVALID_CA = 1333;
inline constexpr std::int32_t QV_HTTP_CERT_INVALID_CN = 1334;
inline constexpr std::int32_t QV_HTTP_CERT_INVALID_DATE = 1335;
inline constexpr std::int32_t QV_HTTP_CERT_ERROR = 1336;
inline constexpr std::int32_t QV_HTTP_TIMEOUT_ERROR = 1337;
inline constexpr std::int32_t QV_HTTP_AUTHENTICATION_ERROR = 1338;
inline constexpr std::int32_t QV_AUTH_STATUS_NOT_FOUND = 1375;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID = 1376;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID_GROUP = 1377;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID_OTP = 1378;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID_KBA = 1379;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID_PIN = 1380;
inline constexpr std::int32_t QV_AUTH_STATUS_INVALID_USER_PASS = 1381;
inline constexpr std::int32_t QV_AUTH_STATUS_PASS_EXPIRED = 1382;
inline constexpr std::int32_t QV_AUTH_STATUS_PASS_MUST_CHANGE = 1383;
inline constexpr std::int32_t QV_AUTH_STATUS_LOCK_OUT = 1384;
inline constexpr std::int32_t QV_AUTH_STATUS_DISABLED = 1385;
inline constexpr std::int32_t QV_AUTH_STATUS_SERVER_ERROR = 1386;
inline constexpr std::int32_t QV_AUTH_STATUS_SERVICE_UNAVAILABLE = 1387;
inline constexpr std::int32_t QV_AUTH_STATUS_FAILED = 1388;
inline constexpr std::int32_t QV_AUTH_STATUS_UNKNOWN = 1389;
inline constexpr std::int32_t QV_AUTH_OFFLINE_NOT_FOUND = 1390;
inline constexpr std::int32_t QV_AUTH_STATUS_NO_USERS_AVAILABLE = 1391;
inline constexpr std::int32_t QV_AUTH_STATUS_ACCOUNT_EXPIRED = 1392;

// Logon-validation results. Only 1425 has a name of its own in the logs.
inline constexpr std::int32_t QV_VALIDATION_INTERNAL_ERROR = 1425;
inline constexpr std::int32_t LOGON_TIMED_OUT = 1426;
inline constexpr std::int32_t LOGON_USERNAME_MISSING = 1427;
inline constexpr std::int32_t LOGON_PASSWORD_MISSING = 1428;
inline constexpr std::int32_t LOGON_SMARTCARD_PIN_MISSING = 1429;
inline constexpr std::int32_t LOGON_CAPABILITY_DATA_INCOMPLETE = 1430;
inline constexpr std::int32_t LOGON_PASSCODE_MISSING = 1431;
inline constexpr std::int32_t LOGON_ANSWER_MISSING = 1432;
inline constexpr std::int32_t LOGON_APPROVAL_DENIED = 1433;
inline constexpr std::int32_t LOGON_FIDO_CREDENTIAL_REJECTED = 1434;
inline constexpr std::int32_t LOGON_PASSCODE_ALREADY_USED = 1435;
inline constexpr std::int32_t LOGON_CANCELLED = 1436;
inline constexpr std::int32_t LOGON_ACCESS_DENIED = 1437;
inline constexpr std::int32_t LOGON_VALUE_INCORRECT = 1438;
inline constexpr std::int32_t LOGON_FIDO_PIN_WRONG = 1439;
inline constexpr std::int32_t LOGON_FIDO_PIN_NOT_SET = 1440;
inline constexpr std::int32_t LOGON_PASSWORD_LOGON_TIMED_OUT = 1441;
inline constexpr std::int32_t LOGON_MORE_INFORMATION_REQUIRED = 1442;
inline constexpr std::int32_t LOGON_SECURITY_KEY_NOT_REGISTERED = 1443;
inline constexpr std::int32_t LOGON_FIDO2_NOT_AVAILABLE = 1444;

// A logon-validation result and the id of the localized message the tiles show for it.
struct LogonResultText {
    std::int32_t code;
    int messageId;
};
inline constexpr LogonResultText LOGON_RESULT_TEXTS[] = {
    {1425, 60},  {1426, 68},  {1427, 74},  {1428, 72},  {1429, 75},  {1430, 60},  {1431, 73},
    {1432, 112}, {1433, 67},  {1434, 37},  {1435, 120}, {1436, 38},  {1437, 70},  {1438, 49},
    {1439, 37},  {1440, 171}, {1441, 71},  {1442, 76},  {1443, 170}, {1444, 172},
};

// The first row whose code equals `code`, or the terminating row (code 0, no name, no message).
const ErrorInfo& findError(std::int32_t code) noexcept;

// True when the code means that the server could not be reached (1326, 1327, 1328, 1337).
bool isConnectivityError(std::int32_t code) noexcept;

// What a routine that turns a caught exception into a returned code gives for the exception's
// `code`: the code itself, or `failure` when it is 0, which its callers would take for success.
constexpr std::int32_t failureCode(std::int32_t code, std::int32_t failure) noexcept
{
    return code != SUCCESS ? code : failure;
}

// 0 for 0, else 1024 + value.
std::int32_t fromErrno(unsigned value) noexcept;
// 0 for 0, else 4096 + value.
std::int32_t fromWin32Error(unsigned value) noexcept;
// 0 for 0, else 1224 + result.
std::int32_t fromSqliteResult(int result) noexcept;

}  // namespace nc::err
