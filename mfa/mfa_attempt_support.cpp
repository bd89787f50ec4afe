/*
 * Keeps and logs the exception of a failed Connect step, and destroys packed credential blocks
 * that are not handed out.
 */
#include "mfa/mfa_attempt_support.h"

#include <exception>

#include "mfa/mfa_attempt.h"
#include "platform/ole32.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"

namespace kestrov::attempt {

void storeConnectError(MFAAttempt& call)
{
    call.keepError(std::current_exception());
    try {
        // Rethrows the exception in flight to sort it by type; outside a catch block this would
        // terminate the process.
        throw;
    } catch (const nc::Exception& e) {
        nc::logging::error("Exception caught: (", e.getCode(), ") ", e.what());
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught");
    }
}

void discardPacked(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) noexcept
{
    if (pcpcs->rgbSerialization != nullptr) {
        nc::secureZero(pcpcs->rgbSerialization, pcpcs->cbSerialization);
        CoTaskMemFree(pcpcs->rgbSerialization);
    }
    // Emptied so that a second call finds null and frees nothing twice.
    pcpcs->rgbSerialization = nullptr;
    pcpcs->cbSerialization = 0;
}

}  // namespace kestrov::attempt
