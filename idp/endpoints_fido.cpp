// The server halves of a FIDO2 assertion: the options of a sign-in (FidoAssertBegin) and the
// check of the assertion a key produced (FidoAssertFinish). The relying-party id is the host of
// the server the online check chose.
#include <string>
#include <utility>
#include <vector>

#include "http/url.h"
#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/base64.h"
#include "runtime/scope_trace.h"
#include "storage/json_attributes.h"

namespace nc::idp_detail {

std::string AuthenticatorImpl::relyingPartyId()
{
    return Url(selectedServer().host).host;
}

std::int32_t AuthenticatorImpl::FidoAssertBegin(const std::string& userId,
                                                FidoAssertOptions* options)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        if (userId.empty()) return err::QV_EINVAL;
        const nlohmann::json body{{"rp_id", relyingPartyId()}, {"user_id", userId}};
        const JsonResponse answer = jsonRequest("/fido/login/begin", "POST", body, false, {}, {});
        if (!answer.json.contains("publicKey")) return err::SUCCESS;

        // Written member by member: a failure at a later member leaves the earlier ones set.
        const nlohmann::json& publicKey = answer.json["publicKey"];
        std::vector<std::pair<std::string, std::string>> credentials;
        for (const nlohmann::json& credential : publicKey.at("allowCredentials")) {
            std::string type = jsonText(credential.at("type"));
            credentials.emplace_back(jsonText(credential.at("id")), std::move(type));
        }
        options->challenge = jsonText(publicKey.at("challenge"));
        options->userVerification = jsonText(publicKey.at("userVerification"));
        options->rpId = jsonText(publicKey.at("rpId"));
        options->allowCredentials = std::move(credentials);
        options->session_id = jsonText(answer.json.at("session_id"));
        options->timeout = jsonToInt64(publicKey.at("timeout"));
        return err::SUCCESS;
    });
}

std::int32_t AuthenticatorImpl::FidoAssertFinish(const std::string& userId,
                                                 const std::string& clientDataJson,
                                                 const std::string& authenticatorData,
                                                 const std::string& signature,
                                                 const std::string& credentialId,
                                                 const std::string& sessionId, bool* found)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        if (userId.empty()) return err::QV_EINVAL;
        // Not found until the server says so: a failure at any later step leaves it false.
        *found = false;
        const std::string credential = crypto::toBase64Url(credentialId);
        const nlohmann::json body{
            {"id", credential},
            {"rawId", credential},
            {"response",
             {{"authenticatorData", crypto::toBase64Url(authenticatorData)},
              {"clientDataJSON", crypto::toBase64Url(clientDataJson)},
              {"signature", crypto::toBase64Url(signature)},
              {"userHandle", ""}}},
            {"rp_id", relyingPartyId()},
            {"session_id", sessionId},
            {"type", "public-key"},
            {"user_id", userId},
        };
        const JsonResponse answer =
            jsonRequest("/fido/login/complete", "POST", body, false, {}, {});
        *found = memberText(answer.json, "status") == "found";
        return err::SUCCESS;
    });
}

}  // namespace nc::idp_detail
