// The server's judgement of what the user typed: server-sent passcodes (ValidateOTP), OATH
// passcodes (ValidateOATH), the download of an OATH seed (RetrieveOATH), YubiKey passcodes,
// security-question answers and PINs. Request bodies carry secrets; they are wiped after the
// request, and the log shows them redacted.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "oath/oath_settings.h"
#include "runtime/concat.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "storage/json_attributes.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {
namespace {

// The secret as a JSON string value, without a copy in between.
std::string_view text(const SecureBuffer& buffer)
{
    return buffer.view();
}

// The statuses that accept a YubiKey passcode, an answer or a PIN: the success statuses of API v1
// and, on v2, an expired password. An adaptive verdict, a "not_found"/"wrong" answer and a locked
// or must-change account pass the status mapping without being an acceptance.
bool acceptsValue(const std::string& status, bool versionFlag)
{
    const bool withAccountStates = false;
    return isSuccessStatus(status, withAccountStates) ||
           (versionFlag && status == "password_expired");
}

// A validation's result with one refusal code turned into an answer: 0, `valid` staying false.
std::int32_t foldRefusal(std::int32_t code, std::int32_t refusal)
{
    return code == refusal ? err::SUCCESS : code;
}

}  // namespace

std::int32_t AuthenticatorImpl::ValidateOTP(const User& user, const std::string& domain,
                                            const SecureBuffer& passcode, bool* valid)
{
    QV_TRACE(logging::DEBUG);
    const std::int32_t code = slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || passcode.empty()) return err::QV_EINVAL;
        *valid = false;
        nlohmann::json body{{"domain", domain}, {"otp", text(passcode)}, {"user_id", userId}};
        const JsonWipeGuard wipe(body);
        const JsonResponse answer = jsonRequest("/otp/validate", "POST", body, false, {}, {});
        *valid = memberText(answer.json, "status") == "valid";
        return err::SUCCESS;
    });
    return foldRefusal(code, err::QV_AUTH_STATUS_INVALID_OTP);
}

std::int32_t AuthenticatorImpl::RetrieveOATH(const User& user, const SecureBuffer& password,
                                             const SecureBuffer& passcode,
                                             const std::string& factorId,
                                             OATHSettings* settings, bool* acceptedWithoutSeed)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || password.empty() || passcode.empty() || factorId.empty())
            return err::QV_EINVAL;
        nlohmann::json body{{"factor_id", factorId},
                            {"password", text(password)},
                            {"token", text(passcode)},
                            {"user_id", userId}};
        const JsonWipeGuard wipeBody(body);
        JsonResponse answer = jsonRequest("/oath", "POST", body, true, {}, {});
        // The answer carries the seed.
        const JsonWipeGuard wipeSeed(answer.json);
        const WipeGuard wipeAnswerBody(answer.response.body);

        if (answer.json.contains("status")) {
            const std::string status = memberText(answer.json, "status");
            const std::string message = memberText(answer.json, "message");
            *acceptedWithoutSeed =
                isAccountStatus(status) && message.find("OTP is valid") != std::string::npos;
            return *acceptedWithoutSeed ? err::SUCCESS : err::QV_AUTH_STATUS_INVALID_USER_PASS;
        }

        // Read whole and checked before the caller's record changes: a refused answer stores
        // nothing.
        const nlohmann::json& seed = answer.json;
        OATHSettings received;
        received.capability_id = factorId;
        received.seed = jsonText(seed.at("key"));
        received.token_type = seed.contains("tokentype") ? jsonText(seed["tokentype"]) : "totp";
        received.interval_counter =
            jsonToInt64(seed.at(received.token_type == "totp" ? "interval" : "counter"));
        received.offset = jsonToInt64(seed.at("offset"));
        received.length = jsonToInt64(seed.at("length"));
        // A window the passcode check would refuse, or one so wide that a guessed passcode passes,
        // is a malformed answer. The seed is not named.
        if (!received.isWithinBounds(0))
            throw Exception(err::QV_AUTH_STATUS_UNKNOWN, "RetrieveOATH",
                            concat("OATH settings out of bounds: token type '",
                                   received.token_type, "', interval/counter ",
                                   received.interval_counter, ", offset ", received.offset,
                                   ", length ", received.length));
        settings->clear();
        *settings = std::move(received);
        return err::SUCCESS;
    });
}

std::int32_t AuthenticatorImpl::ValidateOATH(const User& user, const std::string& factorId,
                                             const SecureBuffer& passcode, bool* valid)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || passcode.empty() || factorId.empty()) return err::QV_EINVAL;
        *valid = false;
        nlohmann::json body{{"factor_id", factorId},
                            {"token", text(passcode)},
                            {"type", "oath"},
                            {"user_id", userId}};
        const JsonWipeGuard wipe(body);
        const JsonResponse answer = jsonRequest("/auth", "POST", body, true, {}, {});
        *valid = jsonText(answer.json.at("status")) == "valid";
        return err::SUCCESS;
    });
}

std::int32_t AuthenticatorImpl::ValidateYubicoOTP(const User& user, const SecureBuffer& passcode,
                                                  bool* valid)
{
    QV_TRACE(logging::DEBUG);
    const std::int32_t code = slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || passcode.empty()) return err::QV_EINVAL;
        submitValue({{"token", text(passcode)}, {"type", "yubikey"}, {"user_id", userId}}, valid);
        return err::SUCCESS;
    });
    return foldRefusal(code, err::QV_AUTH_STATUS_INVALID_OTP);
}

std::int32_t AuthenticatorImpl::ValidateKBQuestion(const User& user,
                                                   const SecureBuffer& questionId,
                                                   const SecureBuffer& answer, bool* valid)
{
    QV_TRACE(logging::DEBUG);
    const std::int32_t code = slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty()) return err::QV_EINVAL;
        submitValue({{"factor_id", text(questionId)},
                     {"token", text(answer)},
                     {"type", "kba"},
                     {"user_id", userId}},
                    valid);
        return err::SUCCESS;
    });
    return foldRefusal(code, err::QV_AUTH_STATUS_INVALID_KBA);
}

std::int32_t AuthenticatorImpl::ValidatePIN(const User& user, const SecureBuffer& pin, bool* valid)
{
    QV_TRACE(logging::DEBUG);
    const std::int32_t code = slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty()) return err::QV_EINVAL;
        submitValue({{"token", text(pin)}, {"type", "pin"}, {"user_id", userId}}, valid);
        return err::SUCCESS;
    });
    return foldRefusal(code, err::QV_AUTH_STATUS_INVALID_PIN);
}

void AuthenticatorImpl::submitValue(nlohmann::json body, bool* valid)
{
    const JsonWipeGuard wipe(body);
    *valid = false;
    const JsonResponse answer = jsonRequest("/auth", "POST", body, false, {}, {});
    *valid = acceptsValue(memberText(answer.json, "status"), versionFlag());
}

}  // namespace nc::idp_detail
