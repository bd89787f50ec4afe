/*
 * Gives each exception class its message context, code and log level, and passes them to the base
 * constructor, which joins context and detail with a colon and logs the result. Most classes only
 * forward fixed values. Three shape their input first: InvalidArgument words its detail,
 * AbortLoginException narrows its code to an accepted set, and WrappedException takes its name and
 * message from the error table. That work happens in the initializer lists because the base has to
 * receive the final values.
 */
#include "runtime/exceptions.h"

#include "runtime/error_codes.h"

namespace nc {
namespace {

// Shared by the refused and the aborted logon, so the two are told apart by type, not by the start
// of the message.
constexpr const char* kLoginValidationContext = "There was an error validating the credential";

// A single word names an argument; anything with white space is a sentence of the caller's.
std::string invalidArgumentDetail(const std::string& argument)
{
    // The argument timeout becomes: Invalid or incorrect argument "timeout" used. An empty
    // argument takes this branch too and shows as a pair of quotes with nothing between them.
    if (argument.empty() || argument.find_first_of(" \t\n\r") == std::string::npos)
        return "Invalid or incorrect argument \"" + argument + "\" used";
    return argument;
}

// Runs while the base constructor's arguments are evaluated, so its log line comes before the
// exception's own construction line.
std::int32_t restrictAbortCode(std::int32_t code)
{
    if (AbortLoginException::keepsCode(code)) return code;
    // The exception will carry only 1425, so this line is where the code it replaces is recorded.
    logging::write(logging::DEBUG, "Error '", code, "' it's standarized to ",
                   err::QV_VALIDATION_INTERNAL_ERROR, "(QV_VALIDATION_INTERNAL_ERROR).");
    return err::QV_VALIDATION_INTERNAL_ERROR;
}

}  // namespace

InvalidArgument::InvalidArgument(const std::string& where, const std::string& argument,
                                 std::int32_t code)
    : Exception(code, where, invalidArgumentDetail(argument))
{
}

NotFound::NotFound(const std::string& text)
    : Exception(err::GENERIC_ERROR, text, "Item not found")
{
}

AsyncTaskException::AsyncTaskException(std::int32_t code, const std::string& detail)
    : Exception(code, "AsyncTaskException", detail)
{
}

// OFF makes the base skip the construction line altogether.
QueueTimeoutException::QueueTimeoutException(const std::string& detail)
    : Exception(err::QV_ETIMEOUT, "QueueTimeoutException", detail, logging::OFF)
{
}

// Carries the same code, 1046, as ConcurrentTasksTimeOut, so callers must tell the two apart by
// type and not by getCode().
ConcurrentTasksEmpty::ConcurrentTasksEmpty()
    : Exception(err::QV_EINVAL, "ConcurrentTasksEmpty", "No more tasks to run and results to get",
                logging::TRACE)
{
}

ConcurrentTasksTimeOut::ConcurrentTasksTimeOut()
    : Exception(err::QV_EINVAL, "ConcurrentTasksTimeOut", "Time out trying to get a result",
                logging::TRACE)
{
}

// Uses the constructor without a context, so what() returns the caller's message unchanged.
UserCreationException::UserCreationException(std::int32_t code, const std::string& message)
    : Exception(code, message)
{
}

// The code is passed on as it is, so 1381 stays 1381 here while AbortLoginException turns it into
// 1425. With the default empty detail the message ends in a colon and a space.
FailLoginException::FailLoginException(std::int32_t code, const std::string& detail)
    : Exception(code, kLoginValidationContext, detail)
{
}

bool AbortLoginException::keepsCode(std::int32_t code) noexcept
{
    // Of the logon results, 1433, 1434, 1441 and 1442 are left out and so become 1425. 1425 is not
    // listed either: it maps to itself, but restrictAbortCode() still logs the replacement.
    switch (code) {
    case 1137: case 1138: case 1326: case 1327: case 1328: case 1337:
    case 1384: case 1386: case 1388:
    case 1426: case 1427: case 1428: case 1429: case 1430: case 1431: case 1432:
    case 1435: case 1436: case 1437: case 1438: case 1439: case 1440:
    case 1443: case 1444:
        return true;
    default:
        return false;
    }
}

AbortLoginException::AbortLoginException(std::int32_t code, const std::string& detail)
    : Exception(restrictAbortCode(code), kLoginValidationContext, detail)
{
}

TimeoutLoginException::TimeoutLoginException(const std::string& detail)
    : Exception(err::LOGON_TIMED_OUT, "Logon attempt timed out", detail)
{
}

FatalErrorException::FatalErrorException(const std::string& detail)
    : Exception(err::QV_EFAIL, "FatalErrorException", detail)
{
}

DataStoreTableException::DataStoreTableException(std::int32_t code, const std::string& detail)
    : Exception(code, "DataStoreTableException", detail)
{
}

DataStoreException::DataStoreException(std::int32_t code, const std::string& detail)
    : Exception(code, "DataStoreException", detail)
{
}

KeyValueDBException::KeyValueDBException(std::int32_t code, const std::string& detail)
    : Exception(code, "KeyValueDBException", detail)
{
}

ConfigurationDBException::ConfigurationDBException(std::int32_t code, const std::string& detail)
    : Exception(code, "ConfigurationDBException", detail)
{
}

PreferencesException::PreferencesException(std::int32_t code, const std::string& detail)
    : Exception(code, "PreferencesException", detail)
{
}

JsonException::JsonException(const std::string& detail)
    : Exception(err::QV_JSON_PARSE, "JSON Validation", detail)
{
}

// Looks the row up once and hands it to the private constructor, which needs it for the code, the
// context and the detail.
WrappedException::WrappedException(std::int32_t code, const std::string& detail)
    : WrappedException(err::findError(code), code, detail)
{
}

WrappedException::WrappedException(const err::ErrorInfo& row, std::int32_t code,
                                   const std::string& detail)
    : Exception(row.code != 0 ? row.code : err::QV_ENOTIMPL,
                row.name != nullptr ? std::string(row.name)
                                    : "Original error code: " + std::to_string(code),
                !detail.empty() ? detail : std::string(row.message != nullptr ? row.message : "???"))
{
}

namespace win {

WinException::WinException(std::int32_t code, const std::string& context, const std::string& detail,
                           std::uint32_t status)
    : Exception(code, context, detail), status_(status)
{
}

// Leaves status_ at its default of 0 and uses the generic code 1024.
WinException::WinException(const std::string& context, const std::string& detail)
    : Exception(err::GENERIC_ERROR, context, detail)
{
}

}  // namespace win

namespace library {

UnableToLoadLibrarydException::UnableToLoadLibrarydException(const std::string& libraryName)
    : Exception(err::GENERIC_ERROR, "Unable to load library", libraryName)
{
}

// A missing export reads, for example, "Unable to load function: ntdll - RtlGetVersion".
UnableToLoadLibraryFunctionException::UnableToLoadLibraryFunctionException(
    const std::string& libraryName, const std::string& functionName)
    : Exception(err::GENERIC_ERROR, "Unable to load function", libraryName + " - " + functionName)
{
}

}  // namespace library

}  // namespace nc

DomainNotAvailableException::DomainNotAvailableException()
    : nc::Exception(nc::err::QV_EFAIL, std::string("Computer domain not available."))
{
}
