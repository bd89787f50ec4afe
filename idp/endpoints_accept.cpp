// Starting a second factor on the server: passcode delivery (Invoke), approval requests on the
// mobile app or by a link (InvokeAccept and its four variants), and the polls of an approval
// (CheckAccept), with the throttle reset that follows an approval.
#include <map>
#include <string>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {
namespace {

// Every public operation here runs its body in slotGuard, so whatever jsonRequest, the JSON
// library or a check raises comes back as an error code. An approval takes two steps: InvokeAccept
// posts to "/auth" and hands back a reference id and a node cookie, then the caller gives both to
// CheckAccept until the decision is no longer open. No state is kept between the calls, so the
// caller must carry the two values. The return code tells whether the exchange worked; the
// decision itself travels in `acceptResult`.
constexpr const char* kNodeCookie = "INGRESSCOOKIE";
constexpr const char* kBiometricType = "push_accept_biometric";

// Built once on first use and only read afterwards, so concurrent polls can share it.
const std::map<std::string, int>& acceptResults()
{
    static const std::map<std::string, int> results{
        {"ACCEPTED", Authenticator::kAcceptAccepted}, {"DENIED", Authenticator::kAcceptDenied},
        {"EXPIRED", Authenticator::kAcceptExpired},   {"FAILED", Authenticator::kAcceptFailed},
        {"PENDING", Authenticator::kAcceptPending},   {"WRONG", Authenticator::kAcceptWrong},
    };
    return results;
}

}  // namespace

// An empty factor id is not refused but sent as it is; only the user and the method are required.
std::int32_t AuthenticatorImpl::Invoke(const User& user, const std::string& methodType,
                                       const std::string& factorId)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || methodType.empty()) return err::QV_EINVAL;
        const nlohmann::json body{
            {"factor_id", factorId}, {"type", methodType}, {"user_id", userId}};
        // The answer is dropped on purpose: jsonRequest raises for any status that does not map to
        // 0, so getting past this line means the server accepted.
        jsonRequest("/auth", "POST", body, false, {}, {});
        return err::SUCCESS;
    });
}

std::int32_t AuthenticatorImpl::InvokeAccept(const User& user, const std::string& type,
                                             const std::string& factorId,
                                             const std::string& clientAddress,
                                             const std::string& biometricType,
                                             std::string* referenceId, SecureBuffer* symbol,
                                             std::string* cookie)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        // The biometric kind is required for one type only; the other variants pass "" and must
        // get through.
        if (userId.empty() || (type == kBiometricType && biometricType.empty()))
            return err::QV_EINVAL;

        nlohmann::json body{
            {"factor_id", factorId},
            {"push_accept_details",
             {{"application_description", ""}, {"company_name", ""}, {"enduser_ip", clientAddress}}},
            {"type", type},
            {"user_id", userId},
        };
        if (type == kBiometricType) body["biometricType"] = biometricType;

        // A missing or null "reference_id" raises a JSON error, which slotGuard turns into 1137:
        // without the id there is nothing to poll.
        JsonResponse answer = jsonRequest("/auth", "POST", body, false, {}, {});
        *referenceId = jsonText(answer.json.at("reference_id"));

        CookieList cookies;
        parseSetCookies(answer.response.headers, &cookies);
        // The first match wins. For example, "Set-Cookie: INGRESSCOOKIE=abc; Path=/" stores "abc",
        // which CheckAccept later sends back under the same name.
        for (const auto& [name, value] : cookies) {
            if (name == kNodeCookie) {
                *cookie = value;
                break;
            }
        }
        // A missing cookie is no failure; the request still returns 0 and polling goes on without
        // it.
        if (cookie->empty() && logging::currentLevel() >= logging::DEBUG)
            logging::debug("IdP response has no INGRESSCOOKIE, the push-to-accept polling will not "
                           "be pinned to an IdP node. This should not happen on QVIdP Cloud "
                           "instance. If QVIdP is Hybrid you can ignore this message");

        // memberText gives "" when the answer has no symbol, so the buffer is simply empty for
        // such answers.
        std::string shown = memberText(answer.json, "symbol");
        *symbol = SecureBuffer(shown.data(), shown.size());
        // Clears the plain copy before the string releases its memory.
        secureZero(shown.data(), shown.size());
        return err::SUCCESS;
    });
}

std::int32_t AuthenticatorImpl::InvokeBiometricAccept(const User& user,
                                                      const std::string& factorId,
                                                      const std::string& clientAddress,
                                                      const std::string& biometricType,
                                                      std::string* referenceId,
                                                      std::string* cookie)
{
    // InvokeAccept writes through `symbol` unconditionally, so a real buffer is needed even where
    // no symbol is wanted.
    SecureBuffer discarded;
    return InvokeAccept(user, kBiometricType, factorId, clientAddress, biometricType,
                        referenceId, &discarded, cookie);
}

std::int32_t AuthenticatorImpl::InvokeSymbolAccept(const User& user, const std::string& factorId,
                                                   const std::string& clientAddress,
                                                   std::string* referenceId, SecureBuffer* symbol,
                                                   std::string* cookie)
{
    return InvokeAccept(user, "push_accept_symbol", factorId, clientAddress, "", referenceId,
                        symbol, cookie);
}

std::int32_t AuthenticatorImpl::InvokePushAccept(const User& user, const std::string& factorId,
                                                 const std::string& clientAddress,
                                                 std::string* referenceId, std::string* cookie)
{
    SecureBuffer discarded;
    return InvokeAccept(user, "push_accept", factorId, clientAddress, "", referenceId,
                        &discarded, cookie);
}

std::int32_t AuthenticatorImpl::InvokeLinkAccept(const User& user, const std::string& linkType,
                                                 const std::string& factorId,
                                                 std::string* referenceId, std::string* cookie)
{
    // The link type comes from the caller, and the client address is sent empty.
    SecureBuffer discarded;
    return InvokeAccept(user, linkType, factorId, "", "", referenceId, &discarded, cookie);
}

std::int32_t AuthenticatorImpl::CheckAccept(const std::string& endpointPath, const User& user,
                                            const std::string& cookie, int* acceptResult)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        // The result starts as kAcceptUnknown, which counts as still open. Since 0 means accepted,
        // a poll that fails must not leave a zero behind.
        if (endpointPath.empty() || acceptResult == nullptr) return err::QV_EINVAL;
        *acceptResult = kAcceptUnknown;

        CookieList cookies;
        if (!cookie.empty()) cookies.emplace_back(kNodeCookie, cookie);
        // A null body means that none is sent.
        const JsonResponse answer = jsonRequest(endpointPath, "GET", nullptr, false, {}, cookies);
        // The decision is in "message", not in "status": a poll answering "DENIED" returns 0 with
        // `acceptResult` 1.
        const std::string message = jsonText(answer.json.at("message"));
        // The match is exact, so "Accepted" would give kAcceptUnknown and not an approval.
        const auto known = acceptResults().find(message);
        *acceptResult = known == acceptResults().end() ? kAcceptUnknown : known->second;

        // Runs after the result is stored and cannot throw, so a failed reset never undoes the
        // approval.
        if (*acceptResult == kAcceptAccepted) resetThrottle(userId);
        return err::SUCCESS;
    });
}

void AuthenticatorImpl::resetThrottle(const std::string& userId) noexcept
{
    try {
        const nlohmann::json body{{"user_id", userId}};
        // The name is encoded because it is a path segment, where a raw "/" or "?" would change
        // the URL; the body carries it unencoded.
        const JsonResponse answer = jsonRequest(
            "/users/" + strings::urlEncode(userId) + "/throttle", "PUT", body, false, {}, {});
        const std::string status = memberText(answer.json, "status");
        // Stricter than jsonRequest, which also lets through other success statuses such as
        // "valid"; those are logged here as a failed reset.
        if (status != "found")
            logging::warn("Throttle reset counter failed with status: ", status,
                          "   message: ", memberText(answer.json, "message"));
    } catch (const std::exception& e) {
        logging::warn("Throttle reset counter failed, error: ", e.what());
    } catch (...) {
        logging::warn("Throttle reset counter failed with unknown exception");
    }
}

std::int32_t AuthenticatorImpl::CheckPushAccept(const std::string& referenceId, const User& user,
                                                const std::string& cookie, int* acceptResult)
{
    // Reference id "42" polls "/auth/42"; the link variant polls "/auth/link/42".
    return CheckAccept("/auth/" + referenceId, user, cookie, acceptResult);
}

std::int32_t AuthenticatorImpl::CheckLinkAccept(const std::string& referenceId, const User& user,
                                                const std::string& cookie, int* acceptResult)
{
    return CheckAccept("/auth/link/" + referenceId, user, cookie, acceptResult);
}

}  // namespace nc::idp_detail
