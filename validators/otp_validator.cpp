#include "validators/otp_validator.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "machine/windows/check_credentials.h"
#include "oath/oath_settings.h"
#include "runtime/concat.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "user_records/user/user.h"

namespace nc {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;  // 100-nanosecond units

// Runs a bookkeeping write whose failure must not change the outcome of a validation: whatever
// it throws is logged and turned into a code.
template <typename Write>
std::int32_t guardedWrite(Write&& write) noexcept
{
    try {
        write();
        return err::SUCCESS;
    } catch (const Exception& e) {
        logging::error("Exception caught: (", e.getCode(), ") ", e.what());
        return e.getCode();
    } catch (const std::exception& e) {
        logging::error("std::exception caught: ", e.what());
    } catch (...) {
        logging::error("Unknown exception caught");
    }
    return err::QV_EFAIL;
}

}  // namespace

OTPValidator::OTPValidator(std::shared_ptr<User> user, std::string capabilityId,
                           std::string capabilityType, std::string tokenType)
    : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                std::move(tokenType))
{
}

int OTPValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    Validator::Validate();
    _requireField(otp_, err::LOGON_PASSCODE_MISSING);
    return getEnvironment().configuration.store_seeds ? ValidateOTPUsingSeeds() : ValidateOTP();
}

int OTPValidator::ValidateOTP()
{
    QV_TRACE(logging::DEBUG);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    bool valid = false;
    // A replaced attempt does not wait for the server's verdict.
    const std::int32_t code = _cancellableRequest(
            [&] { return authenticator->ValidateOATH(*user_, capabilityId_, otp_, &valid); });
    if (code != err::SUCCESS && code != err::QV_AUTH_STATUS_INVALID_OTP)
        throw AbortLoginException(code, "Error trying to validate OTP remotely.");
    if (!valid || code == err::QV_AUTH_STATUS_INVALID_OTP)
        throw FailLoginException(err::LOGON_VALUE_INCORRECT, "OTP is invalid.");
    return Done;
}

OATHSettings OTPValidator::ObtainLocalOATHSettings(const std::string& capabilityId)
{
    QV_TRACE(logging::DEBUG);
    DataStore store;
    return OATHTable(store, capabilityId).GetOATHSettings();
}

OATHSettings OTPValidator::ObtainRemoteOATHSettings(const std::string& capabilityId,
                                                    bool* acceptedWithoutSeed)
{
    QV_TRACE(logging::DEBUG);
    OATHSettings settings;
    settings.clear();
    *acceptedWithoutSeed = false;
    // The server hands the seed out only against the user's password.
    _requireField(password_, err::LOGON_PASSWORD_MISSING);
    const SecureBuffer& password = adPassword_.empty() ? password_ : adPassword_;

    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // A replaced attempt does not wait for the server's answer, and keeps no seed that came for
    // it: the server took the passcode, which a cached seed would let pass here once more.
    const std::int32_t code = _cancellableRequest([&] {
        return authenticator->RetrieveOATH(*user_, password, otp_, capabilityId, &settings,
                                           acceptedWithoutSeed);
    });
    if (code != err::SUCCESS) throw WrappedException(code, "Failed to retrieve OATH settings");

    if (*acceptedWithoutSeed) {
        logging::debug("No oath settings are going to be saved. Check /oath response for more "
                       "information.");
        return settings;
    }
    logging::debug("Saving oath settings for id ", capabilityId);
    // The server's counter is the one the typed passcode consumed; the local check starts after
    // the stored counter, so the stored one is the counter before it.
    if (settings.token_type == "hotp") settings.interval_counter -= 1;
    DataStore store;
    OATHTable(store, capabilityId).SetOATHSettings(settings);
    return settings;
}

OATHSettings OTPValidator::ObtainOATHSettings(const std::string& capabilityId,
                                              bool* acceptedWithoutSeed)
{
    QV_TRACE(logging::DEBUG);
    *acceptedWithoutSeed = false;
    try {
        return ObtainLocalOATHSettings(capabilityId);
    } catch (const Exception& e) {
        if (e.getCode() != err::QV_ENOTFOUND) throw Exception(e.getCode(), e.what());
    }
    return ObtainRemoteOATHSettings(capabilityId, acceptedWithoutSeed);
}

int OTPValidator::ValidateOTPUsingSeeds()
{
    QV_TRACE(logging::DEBUG);
    bool acceptedWithoutSeed = false;
    OATHSettings settings;
    try {
        settings = ObtainOATHSettings(capabilityId_, &acceptedWithoutSeed);
    } catch (const Exception& e) {
        // The cancellation stays what it is: nothing of a replaced attempt is asked or refused.
        _throwIfCancelled();
        logging::error("Failed to obtain OATH settings: ", e.what());
        switch (e.getCode()) {
        case err::QV_AUTH_STATUS_INVALID_OTP:
            throw FailLoginException(err::LOGON_VALUE_INCORRECT,
                                     "Failed to validate OTP remotely: valid_otp=0.");
        case err::QV_AUTH_STATUS_INVALID_USER_PASS:
            // The server does not know the logon password. When Windows does, the directory
            // behind the server holds another one: the tile asks for it and calls again.
            if (adPassword_.empty() &&
                win::CheckCredentials(user_->getLogonName(), user_->domain.flatName(),
                                      password_))
                return InputRequired;
            throw AbortLoginException(err::LOGON_VALUE_INCORRECT, "User password is invalid.");
        default:
            throw AbortLoginException(e.getCode(), concat("Unknown return code: ", e.getCode(),
                                                          ". ('", e.what(), "')"));
        }
    }

    if (acceptedWithoutSeed) {
        logging::info("OTP is valid but IDP didn't return OATH settings. Check /oath response "
                      "for more information.");
        return Done;
    }

    if (tokenType_ == "totp" && OTPAlreadyUsed(settings))
        throw AbortLoginException(err::LOGON_PASSCODE_ALREADY_USED,
                                  "Failed to validate OTP locally: OTP already used");

    bool matched = false;
    std::int64_t counter = 0;
    const std::int32_t result = settings.CheckOTP(otp_, &matched, &counter);
    if (result != err::SUCCESS)
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR,
                                  concat("Failed to validate OTP locally: ret=", result, "."));
    if (!matched) {
        logging::warn(
            "The OTP was successfully validated on the server side but validation failed "
            "locally, this is usually due to misconfiguration. Please check that the OTP "
            "settings of the enrollment realm and the API realm matches, also please check "
            "date-time configuration locally, on the server side and your mobile device.");
        throw FailLoginException(err::LOGON_VALUE_INCORRECT,
                                 concat("Failed to validate OTP locally: valid_otp=", 0));
    }

    if (tokenType_ == "hotp") {
        if (const std::int32_t code = StoreHotpCounter(counter); code != err::SUCCESS)
            logging::error("Failed to increment counter for id '", capabilityId_,
                           "' ret: ", code);
    } else if (tokenType_ == "totp") {
        if (const std::int32_t code = StoreUsedOTP(counter); code != err::SUCCESS)
            logging::error("Failed to stored used otp for id '", capabilityId_, "' ret: ", code);
    }
    return Done;
}

bool OTPValidator::OTPAlreadyUsed(const OATHSettings& settings)
{
    QV_TRACE(logging::DEBUG);
    // A record without a usable period has no window to purge; the passcode check that follows
    // refuses it.
    if (settings.interval_counter <= 0) return false;
    try {
        const std::int64_t now = logging::nowTicks() / kTicksPerSecond;
        const std::int64_t bound = (now - settings.offset * 60) / settings.interval_counter;
        DataStore store;
        OTPUsageTable usage(store, user_->getLogonName());
        usage.DeleteOlderThan(bound);
        return usage.GetOTPUsageCount(otp_.c_str());
    } catch (...) {
        logging::warn("Unable validate if the otp was previously used");
        return false;
    }
}

std::int32_t OTPValidator::StoreUsedOTP(std::int64_t counter)
{
    QV_TRACE(logging::DEBUG);
    return guardedWrite([&] {
        DataStore store;
        OTPUsageTable(store, user_->getLogonName()).SetOTPUsed(otp_.c_str(), counter);
    });
}

std::int32_t OTPValidator::StoreHotpCounter(std::int64_t counter)
{
    QV_TRACE(logging::DEBUG);
    return guardedWrite([&] {
        DataStore store;
        OATHTable(store, capabilityId_).UpdateHotpCounter(counter);
    });
}

}  // namespace nc
