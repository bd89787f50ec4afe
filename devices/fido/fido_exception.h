// The exceptions with which every libfido2 failure is raised, and the functions that raise them.
// The class follows the libfido2 code, so that callers can tell a time-out, a wrong PIN or a
// cancel from everything else by type and by program code.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::fido {

// An nc::Exception that also keeps the libfido2 code of the failure (0 when it has none).
class FidoException : public nc::Exception {
public:
    FidoException(const std::string& where, const std::string& message, int fidoCode);

    int getFidoCode() const noexcept { return fidoCode_; }

protected:
    FidoException(std::int32_t programCode, const std::string& where, const std::string& message,
                  int fidoCode);

private:
    int fidoCode_;
};

// The key's own time-outs: message, user action, action.
class FidoActTimeoutEx : public FidoException {
public:
    FidoActTimeoutEx(const std::string& where, const std::string& message, int fidoCode);
};

class FidoInvalidCredentialEx : public FidoException {
public:
    FidoInvalidCredentialEx(const std::string& where, const std::string& message, int fidoCode);
};

class FidoUserActPendingEx : public FidoException {
public:
    FidoUserActPendingEx(const std::string& where, const std::string& message, int fidoCode);
};

class FidoKeepaliveCancelEx : public FidoException {
public:
    FidoKeepaliveCancelEx(const std::string& where, const std::string& message, int fidoCode);
};

class FidoUNoCredentialsgEx : public FidoException {
public:
    FidoUNoCredentialsgEx(const std::string& where, const std::string& message, int fidoCode);
};

// A wrong PIN, or PIN authentication blocked until the key is plugged in again.
class FidoPinInvalidEx : public FidoException {
public:
    FidoPinInvalidEx(const std::string& where, const std::string& message, int fidoCode);
};

// A key's assertion that lacks its authenticator data or its signature: libfido2 takes such an
// answer as a success, but it can never verify. No libfido2 code; the program code is the one of
// an unexpected failure (1425), which is also what the server's refusal of it would give.
class FidoIncompleteAssertionEx : public FidoException {
public:
    FidoIncompleteAssertionEx(const std::string& where, const std::string& message);
};

// ERROR "fido error: <code> at: <function>".
void logFidoError(int fidoCode, const std::string& function);

// Writes ERROR "FidoException: <where>  <message>", appends ", fido error: (<code>) <text>" to the
// message when the code is not 0, and raises the class that the code calls for. `where` names the
// libfido2 function (or the step) that failed.
[[noreturn]] void throwFidoException(const std::string& where, int fidoCode,
                                     const std::string& message);
// The same with the device's path added to the message, for failures that several keys polled at
// once could have raised.
[[noreturn]] void throwFidoException(const std::string& where, int fidoCode,
                                     const std::string& message, const std::string& devicePath);

}  // namespace nc::fido
