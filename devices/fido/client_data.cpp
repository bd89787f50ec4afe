/*
 * Builds the client data JSON for a WebAuthn request, placing guards on the intermediate strings
 * that hold the challenge.
 */
#include "devices/fido/client_data.h"

#include <nlohmann/json.hpp>

#include "runtime/base64.h"
#include "runtime/log.h"

namespace nc::fido::webauthn {
namespace {

std::string originOf(const std::string& relyingPartyId)
{
    if (relyingPartyId.starts_with("https://") || relyingPartyId.starts_with("http://"))
        return relyingPartyId;
    return "https://" + relyingPartyId;
}

}  // namespace

SecureBuffer get_client_data_json(const std::string& type, const SecureBuffer& challenge,
                                  const std::string& relyingPartyId)
{
    std::string challengeText(challenge.view());
    const WipeGuard wipeChallengeText(challengeText);
    nlohmann::ordered_json clientData;
    clientData["challenge"] = crypto::toBase64Url(challengeText);
    clientData["origin"] = originOf(relyingPartyId);
    clientData["type"] = type;

    std::string text;
    const WipeGuard wipeText(text);
    // The reference is taken after the last insertion: ordered_json keeps its members in a vector,
    // and adding another key could move the string and leave the guard dangling.
    std::string& challengeCopy = clientData["challenge"].get_ref<std::string&>();
    const WipeGuard wipeChallengeCopy(challengeCopy);
    try {
        text = clientData.dump();  // compact, UTF-8 as it is, "/" not escaped
    } catch (const nlohmann::json::exception& e) {
        logging::error("Unable to write the client data: ", e.what());
        // An empty buffer is the failure signal; AssertBeginResponse turns it into an exception.
        return {};
    }
    return SecureBuffer(text.data(), text.size());
}

}  // namespace nc::fido::webauthn
