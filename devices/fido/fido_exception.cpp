/*
 * Turns a libfido2 failure into one of a small family of exceptions, pairing each class with a
 * program code and keeping the libfido2 code beside it. Every constructor ends in the protected
 * one, which hands program code, place and text to nc::Exception. Failures reported by a libfido2
 * call come in through throwFidoException, which logs, builds the text and then picks the class;
 * the variant with a device path only extends the message and forwards to it.
 */
#include "devices/fido/fido_exception.h"

#include <fido.h>

#include "runtime/error_codes.h"
#include "runtime/log.h"

namespace nc::fido {

FidoException::FidoException(const std::string& where, const std::string& message, int fidoCode)
    : FidoException(err::GENERIC_ERROR, where, message, fidoCode)
{
}

FidoException::FidoException(std::int32_t programCode, const std::string& where,
                             const std::string& message, int fidoCode)
    : nc::Exception(programCode, where, message), fidoCode_(fidoCode)
{
}

FidoActTimeoutEx::FidoActTimeoutEx(const std::string& where, const std::string& message,
                                   int fidoCode)
    : FidoException(err::LOGON_TIMED_OUT, where, message, fidoCode)
{
}

FidoInvalidCredentialEx::FidoInvalidCredentialEx(const std::string& where,
                                                 const std::string& message, int fidoCode)
    : FidoException(err::LOGON_FIDO_CREDENTIAL_REJECTED, where, message, fidoCode)
{
}

// Shares GENERIC_ERROR with the plain FidoException, so callers can tell it apart only by its type
// or by getFidoCode().
FidoUserActPendingEx::FidoUserActPendingEx(const std::string& where, const std::string& message,
                                           int fidoCode)
    : FidoException(err::GENERIC_ERROR, where, message, fidoCode)
{
}

FidoKeepaliveCancelEx::FidoKeepaliveCancelEx(const std::string& where, const std::string& message,
                                             int fidoCode)
    : FidoException(err::LOGON_CANCELLED, where, message, fidoCode)
{
}

FidoUNoCredentialsgEx::FidoUNoCredentialsgEx(const std::string& where, const std::string& message,
                                             int fidoCode)
    : FidoException(err::GENERIC_ERROR, where, message, fidoCode)
{
}

FidoPinInvalidEx::FidoPinInvalidEx(const std::string& where, const std::string& message,
                                   int fidoCode)
    : FidoException(err::LOGON_FIDO_PIN_WRONG, where, message, fidoCode)
{
}

// FIDO_OK goes in as the code, so getFidoCode() answers 0; throwFidoException never picks this
// class, so it has to be thrown directly.
FidoIncompleteAssertionEx::FidoIncompleteAssertionEx(const std::string& where,
                                                     const std::string& message)
    : FidoException(err::QV_VALIDATION_INTERNAL_ERROR, where, message, FIDO_OK)
{
}

void logFidoError(int fidoCode, const std::string& function)
{
    logging::error("fido error: ", fidoCode, " at: ", function);
}

void throwFidoException(const std::string& where, int fidoCode, const std::string& message)
{
    logging::error("FidoException: ", where, "  ", message);
    // The log line above carries the bare message; only the exception's text gets the code. Code
    // 49 (FIDO_ERR_PIN_INVALID) with the message "Unable to sign" gives "Unable to sign, fido
    // error: (49) FIDO_ERR_PIN_INVALID".
    std::string text = message;
    if (fidoCode != FIDO_OK)
        text += ", fido error: (" + std::to_string(fidoCode) + ") " + fido_strerr(fidoCode);

    switch (fidoCode) {
    case FIDO_ERR_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_ACTION_TIMEOUT:
        throw FidoActTimeoutEx(where, text, fidoCode);
    case FIDO_ERR_INVALID_CREDENTIAL:
        throw FidoInvalidCredentialEx(where, text, fidoCode);
    case FIDO_ERR_USER_ACTION_PENDING:
        throw FidoUserActPendingEx(where, text, fidoCode);
    case FIDO_ERR_KEEPALIVE_CANCEL:
        throw FidoKeepaliveCancelEx(where, text, fidoCode);
    case FIDO_ERR_NO_CREDENTIALS:
        throw FidoUNoCredentialsgEx(where, text, fidoCode);
    case FIDO_ERR_PIN_INVALID:
    case FIDO_ERR_PIN_AUTH_BLOCKED:
        throw FidoPinInvalidEx(where, text, fidoCode);
    // Codes without a class of their own land here, and so does FIDO_OK, which callers pass when a
    // libfido2 allocation returned null.
    default:
        throw FidoException(where, text, fidoCode);
    }
}

void throwFidoException(const std::string& where, int fidoCode, const std::string& message,
                        const std::string& devicePath)
{
    throwFidoException(where, fidoCode, message + " (device path: " + devicePath + ")");
}

}  // namespace nc::fido
