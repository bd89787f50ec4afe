// The exception classes of the runtime and storage components. Each fixes the first words of its
// message (the context), often its code, and the level of its construction log line.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error_codes.h"
#include "runtime/exception.h"

namespace nc {

// where + ": " + a rule on the argument: a single word is quoted, a sentence is taken as it is.
class InvalidArgument : public Exception {
public:
    InvalidArgument(const std::string& where, const std::string& argument, std::int32_t code);
};

class NotFound : public Exception {
public:
    explicit NotFound(const std::string& text);
};

// An exception made from a program error code alone; its message comes from the error table.
class WrappedException : public Exception {
public:
    explicit WrappedException(std::int32_t code, const std::string& detail = {});

private:
    WrappedException(const err::ErrorInfo& row, std::int32_t code, const std::string& detail);
};

class AsyncTaskException : public Exception {
public:
    AsyncTaskException(std::int32_t code, const std::string& detail);
};

// Raised by a timed pop; never logged (timing out is the normal way to end a wait).
class QueueTimeoutException : public Exception {
public:
    explicit QueueTimeoutException(const std::string& detail);
};

class ConcurrentTasksEmpty : public Exception {
public:
    ConcurrentTasksEmpty();
};

class ConcurrentTasksTimeOut : public Exception {
public:
    ConcurrentTasksTimeOut();
};

class UserCreationException : public Exception {
public:
    UserCreationException(std::int32_t code, const std::string& message);
};

// A refused logon attempt; keeps any code.
class FailLoginException : public Exception {
public:
    FailLoginException(std::int32_t code, const std::string& detail = {});
};

// An aborted logon attempt. Only the codes a tile knows how to present are kept; any other code
// becomes 1425 (internal validation error).
class AbortLoginException : public Exception {
public:
    AbortLoginException(std::int32_t code, const std::string& detail = {});
    static bool keepsCode(std::int32_t code) noexcept;
};

class TimeoutLoginException : public Exception {
public:
    explicit TimeoutLoginException(const std::string& detail);
};

class FatalErrorException : public Exception {
public:
    explicit FatalErrorException(const std::string& detail);
};

class DataStoreTableException : public Exception {
public:
    DataStoreTableException(std::int32_t code, const std::string& detail);
};

class DataStoreException : public Exception {
public:
    DataStoreException(std::int32_t code, const std::string& detail);
};

class KeyValueDBException : public Exception {
public:
    KeyValueDBException(std::int32_t code, const std::string& detail);
};

class ConfigurationDBException : public Exception {
public:
    ConfigurationDBException(std::int32_t code, const std::string& detail);
};

class PreferencesException : public Exception {
public:
    PreferencesException(std::int32_t code, const std::string& detail);
};

class JsonException : public Exception {
public:
    explicit JsonException(const std::string& detail);
};

namespace win {

// A failed Windows call. Besides the program error code it keeps the raw status the call
// reported (0 when built without one), for callers that must tell statuses apart.
class WinException : public Exception {
public:
    WinException(std::int32_t code, const std::string& context, const std::string& detail,
                 std::uint32_t status = 0);
    WinException(const std::string& context, const std::string& detail);

    std::uint32_t getStatus() const noexcept { return status_; }

private:
    std::uint32_t status_ = 0;
};

}  // namespace win

namespace library {

class UnableToLoadLibrarydException : public Exception {
public:
    explicit UnableToLoadLibrarydException(const std::string& libraryName);
};

class UnableToLoadLibraryFunctionException : public Exception {
public:
    UnableToLoadLibraryFunctionException(const std::string& libraryName,
                                         const std::string& functionName);
};

}  // namespace library

}  // namespace nc

// Raised when the computer's domain cannot be determined.
class DomainNotAvailableException : public nc::Exception {
public:
    DomainNotAvailableException();
};
