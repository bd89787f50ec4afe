// The APDU front end of a key that is the card of a reader (ISO 7816-4): SELECT of the FIDO
// applet, CTAP messages in CLA 80 INS 10 APDUs (short or extended, chained with CLA 90), and
// answers longer than Le given in parts through 61 XX and GET RESPONSE (or, as a test asks, an
// answer that never ends). A command whose length fields do not fit its bytes answers 67 00.
#include <algorithm>

#include "platform/sim/security_key_core.h"
#include "platform/sim/security_key_state.h"

namespace qvsim::keys {
namespace {

using detail::keys::Bytes;
using detail::keys::KeyState;

const Bytes kFidoApplet{0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};

constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaCtap = 0x80;
constexpr std::uint8_t kClaCtapChained = 0x90;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsGetResponse = 0xC0;
constexpr std::uint8_t kInsCtap = 0x10;
constexpr std::uint8_t kSelectByName = 0x04;
// What a key takes in chained parts before it refuses the message (CTAPHID's largest).
constexpr std::size_t kLargestMessage = 7609;

struct Apdu {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;
    std::size_t le = 0;  // the most answer bytes the reader takes; 256 when it names none
};

Bytes statusWord(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }

// The four cases of ISO 7816-4, short and extended: none unless the length fields account for
// exactly the bytes of the command. Nothing is read past its last byte.
std::optional<Apdu> parse(const Bytes& command)
{
    constexpr std::size_t kHeader = 4;
    const std::size_t size = command.size();
    if (size < kHeader) return std::nullopt;
    Apdu apdu{command[0], command[1], command[2], command[3], {}, 256};
    const std::size_t body = size - kHeader;  // the bytes after the header
    const auto byte = [&command](std::size_t i) -> std::size_t { return command[kHeader + i]; };
    const auto takeData = [&apdu, &command](std::size_t from, std::size_t length) {
        const auto first = command.begin() + static_cast<std::ptrdiff_t>(kHeader + from);
        apdu.data.assign(first, first + static_cast<std::ptrdiff_t>(length));
    };
    if (body == 0) return apdu;  // case 1
    if (body == 1) {             // case 2, short
        apdu.le = byte(0) == 0 ? 256 : byte(0);
        return apdu;
    }
    if (byte(0) != 0) {  // cases 3 and 4, short: Lc, the data, maybe Le
        const std::size_t lc = byte(0);
        if (body != 1 + lc && body != 1 + lc + 1) return std::nullopt;
        takeData(1, lc);
        if (body == 1 + lc + 1) apdu.le = byte(1 + lc) == 0 ? 256 : byte(1 + lc);
        return apdu;
    }
    // Extended lengths: a zero byte, then two bytes of Le (case 2) or of Lc (cases 3 and 4).
    if (body < 3) return std::nullopt;
    const std::size_t first = byte(1) << 8 | byte(2);
    if (body == 3) {
        apdu.le = first == 0 ? 65536 : first;
        return apdu;
    }
    const std::size_t lc = first;
    if (lc == 0 || (body != 3 + lc && body != 3 + lc + 2)) return std::nullopt;
    takeData(3, lc);
    if (body == 3 + lc + 2) {
        const std::size_t le = byte(3 + lc) << 8 | byte(3 + lc + 1);
        apdu.le = le == 0 ? 65536 : le;
    }
    return apdu;
}

// One part of an answer that never ends: some data, and 61 XX announcing more.
Bytes endlessPart(KeyState& key)
{
    constexpr std::uint8_t kPartSize = 0x10;
    key.answeringEndlessly = true;
    Bytes part(kPartSize, 0x5A);
    part.push_back(0x61);
    part.push_back(kPartSize);
    return part;
}

// The answer, or as much of it as Le allows with 61 XX telling what is left for GET RESPONSE.
Bytes respond(KeyState& key, Bytes data, std::size_t le)
{
    key.unsentResponse.clear();
    key.answeringEndlessly = false;
    if (data.size() > le) {
        key.unsentResponse.assign(data.begin() + static_cast<std::ptrdiff_t>(le), data.end());
        data.resize(le);
        const std::size_t left = key.unsentResponse.size();
        data.push_back(0x61);
        data.push_back(left >= 256 ? 0x00 : static_cast<std::uint8_t>(left));
        return data;
    }
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// The applet's version, as its answer to SELECT gives it.
std::string appletVersion(const KeyState& key)
{
    const auto lists = [&key](const char* version) {
        return std::find(key.versions.begin(), key.versions.end(), version) != key.versions.end();
    };
    if (key.fido2 && lists("FIDO_2_1")) return "FIDO_2_1";
    if (key.fido2 && (lists("FIDO_2_0") || !lists("U2F_V2"))) return "FIDO_2_0";
    return "U2F_V2";
}

Bytes select(KeyState& key, const Apdu& apdu)
{
    key.chainedApdu.clear();
    key.unsentResponse.clear();
    key.answeringEndlessly = false;
    if (apdu.p1 != kSelectByName || apdu.data != kFidoApplet) {
        key.appletSelected = false;
        return statusWord(0x6A, 0x82);
    }
    key.appletSelected = true;
    const std::string version = appletVersion(key);
    return respond(key, Bytes(version.begin(), version.end()), 256);
}

Bytes ctap(std::unique_lock<std::mutex>& lock, const std::shared_ptr<KeyState>& key,
           const Apdu& apdu)
{
    if (!key->fido2) return statusWord(0x6D, 0x00);
    if (!key->appletSelected) return statusWord(0x69, 0x85);
    if (apdu.p1 != 0 || apdu.p2 != 0) return statusWord(0x6A, 0x86);
    if (key->chainedApdu.size() + apdu.data.size() > kLargestMessage) {
        key->chainedApdu.clear();
        return statusWord(0x67, 0x00);
    }
    key->chainedApdu.insert(key->chainedApdu.end(), apdu.data.begin(), apdu.data.end());
    if (apdu.cla == kClaCtapChained) return statusWord(0x90, 0x00);
    Bytes message = std::move(key->chainedApdu);
    key->chainedApdu.clear();
    if (key->pending) return respond(*key, Bytes{0x06}, apdu.le);  // CTAP1_ERR_CHANNEL_BUSY
    const bool endless = !message.empty() && key->endlessApduCommands.count(message[0]) != 0;
    const auto request =
        detail::keys::beginRequest(*key, SecurityKeyFrontEnd::Apdu, std::move(message));
    if (!detail::keys::runRequest(lock, *key, request)) return statusWord(0x6F, 0x00);
    if (endless) return endlessPart(*key);
    return respond(*key, *request->answer, apdu.le);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> transmitApdu(const std::string& name,
                                                      const std::vector<std::uint8_t>& command)
{
    auto& k = detail::keys::keys();
    std::unique_lock lock(k.mutex);
    const auto key = detail::keys::findKey(name);
    if (!key) return std::nullopt;
    // Only a card in a reader's field has power to answer.
    if (key->transport != SecurityKeyTransport::Card || !key->reachable())
        return statusWord(0x6F, 0x00);
    const auto apdu = parse(command);
    if (!apdu) return statusWord(0x67, 0x00);
    switch (apdu->cla) {
        case kClaIso:
            if (apdu->ins == kInsSelect) return select(*key, *apdu);
            if (apdu->ins == kInsGetResponse) {
                if (key->answeringEndlessly) return endlessPart(*key);
                if (key->unsentResponse.empty()) return statusWord(0x69, 0x85);
                return respond(*key, std::move(key->unsentResponse), apdu->le);
            }
            return statusWord(0x6D, 0x00);
        case kClaCtap:
        case kClaCtapChained:
            if (apdu->ins != kInsCtap) return statusWord(0x6D, 0x00);
            return ctap(lock, key, *apdu);
        default:
            return statusWord(0x6E, 0x00);
    }
}

}  // namespace qvsim::keys
