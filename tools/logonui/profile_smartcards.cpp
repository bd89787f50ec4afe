/*
 * Turns the smart-card part of a profile from JSON into plain structures, and those into the
 * simulated machine's card database and readers. Parsing builds from the leaves up: small parsers
 * go to listOf as callbacks, and each gets the path of the value it reads, so that a refusal can
 * name the member. What depends on several members at once, such as whether the cards fit the back
 * end, is checked when the whole structure stands. Parsing changes nothing on the machine;
 * applying sets the card types and the back end first and then plugs in the readers.
 */
#include "tools/logonui/profile_smartcards.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/sim/smartcard.h"
#include "platform/text.h"
#include "tools/logonui/profile_json.h"
#include "tools/testcerts/certificate_maker.h"

namespace qvlogonui {
namespace {

using json = nlohmann::json;
using namespace profile_json;

// A card's PIN tries: what a card allows unless the profile gives it more, and the most it may.
constexpr std::uint32_t kDefaultPinTryLimit = 3;
constexpr std::uint32_t kMostPinTries = 15;
// The longest PIN a card's bounds may admit, as Windows takes PINs of up to 127 characters.
constexpr std::size_t kLongestPin = 127;

// "3B 02 43 43" or "3B024343": bytes in hexadecimal, blanks between them allowed.
std::vector<std::uint8_t> atr(const json& object, const std::string& where)
{
    const std::string hex = text(object, "atr", where, true);
    std::string digits;
    for (const char c : hex) {
        if (c == ' ') continue;
        // The cast matters: isxdigit is defined only for unsigned char values, and a byte of
        // non-ASCII text may be negative as a plain char.
        if (!std::isxdigit(static_cast<unsigned char>(c))) refuse(where + ".atr", "hexadecimal bytes are expected");
        digits += c;
    }
    // Two digits make a byte, so an odd count cannot be split. "3B 02 43 43" leaves 8 digits and
    // gives 4 bytes, while "3B 0" leaves 3 and is refused; 72 digits are the 36 bytes allowed.
    if (digits.size() % 2 != 0 || digits.size() > 72)
        refuse(where + ".atr", "1 to 36 hexadecimal bytes are expected");
    std::vector<std::uint8_t> bytes;
    // Each pair holds two digits checked above, so stoul cannot throw here and its result, at most
    // 255, fits the byte.
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

ProfileSmartCardCertificate certificate(const json& value, const std::string& where)
{
    onlyKnown(value, where, {"upn", "container"});
    ProfileSmartCardCertificate parsed;
    parsed.upn = text(value, "upn", where, false);
    // Read only when present, so a certificate without a container keeps the structure's own
    // default.
    if (value.contains("container")) parsed.container = text(value, "container", where, true);
    return parsed;
}

ProfileSmartCardType cardType(const json& value, const std::string& where)
{
    onlyKnown(value, where, {"name", "atr", "provider", "key_storage", "certificates", "pin"});
    // A braced list is evaluated from left to right, so of several faulty members the first in
    // this order is the one reported. The order must also stay that of the fields of
    // ProfileSmartCardType.
    return {text(value, "name", where, true),
            atr(value, where),
            text(value, "provider", where, true),
            flag(value, "key_storage", where, true),
            listOf(value, "certificates", where, certificate),
            text(value, "pin", where, false)};
}

ProfileSmartCardBackEnd backEnd(const json& value)
{
    // A profile that says nothing about the back end gets the simulated one; a name that is
    // neither of the two is refused and does not fall back to it.
    if (!value.contains("back_end")) return ProfileSmartCardBackEnd::Simulated;
    const std::string name = text(value, "back_end", "smart_cards", true);
    if (name == "simulated") return ProfileSmartCardBackEnd::Simulated;
    if (name == "pcsc-lite") return ProfileSmartCardBackEnd::PcscLite;
    refuse("smart_cards.back_end", "\"simulated\" or \"pcsc-lite\" is expected");
}

// Cards come from the simulated readers or, with pcsc-lite, from pcscd's: the other kind is a
// mistake that would go unnoticed.
void checkAgainstBackEnd(const json& value, const ProfileSmartCards& parsed)
{
    const bool pcscLite = parsed.backEnd == ProfileSmartCardBackEnd::PcscLite;
    // The JSON is asked here, not the parsed type, because an absent member and an empty one look
    // alike once parsed. The index is good for both, as the parsed types stand in the order of the
    // JSON list.
    for (std::size_t i = 0; i < parsed.cardTypes.size(); ++i)
        for (const char* member : {"certificates", "pin"})
            if (!pcscLite && value.at("card_types").at(i).contains(member))
                refuse("smart_cards.card_types[" + std::to_string(i) + "]." + member,
                       std::string("a card type holds ") + member + " only with the \"pcsc-lite\" back end");
    for (std::size_t i = 0; i < parsed.readers.size(); ++i)
        if (pcscLite && parsed.readers[i].card)
            refuse("smart_cards.readers[" + std::to_string(i) + "].card",
                   "with the \"pcsc-lite\" back end the cards are those in pcscd's readers");
}

std::vector<std::uint8_t> certificateDer(const ProfileSmartCardCertificate& certificate)
{
    // A certificate still needs a common name when the profile gives no UPN; the empty UPN itself
    // is passed on as it is.
    const std::string commonName = certificate.upn.empty() ? "Smart card user" : certificate.upn;
    return qvtestcerts::makeUserCertificateDer(commonName, certificate.upn);
}

std::vector<qvsim::SmartCardCertificate> madeCertificates(const std::vector<ProfileSmartCardCertificate>& listed)
{
    std::vector<qvsim::SmartCardCertificate> made;
    for (const ProfileSmartCardCertificate& certificate : listed)
        made.push_back({certificateDer(certificate), certificate.container});
    return made;
}

// The PIN lengths the card's driver takes. A PIN set outside them could never sign in: a mistake
// of the profile, refused without showing the PIN.
void pinBounds(const json& card, const std::string& where, ProfileSmartCard& parsed)
{
    // A length of no character is as much out of bounds as one too long: one message for both.
    const auto length = [&](const char* member, std::size_t fallback) -> std::size_t {
        const auto it = card.find(member);
        if (it == card.end()) return fallback;
        // Only integers without a sign pass, so -1 and 4.5 are refused. The comparison is made on
        // 64 bits, before the cast, so that a huge number cannot wrap into the range.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > kLongestPin)
            refuse(where + "." + member, "a number from 1 to " + std::to_string(kLongestPin) + " is expected");
        return static_cast<std::size_t>(it->get<std::uint64_t>());
    };
    parsed.pinMinLength = length("pin_min_length", parsed.pinMinLength);
    parsed.pinMaxLength = length("pin_max_length", parsed.pinMaxLength);
    // Compared after both are read, so a minimum given alone is also held against the default
    // maximum.
    if (parsed.pinMinLength > parsed.pinMaxLength)
        refuse(where + ".pin_min_length", "at most pin_max_length is expected");
    // The length is counted on the wide text, not on the bytes of the profile's string, in which
    // one character may take several. With bounds 6 to 8, "1234" is refused; an empty PIN passes
    // whatever the bounds are.
    const std::size_t pinLength = qvplatform::toWide(parsed.pin).size();
    if (!parsed.pin.empty() && (pinLength < parsed.pinMinLength || pinLength > parsed.pinMaxLength))
        refuse(where + ".pin", "a PIN of " + std::to_string(parsed.pinMinLength) + " to " +
                                   std::to_string(parsed.pinMaxLength) + " characters is expected");
}

ProfileSmartCardReader reader(const json& value, const std::string& where)
{
    onlyKnown(value, where, {"name", "device_type", "card"});
    ProfileSmartCardReader parsed;
    parsed.name = text(value, "name", where, true);
    // The upper bound is the largest 32-bit value, so the cast loses nothing.
    parsed.deviceType = static_cast<std::uint32_t>(number(value, "device_type", where, 0xFFFFFFFFu, parsed.deviceType));
    if (const auto card = value.find("card"); card != value.end()) {
        const std::string cardWhere = where + ".card";
        onlyKnown(*card, cardWhere,
                  {"atr", "unresponsive", "certificates", "pin", "pin_tries", "pin_min_length", "pin_max_length",
                   "inserted"});
        // Names only the first three fields; the others start from their defaults, which serve
        // below as the fallbacks for members the profile leaves out.
        ProfileSmartCard parsedCard{atr(*card, cardWhere), flag(*card, "unresponsive", cardWhere, false),
                                    listOf(*card, "certificates", cardWhere, certificate)};
        parsedCard.pin = text(*card, "pin", cardWhere, false);
        parsedCard.pinTries =
            static_cast<std::uint32_t>(number(*card, "pin_tries", cardWhere, kMostPinTries, parsedCard.pinTries));
        parsedCard.inserted = flag(*card, "inserted", cardWhere, true);
        // Must come after the PIN is read, since the bounds are checked against it.
        pinBounds(*card, cardWhere, parsedCard);
        parsed.card = std::move(parsedCard);
    }
    return parsed;
}

}  // namespace

ProfileSmartCards parseSmartCards(const json& value)
{
    onlyKnown(value, "smart_cards", {"back_end", "card_types", "readers"});
    ProfileSmartCards parsed{backEnd(value), listOf(value, "card_types", "smart_cards", cardType),
                             listOf(value, "readers", "smart_cards", reader)};
    checkAgainstBackEnd(value, parsed);
    return parsed;
}

std::map<std::string, qvsim::SmartCard> applySmartCards(const ProfileSmartCards& smartCards)
{
    std::vector<qvsim::SmartCardType> types;
    for (const ProfileSmartCardType& type : smartCards.cardTypes)
        types.push_back(
            {type.name, type.atr, type.provider, type.keyStorage, madeCertificates(type.certificates), type.pin});
    qvsim::setSmartCardTypes(types);
    qvsim::setSmartCardBackEnd(smartCards.backEnd == ProfileSmartCardBackEnd::PcscLite
                                   ? qvsim::SmartCardBackEnd::PcscLite
                                   : qvsim::SmartCardBackEnd::Simulated);
    std::map<std::string, qvsim::SmartCard> cards;
    for (const ProfileSmartCardReader& reader : smartCards.readers) {
        qvsim::SmartCardReader machineReader{reader.name, reader.deviceType, std::nullopt};
        if (reader.card) {
            qvsim::SmartCard card;
            card.atr = reader.card->atr;
            card.certificates = madeCertificates(reader.card->certificates);
            card.unresponsive = reader.card->unresponsive;
            card.pin = reader.card->pin;
            card.pinTriesLeft = reader.card->pinTries;
            // The limit never lies below the tries left: 2 tries give 2 left of 3, as if one had
            // been used up, and 10 tries give 10 of 10.
            card.pinTryLimit = std::max(kDefaultPinTryLimit, reader.card->pinTries);
            card.pinMinLength = reader.card->pinMinLength;
            card.pinMaxLength = reader.card->pinMaxLength;
            if (reader.card->securityKey) {
                card.securityKey = reader.card->securityKey;
                // A contactless card speaks T=1 only, as its ATR says.
                card.protocols = qvsim::kSmartCardT1;
            }
            // Copied before the move below empties it. A card that is not inserted leaves its
            // reader empty but is still returned, so that it can be put in later.
            if (reader.card->inserted) machineReader.card = card;
            cards.emplace(reader.name, std::move(card));
        }
        qvsim::plugInSmartCardReader(machineReader);
    }
    return cards;
}

}  // namespace qvlogonui
