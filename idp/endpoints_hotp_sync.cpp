// Telling the server the HOTP counter that the machine's cached seed has reached
// (SyncHOTPCounter): the counter goes with the passcodes of the two counters before it.
#include <string>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "oath/oath.h"
#include "oath/oath_settings.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {

std::int32_t AuthenticatorImpl::SyncHOTPCounter(const User& user, const OATHSettings& settings)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        // Only a counter-based seed with a known factor id can be synchronised; a time-based one
        // is refused before anything is computed or sent.
        if (userId.empty() || settings.token_type != "hotp" || settings.capability_id.empty() ||
            settings.seed.empty())
            return err::QV_EINVAL;

        const int digits = settings.digits();
        const auto counter = static_cast<std::uint64_t>(settings.interval_counter);
        SecureBuffer previous;
        SecureBuffer last;
        // With a counter of 10 these are the passcodes for 8 and 9, sent in that order beside the
        // counter 10. A failure to generate either returns its code and nothing is sent.
        if (const std::int32_t code =
                oath::GenerateOTP(settings.seed, digits, counter - 2, &previous))
            return code;
        if (const std::int32_t code = oath::GenerateOTP(settings.seed, digits, counter - 1, &last))
            return code;

        nlohmann::json body{{"counter", settings.interval_counter},
                            {"factor_id", settings.capability_id},
                            {"token", {previous.view(), last.view()}},
                            {"user_id", userId}};
        // Declared after `body`, so it wipes the passcodes before the body is destroyed, also when
        // the request throws.
        const JsonWipeGuard wipe(body);
        // The answer's content is not needed: jsonRequest throws on a refusing status, so the next
        // line is reached only on acceptance.
        jsonRequest("/hotpcounter", "POST", body, false, {}, {});
        return err::SUCCESS;
    });
}

}  // namespace nc::idp_detail
