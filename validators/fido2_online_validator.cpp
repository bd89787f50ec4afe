/*
 * Supplies the server calls and key operations that the base validator's steps run on. AssertBegin
 * fetches the options here, the keys answer through LocalKeys, and Finish sends the resulting
 * assertion back for the verdict. When a worker's failure cancels the attempt, GetErrorCode turns
 * the recorded reason into a logon error.
 */
#include "validators/fido2_online_validator.h"

#include <utility>

#include "runtime/error_codes.h"
#include "user_records/user/user.h"
#include "validators/fido/server_steps.h"

namespace nc {
namespace {

// The keys of this machine, through their device clients.
class LocalKeys final : public FIDO2Validator::KeyOperations {
public:
    // The pin is empty when a worker waits for a plain touch, and holds the user's input when
    // AssertWithPin asks.
    fido::Assertion getAssertion(const fido::Fido2DeviceClient& client,
                                 const fido::webauthn::AssertBeginResponse& request,
                                 const SecureBuffer& pin) const override
    {
        return fido::Fido2DeviceClient::get_assertion(client, request, pin);
    }
    void cancel(const fido::Fido2DeviceClient& client) const override
    {
        fido::Fido2DeviceClient::cancel_assertion(client);
    }
};

}  // namespace

FIDO2OnlineValidator::FIDO2OnlineValidator(std::shared_ptr<User> user)
    : FIDO2Validator(std::move(user), std::make_shared<const LocalKeys>())
{
}

FIDO2OnlineValidator::~FIDO2OnlineValidator() = default;

int FIDO2OnlineValidator::GetErrorCode()
{
    const std::optional<DeviceFailure> failure = _deviceFailure();
    if (!failure) return err::LOGON_CANCELLED;
    switch (*failure) {
    case NoCredential: return err::LOGON_SECURITY_KEY_NOT_REGISTERED;
    case PinBlocked: return err::LOGON_VALUE_INCORRECT;
    case NoUserAction: return err::LOGON_TIMED_OUT;
    // The same code as for an assertion the server did not verify.
    case IncompleteAssertion: return err::QV_VALIDATION_INTERNAL_ERROR;
    }
    return err::LOGON_CANCELLED;
}

fido::webauthn::AssertBeginResponse FIDO2OnlineValidator::_do_assert_begin()
{
    fido::webauthn::AssertBeginResponse options = fido::requestAssertionOptions(user_->getLogonName());
    // Must be stored before returning, since AssertBegin reads it next to build the attempt: 2
    // sends every key down the PIN path, 1 only a USB key that has a PIN.
    _setUserVerification(options.userVerification);
    return options;
}

int FIDO2OnlineValidator::_do_assert_finish(const fido::Assertion& assertion,
                                            const std::string& userName)
{
    fido::verifyAssertion(userName, assertion);
    // Reached only after a positive verdict; a failure leaves as an exception.
    return Done;
}

}  // namespace nc
