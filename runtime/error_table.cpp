/*
 * Turns results of the C runtime, Win32 and SQLite into the program's own error numbers, and finds
 * the name and message that belong to a number. Each conversion adds its source's base to a
 * non-zero result and leaves 0 alone, so 0 keeps meaning success. The lookup walks a constant
 * table up to its terminating row, so it needs no lock and the reference it returns stays valid
 * while the program runs. The conversions don't consult the table, so a converted code may have no
 * row there.
 */
#include "runtime/error_codes.h"

#include <iterator>

namespace nc::err {
namespace {

// The only copy of these names and messages. Two rows carry 1061; a lookup finds the first.
constexpr ErrorInfo kErrorTable[] = {
    {1025, "QV_EPERM", "Operation not permitted"},
    {1026, "QV_ENOENT", "No such file or directory"},
    {1027, "QV_ESRCH", "No such process"},
    {1028, "QV_EINTR", "Interrupted system call"},
    {1032, "QV_ENOEXEC", "Exec format error"},
    {1033, "QV_EBADF", "Bad file descriptor"},
    {1036, "QV_ENOMEM", "Cannot allocate memory"},
    {1037, "QV_EACCES", "Permission denied"},
    {1041, "QV_EEXIST", "File exists"},
    {1044, "QV_ENOTDIR", "Not a directory"},
    {1046, "QV_EINVAL", "Invalid argument"},
    {1058, "QV_ERANGE", "Result too large"},
    {1061, "QV_EALREADY", "Already in progress"},
    {1061, "QV_EOVERFLOW", "Value too large to be stored in data type"},
    {1134, "QV_ENOTIMPL", "Not implemented"},
    {1135, "QV_ENOTFOUND", "Not found"},
    {1136, "QV_EOUTOFRANGE", "Out of range"},
    {1137, "QV_EFAIL", "Failed"},
    {1138, "QV_ENOATTEMPTSLEFT", "No attempts left"},
    {1139, "QV_ETIMEOUT", "Operation timeout"},
    {1175, "QV_JSON_PARSE", "JSON cannot parse"},
    {1176, "QV_JSON_GENERATE", "JSON cannot generate"},
    {1177, "QV_JSON_INVALID_TREE", "JSON invalid tree"},
    {1178, "QV_JSON_INVALID_TYPE", "JSON invalid type"},
    {1229, "QV_SQLITE_DATABASE_BUSY", "SQL database file is locked"},
    {1232, "QV_SQLITE_READONLY", "Attempt to write a readonly database"},
    {1235, "QV_SQLITE_DATABASE_CORRUPT", "SQL database disk image is malformed"},
    {1238, "QV_SQLITE_CANTOPEN", "SQL database unable to open the file"},
    {1250, "QV_SQLITE_DATABASE_NOTADB", "SQL database file opened that is not a database"},
    {1275, "QV_HASH_DIGEST_NOT_SUPPORTED", "Hash digest is not supported"},
    {1276, "QV_HASH_FAIL", "Hash failed"},
    {1325, "QV_HTTP_INVALID_URL", "The URL is invalid"},
    {1326, "QV_HTTP_CANNOT_RESOLVE_NAME", "Cannot resolve name for the target server"},
    {1327, "QV_HTTP_CANNOT_CONNECT", "Unable to connect to the target server"},
    {1328, "QV_HTTP_CONNECTION_FAILED", "The connection to the target server failed"},
    {1329, "QV_HTTP_INVALID_REQUEST", "The HTTP request is invalid"},
    {1330, "QV_HTTP_INVALID_RESPONSE", "The HTTP response is invalid"},
    {1331, "QV_HTTP_INVALID_HEADER", "The HTTP header is invalid"},
    {1332, "QV_HTTP_HEADER_NOT_FOUND", "The HTTP header cannot be found"},
    {1333, "QV_HTTP_CERT_INVALID_CA", "The certificate has an invalid CA"},
    {1334, "QV_HTTP_CERT_INVALID_CN", "The certificate has an invalid CN"},
    {1335, "QV_HTTP_CERT_INVALID_DATE", "The certificate has an invalid Date"},
    {1336, "QV_HTTP_CERT_ERROR", "The certificate has an unknown error"},
    {1337, "QV_HTTP_TIMEOUT_ERROR", "The operation timed out"},
    {1338, "QV_HTTP_AUTHENTICATION_ERROR", "The server returned an authorization error"},
    {1375, "QV_AUTH_STATUS_NOT_FOUND", "The user was not found"},
    {1376, "QV_AUTH_STATUS_INVALID", "The server returned a status of invalid"},
    {1377, "QV_AUTH_STATUS_INVALID_GROUP", "The user has an invalid group membership"},
    {1378, "QV_AUTH_STATUS_INVALID_OTP", "The submitted OTP was invalid"},
    {1379, "QV_AUTH_STATUS_INVALID_KBA", "Knowledge base answer is incorrect"},
    {1380, "QV_AUTH_STATUS_INVALID_PIN", "The submitted PIN is invalid"},
    {1381, "QV_AUTH_STATUS_INVALID_USER_PASS", "The submitted username or password were invalid"},
    {1382, "QV_AUTH_STATUS_PASS_EXPIRED", "The user's password is expired"},
    {1383, "QV_AUTH_STATUS_PASS_MUST_CHANGE", "The user's password must be changed"},
    {1384, "QV_AUTH_STATUS_LOCK_OUT", "The user has been locked out"},
    {1385, "QV_AUTH_STATUS_DISABLED", "The user or feature is disabled"},
    {1386, "QV_AUTH_STATUS_SERVER_ERROR", "The server encountered an error"},
    {1387, "QV_AUTH_STATUS_SERVICE_UNAVAILABLE", "The server services are unavailable"},
    {1388, "QV_AUTH_STATUS_FAILED", "The server returned a status of failed"},
    {1389, "QV_AUTH_STATUS_UNKNOWN", "The server returned an unknown status"},
    {1390, "QV_AUTH_OFFLINE_NOT_FOUND", "No offline methods available."},
    {1391, "QV_AUTH_STATUS_NO_USERS_AVAILABLE", "No users available."},
    {1392, "QV_AUTH_STATUS_ACCOUNT_EXPIRED", "The user's account has expired."},
    {0, nullptr, nullptr},
};
// The count includes the terminating row, so adding a row means changing this number and its text.
// Only the count is checked: findError() also relies on the row with code 0 standing last, since
// it never reaches a row placed after it.
static_assert(std::size(kErrorTable) == 64, "63 rows and the terminating row");

}  // namespace

// A code without a row, such as 1425 or 4101, yields the terminating row, whose name and message
// are null, so callers must test them before use. Code 0 yields that same row, so the result
// doesn't tell success from an unknown code.
const ErrorInfo& findError(std::int32_t code) noexcept
{
    // The loop has no bounds check; the row with code 0 is what ends it. For 1061 it stops at
    // QV_EALREADY, so the QV_EOVERFLOW row is never returned.
    const ErrorInfo* row = kErrorTable;
    while (row->code != 0 && row->code != code) ++row;
    return *row;
}

bool isConnectivityError(std::int32_t code) noexcept
{
    // The general timeout 1139, the certificate errors 1333 to 1336 and the unavailable service
    // 1387 don't count as unreachable.
    return code == QV_HTTP_CANNOT_RESOLVE_NAME || code == QV_HTTP_CANNOT_CONNECT ||
           code == QV_HTTP_CONNECTION_FAILED || code == QV_HTTP_TIMEOUT_ERROR;
}

std::int32_t fromErrno(unsigned value) noexcept
{
    // ENOENT, 2, becomes 1026, which is QV_ENOENT. Without the zero test success would become
    // 1024, the generic error.
    return value == 0 ? 0 : static_cast<std::int32_t>(1024 + value);
}

std::int32_t fromWin32Error(unsigned value) noexcept
{
    // Access denied, 5, becomes 4101. The table's highest code is 1392, so findError() has no text
    // for it.
    return value == 0 ? 0 : static_cast<std::int32_t>(4096 + value);
}

// SQLITE_BUSY, 5, becomes 1229, which has a row; SQLITE_ERROR, 1, becomes 1225, which has none.
std::int32_t fromSqliteResult(int result) noexcept { return result == 0 ? 0 : 1224 + result; }

}  // namespace nc::err
