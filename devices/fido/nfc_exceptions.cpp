/*
 * Maps smart-card failures to exception classes and decides which code each carries. The two
 * status-specific classes keep the WinSCard status as their code, while the custom_ctap classes
 * carry QV_EFAIL. throwScardFailure makes the choice from the status, and callers supply the step
 * as the beginning of the text.
 */
#include "devices/fido/nfc_exceptions.h"

#include "platform/winscard.h"
#include "runtime/error_codes.h"
#include "runtime/system_error.h"

namespace nc::fido {
namespace {

std::string statusText(const std::string& step, std::int32_t status)
{
    return step + err::WinScardError(status).toString();
}

}  // namespace

FidoCtap2NoServiceException::FidoCtap2NoServiceException(const std::string& step,
                                                         std::int32_t status)
    : nc::Exception(status, "FidoCtap2NoServiceException", statusText(step, status))
{
}

FidoCtap2NotConnectedDeviceException::FidoCtap2NotConnectedDeviceException(
    const std::string& step, std::int32_t status)
    : nc::Exception(status, "FidoCtap2NotConnectedDeviceException", statusText(step, status),
                    logging::OFF)
{
}

namespace custom_ctap {

CustomCtap2Exception::CustomCtap2Exception(const std::string& text)
    : nc::Exception(err::QV_EFAIL, "CustomCtap2Exception", text)
{
}

// The status survives only in the text here; the code that callers see is QV_EFAIL, whatever
// WinSCard answered.
CustomCtap2Exception::CustomCtap2Exception(const std::string& step, std::int32_t status)
    : CustomCtap2Exception(statusText(step, status))
{
}

CustomCtap2InvalidDeviceException::CustomCtap2InvalidDeviceException(const std::string& text)
    : nc::Exception(err::QV_EFAIL, "CustomCtap2InvalidDeviceException", text)
{
}

void throwScardFailure(const std::string& step, std::int32_t status)
{
    if (status == SCARD_W_REMOVED_CARD) throw FidoCtap2NotConnectedDeviceException(step, status);
    if (status == SCARD_E_NO_SERVICE) throw FidoCtap2NoServiceException(step, status);
    throw CustomCtap2Exception(step, status);
}

}  // namespace custom_ctap

}  // namespace nc::fido
