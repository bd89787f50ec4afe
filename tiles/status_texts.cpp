// The sentence a tile shows for a program error code: the result of a failed logon attempt or of a
// failed background load, in its status line or in what it reports to LogonUI.
#include "loginflow/installation_without_idp/installation_without_idp.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "tiles/credential.h"

namespace kestrov {
namespace {

// "User authentication failed.": what a code without a sentence of its own gets.
constexpr int kAuthenticationFailed = 37;

// The message id for `code`; kAuthenticationFailed, with a WARN line, for a code not listed.
// Codes are compared whole: a Win32 error carried as 4096 + error is never taken for the program
// code of the same digits.
int messageIdFor(int code)
{
    using namespace nc::err;
    switch (code) {
    case QV_ENOTFOUND:
        return 59;
    case QV_EFAIL:
    case QV_VALIDATION_INTERNAL_ERROR:
    case LOGON_CAPABILITY_DATA_INCOMPLETE:
        return 60;
    case QV_HTTP_CANNOT_RESOLVE_NAME:
    case QV_HTTP_CANNOT_CONNECT:
    case QV_HTTP_CONNECTION_FAILED:
    case QV_HTTP_TIMEOUT_ERROR:
        return 69;  // "Server connection lost."
    case QV_HTTP_AUTHENTICATION_ERROR:
        // The server refused the program's own credentials, which is a set-up fault.
        nc::logging::error("Unable to validate API, please check computer clock, api id and api "
                           "secret on the config");
        return 84;
    case QV_AUTH_STATUS_NOT_FOUND:
        return 62;
    case QV_AUTH_STATUS_INVALID_GROUP:
        return 64;
    case QV_AUTH_STATUS_PASS_EXPIRED:
        return 53;
    case QV_AUTH_STATUS_PASS_MUST_CHANGE:
        return 51;
    case QV_AUTH_STATUS_LOCK_OUT:
        return 65;
    case QV_AUTH_STATUS_DISABLED:
        return 66;
    case QV_AUTH_STATUS_SERVER_ERROR:
    case QV_AUTH_STATUS_FAILED:
        return 61;
    case QV_AUTH_OFFLINE_NOT_FOUND:
        // Offline without a usable method: an installation that has never reached the server
        // cannot have any, which calls for the administrator rather than for the network.
        return nc::installation_without_idp::isWorkingWithoutFirstIDPConnection() ? 47 : 111;
    case QV_AUTH_STATUS_ACCOUNT_EXPIRED:
        return 150;
    case LOGON_TIMED_OUT:
        return 68;
    case LOGON_USERNAME_MISSING:
        return 74;
    case LOGON_PASSWORD_MISSING:
        return 72;
    case LOGON_SMARTCARD_PIN_MISSING:
        return 75;
    case LOGON_PASSCODE_MISSING:
        return 73;
    case LOGON_ANSWER_MISSING:
        return 112;
    case LOGON_APPROVAL_DENIED:
        return 67;
    case LOGON_FIDO_CREDENTIAL_REJECTED:
        return kAuthenticationFailed;  // a sentence of its own that happens to be the default one
    case LOGON_PASSCODE_ALREADY_USED:
        return 120;
    case LOGON_CANCELLED:
        return 38;
    case LOGON_ACCESS_DENIED:
        return 70;
    case LOGON_VALUE_INCORRECT:
        return 49;
    case LOGON_FIDO_PIN_NOT_SET:
        return 171;
    case LOGON_PASSWORD_LOGON_TIMED_OUT:
        return 71;
    case LOGON_MORE_INFORMATION_REQUIRED:
        return 76;
    case LOGON_SECURITY_KEY_NOT_REGISTERED:
        return 170;
    case LOGON_FIDO2_NOT_AVAILABLE:
        return 172;
    default:
        nc::logging::warn("unhandled error code in translateStatus: ", code);
        return kAuthenticationFailed;
    }
}

}  // namespace

std::string Credential::translateStatus(int code)
{
    if (code == nc::err::SUCCESS) return {};
    return nc::i18n::getMessage(messageIdFor(code));
}

}  // namespace kestrov
