/*
 * Picks the validator class for a method from its type string and returns it behind the common
 * base pointer. Arguments are checked first, then the types are compared in order and the first
 * match wins. Secrets are not passed in here; the caller adds them with the setters afterwards.
 */
#include "validators/validator_factory.h"

#include "loginflow/capability_types.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "validators/acceptable_validator.h"
#include "validators/fido2_online_validator.h"
#include "validators/invokable_validator.h"
#include "validators/kb_questions_validator.h"
#include "validators/otp_validator.h"
#include "validators/pin_validator.h"
#include "validators/yubico_validator.h"

namespace nc {

namespace {

constexpr const char* kWhere = "GetValidatorForCapability";
constexpr std::int32_t kInvalidArgument = 1024;

// Builds a validator of class Kind from copies of the strings, so it does not depend on the
// caller's strings staying alive.
template <typename Kind>
std::shared_ptr<Validator> make(std::shared_ptr<User> user, const std::string& id,
                                const std::string& type, const std::string& tokenType)
{
    auto validator = std::make_shared<Kind>(std::move(user), id, type, tokenType);
    // Reset is virtual and runs after construction, so an override in Kind takes effect; called
    // from the base constructor it would reach only the base version.
    validator->Reset();
    return validator;
}

}  // namespace

std::shared_ptr<Validator> GetValidatorForCapability(std::shared_ptr<User> user,
                                                     const std::string& capabilityId,
                                                     const std::string& capabilityType,
                                                     const std::string& tokenType)
{
    QV_TRACE(logging::DEBUG, "id=", capabilityId, ", type=", capabilityType, ", token type=",
             tokenType);
    if (capabilityId.empty()) throw InvalidArgument(kWhere, "cap_id", kInvalidArgument);
    if (capabilityType.empty()) throw InvalidArgument(kWhere, "cap_type", kInvalidArgument);
    // The same condition as in Validator::Validate, raised here as InvalidArgument before an
    // object exists; the later check still matters because SetCapability can change the strings.
    if (capabilityType == "oath" && tokenType.empty()) {
        throw InvalidArgument(kWhere, "cap_token_type", kInvalidArgument);
    }

    const auto& id = capabilityId;
    const auto& type = capabilityType;
    // These two predicates each stand for a group of types and are asked before the exact names
    // below, so a type they accept never gets that far.
    if (IsPushAcceptCapability(type)) return make<AcceptableValidator>(user, id, type, tokenType);
    if (IsSendPasscodeCapability(type)) return make<InvokableValidator>(user, id, type, tokenType);
    if (type == "oath") return make<OTPValidator>(user, id, type, tokenType);
    if (type == "yubikey") return make<YubicoValidator>(user, id, type, tokenType);
    if (type == "kbq") return make<KBQuestionsValidator>(user, id, type, tokenType);
    if (type == "pin") return make<PINValidator>(user, id, type, tokenType);
    // The key's validator takes no capability strings and starts in its initial step.
    if (type == "fido2") return std::make_shared<FIDO2OnlineValidator>(std::move(user));
    throw AbortLoginException(1425, "There is no validator for this capability");
}

}  // namespace nc
