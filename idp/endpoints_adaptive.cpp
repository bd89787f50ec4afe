// The adaptive verdict on a user (QueryAdaptive): the server's risk and reputation judgement and
// what it suggests the logon requires.
#include <array>
#include <string>
#include <string_view>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {
namespace {

// Index = value.
constexpr std::array<std::string_view, 6> kRealmWorkflows{
    "username_2ndfactor_password", "username_password", "2ndfactor",
    "usernamepassword_2ndfactor",  "usernamepassword",  "persistent_token",
};
// Position is the value here too: "password" gives 1 and "redirect" gives 5. Reordering or
// inserting an entry changes the numbers that parseSuggestedAction returns, so a new action
// belongs at the end.
constexpr std::array<std::string_view, 6> kSuggestedActions{
    "2ndfactor_password", "password", "2ndfactor", "none", "stop", "redirect",
};

// Compares whole strings, case included, and gives -1 for a text that is not in the list, so an
// unknown word from the server is a value and not an error.
template <std::size_t N>
std::int32_t indexOf(const std::string& text, const std::array<std::string_view, N>& names)
{
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return static_cast<std::int32_t>(i);
    return -1;
}

}  // namespace

// The spelling decides between near twins: "username_password" gives 1, "usernamepassword" gives
// 4.
std::int32_t parseRealmWorkflow(const std::string& text)
{
    return indexOf(text, kRealmWorkflows);
}

std::int32_t parseSuggestedAction(const std::string& text)
{
    return indexOf(text, kSuggestedActions);
}

std::int32_t AuthenticatorImpl::QueryAdaptive(const User& user, const std::string& clientAddress,
                                              AdaptiveResponse* response)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (response == nullptr) return err::QV_EINVAL;
        nlohmann::json body{{"user_id", userId}};
        // The address is optional: without one the body carries no "parameters" member at all.
        if (!clientAddress.empty()) body["parameters"] = {{"ip_address", clientAddress}};
        const JsonResponse answer = jsonRequest("/adaptauth", "POST", body, false, {}, {});

        // Read whole before the caller's record is touched.
        const nlohmann::json& verdict = answer.json;
        // The optional members below keep the defaults of AdaptiveResponse when the answer lacks
        // them; a missing "status" or "message" throws from at() instead.
        AdaptiveResponse read;
        read.status = jsonText(verdict.at("status"));
        read.message = jsonText(verdict.at("message"));
        // `verdict` is const, and operator[] on a const JSON object requires the key to exist,
        // hence the test first.
        if (verdict.contains("redirect_url")) read.redirectUrl = jsonText(verdict["redirect_url"]);
        if (verdict.contains("realm_workflow"))
            read.realmWorkflow = parseRealmWorkflow(jsonText(verdict["realm_workflow"]));
        if (verdict.contains("suggested_action"))
            read.suggestedAction = parseSuggestedAction(jsonText(verdict["suggested_action"]));
        *response = std::move(read);
        return err::SUCCESS;
    });
}

}  // namespace nc::idp_detail
