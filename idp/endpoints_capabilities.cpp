// The second-factor list of a user (RetrieveCapabilities), the check that the realm's REST API
// is switched on (CheckAPI), and the user id that every endpoint sends.
#include <algorithm>
#include <string>
#include <vector>

#include "directory/domain/domain_join.h"
#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "storage/json_attributes.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {
namespace {

// The user CheckAPI asks about; whether it exists does not matter.
constexpr const char* kApiTestUser = "Quorvane_API_Test";

// The id is encoded so that a '/' or '?' in it cannot be read as part of the path's structure.
std::string factorsPath(const std::string& userId)
{
    return "/users/" + strings::urlEncode(userId) + "/factors";
}

// Turns the "factors" of an answer into capabilities, in answer order. Only the first FIDO2
// factor, and the first YubiKey and PIN factors without an id, stand for their method as such.
class FactorReader {
public:
    // Holds a reference, so the vector must outlive the reader. The seen flags belong to one
    // reader: the factors of one answer must all go through the same one.
    explicit FactorReader(std::vector<Capability>& capabilities) : capabilities_(capabilities) {}

    // One factor can add several capabilities, one or none. A factor without "value" throws, even
    // one that would have been skipped further down.
    void read(const nlohmann::json& factor)
    {
        const std::string id = memberText(factor, "id");
        const std::string name = jsonText(factor.at("value"));
        std::string tokenType = memberText(factor, "tokentype");
        std::int64_t counter = 0;
        if (factor.contains("counter")) counter = jsonToInt(factor["counter"]);

        // A factor with a method list gives entries per method, all sharing its id, name and
        // counter. Without an id it is dropped, and its "type" is not looked at.
        if (factor.contains("capabilities")) {
            if (id.empty()) return;
            for (const nlohmann::json& method : factor["capabilities"])
                addMethod(factor, id, name, jsonText(method), tokenType, counter);
            return;
        }

        const std::string type = jsonText(factor.at("type"));
        // An OATH factor that names no token type counts as time-based, the same default
        // RetrieveOATH applies to a downloaded seed.
        if (type == "oath" && tokenType.empty()) tokenType = "totp";
        if (!id.empty()) {
            // With two FIDO2 factors of ids A and B, the first is listed as "fido2" with an empty
            // name and the second under id B with its own name.
            if (type == "fido2" && !fidoSeen_) {
                fidoSeen_ = true;
                capabilities_.emplace_back("fido2", "", "fido2", tokenType, counter);
            } else {
                capabilities_.emplace_back(id, name, type, tokenType, counter);
            }
        } else if (type == "yubikey" && !yubikeySeen_) {
            // Further YubiKey or PIN factors without an id add nothing, and neither does a factor
            // of another type that has no id.
            yubikeySeen_ = true;
            capabilities_.emplace_back("yubikey", "", "yubikey", tokenType, counter);
        } else if (type == "pin" && !pinSeen_) {
            pinSeen_ = true;
            capabilities_.emplace_back("pin", "", "pin", tokenType, counter);
        }
    }

private:
    void addMethod(const nlohmann::json& factor, const std::string& id, const std::string& name,
                   const std::string& method, const std::string& tokenType, std::int64_t counter)
    {
        // Gives one entry per supported kind, with the kind in the token type's place:
        // "fingerprint" and "face" make two entries, other kinds none. Without "biometricTypes"
        // the method is left out.
        if (method == "push_accept_biometric") {
            if (!factor.contains("biometricTypes")) return;
            for (const nlohmann::json& kind : factor["biometricTypes"]) {
                if (kind == "fingerprint" || kind == "face")
                    capabilities_.emplace_back(id, name, method, kind.get<std::string>(),
                                               counter);
            }
        } else if (method == "email_link" || method == "sms_link") {
            // Both links become the one method "push_accept_link"; the original word, such as
            // "email_link", takes the token type's place so that the two can still be told apart.
            capabilities_.emplace_back(id, name, "push_accept_link", method, counter);
        } else {
            capabilities_.emplace_back(id, name, method, tokenType, counter);
        }
    }

    std::vector<Capability>& capabilities_;
    bool fidoSeen_ = false;
    bool yubikeySeen_ = false;
    bool pinSeen_ = false;
};

}  // namespace

// An Azure-joined machine identifies the user by UPN, any other by logon name. The endpoints must
// agree on this, or the server would be asked about different users.
std::string userIdOf(const User& user)
{
    if (domain::GetDomainJoinType() == domain::kAzure) return user.GetUpn();
    return user.getLogonName();
}

std::int32_t AuthenticatorImpl::RetrieveCapabilities(const User& user,
                                                     std::vector<Capability>* capabilities,
                                                     bool* cloudComponentError)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        if (userId.empty() || capabilities == nullptr) return err::QV_EINVAL;
        // Cleared before the request, so a failed request leaves an empty list and not the
        // previous user's.
        capabilities->clear();

        const JsonResponse answer =
            jsonRequest(factorsPath(userId), "GET", nullptr, false, {}, {});
        if (answer.json.contains("factors")) {
            FactorReader reader(*capabilities);
            for (const nlohmann::json& factor : answer.json["factors"]) reader.read(factor);
            // Sorted by name; being stable, the sort keeps entries of equal name, such as the
            // methods of one factor, in the order of the answer.
            std::stable_sort(capabilities->begin(), capabilities->end(),
                             [](const Capability& a, const Capability& b) { return a.name < b.name; });
        }

        // A missing member means false. The caller's flag is written only after the whole answer
        // has been read.
        bool cloudError = false;
        if (answer.json.contains("cloud_component_error"))
            cloudError = answer.json["cloud_component_error"].get<bool>();
        *cloudComponentError = cloudError;
        return err::SUCCESS;
    });
}

// Asks for the factors of a test user and judges by the kind of failure: a normal answer or an
// unknown user both show that the API responds.
std::int32_t AuthenticatorImpl::CheckAPI()
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        try {
            jsonRequest(factorsPath(kApiTestUser), "GET", nullptr, false, {}, {});
        } catch (const Exception& e) {
            // Any other failure, a refused signature for one, goes on to slotGuard as it is.
            if (e.getCode() != err::QV_AUTH_STATUS_NOT_FOUND) throw;
            // Not-found has two meanings, told apart by the server's message, which jsonRequest
            // puts into the exception text. This wording stands for a missing endpoint; any other
            // not-found concerns the user alone and ends in success.
            if (std::string(e.what()).find("The requested resource cannot be found") !=
                std::string::npos) {
                logging::error("API seems to be disabled in this realm, please check that 'Enable "
                               "API for this realm' is checked in IDP web interface.");
                return err::QV_HTTP_INVALID_REQUEST;
            }
            logging::trace("We didn't get an authentication error which is sufficient to affirm "
                           "that API is correctly configured.");
        }
        return err::SUCCESS;
    });
}

}  // namespace nc::idp_detail
