#include "devices/fido/nfc_framing.h"

#include <fido.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "devices/fido/fido_applet.h"
#include "devices/fido/nfc_io.h"
#include "runtime/secure_buffer.h"

namespace nc::fido::custom_ctap::libfido2_functions {
namespace {

using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

constexpr std::size_t CHUNK_SIZE = 255;
constexpr std::size_t APDU_ANSWER_SIZE = 2048;
constexpr std::uint8_t CTAP_CLA = 0x80;
constexpr std::uint8_t CTAP_CHAINED_CLA = 0x90;
constexpr std::uint8_t CTAP_INS_MSG = 0x10;
constexpr std::uint8_t SW1_OK = 0x90;
constexpr std::uint8_t SW2_OK = 0x00;
constexpr std::uint32_t NFC_CHANNEL = 1;
constexpr std::uint8_t CTAPHID_PROTOCOL = 2;

// One answer of the card: its bytes, the status word last; wiped when it goes.
struct ApduAnswer {
    std::array<std::uint8_t, APDU_ANSWER_SIZE> bytes{};
    std::size_t length = 0;

    ~ApduAnswer() { secureZero(bytes.data(), bytes.size()); }
    std::uint8_t sw1() const { return bytes[length - 2]; }
    std::uint8_t sw2() const { return bytes[length - 1]; }
    bool ok() const { return sw1() == SW1_OK && sw2() == SW2_OK; }
    std::size_t dataLength() const { return length - 2; }
};

bool writeApdu(void* io, const Bytes& apdu)
{
    return fido_nfc_write(io, apdu.data(), apdu.size()) == 0;
}

// Reads the answer to the pending command; false for a failed read or one without status word.
bool readAnswer(void* io, ApduAnswer& answer, int timeoutMs)
{
    const int read = fido_nfc_read(io, answer.bytes.data(), answer.bytes.size(), timeoutMs);
    if (read < 2) return false;
    answer.length = static_cast<std::size_t>(read);
    return true;
}

Bytes ctapApdu(std::uint8_t cla, const unsigned char* data, std::size_t length, bool last)
{
    Bytes apdu{cla, CTAP_INS_MSG, 0x00, 0x00};
    if (length > 0) {
        apdu.push_back(static_cast<std::uint8_t>(length));
        apdu.insert(apdu.end(), data, data + length);
    }
    if (last) apdu.push_back(0x00);  // Le: as much as the card has
    return apdu;
}

// Sends a CBOR message: every chunk but the last is chained and must be acknowledged at once; the
// last one's answer is read by fido_nfc_rx.
bool sendCbor(void* io, const unsigned char* message, std::size_t count, int timeoutMs)
{
    std::size_t offset = 0;
    for (; count - offset > CHUNK_SIZE; offset += CHUNK_SIZE) {
        ApduAnswer answer;
        if (!writeApdu(io, ctapApdu(CTAP_CHAINED_CLA, message + offset, CHUNK_SIZE, false)) ||
            !readAnswer(io, answer, timeoutMs) || !answer.ok())
            return false;
    }
    return writeApdu(io, ctapApdu(CTAP_CLA, message + offset, count - offset, true));
}

// The parts one answer may come in: the answer to the command and the GET RESPONSE exchanges
// after it. The largest answer libfido2 takes (2048 bytes) needs 9 parts of 256 bytes; the rest
// leaves room for cards that hand out less at a time, and ends a card that never stops announcing
// more.
constexpr std::size_t MOST_ANSWER_PARTS = 64;

// Reads the answer to the pending command, asking for the rest with GET RESPONSE while the card
// has more. `data` gets the data of every part; the status word of the last part is returned
// through sw1 and sw2. False as soon as the data would grow past `capacity`, or when the card
// still announces more after MOST_ANSWER_PARTS parts: the rest is never asked for.
bool collectAnswer(void* io, Bytes& data, std::size_t capacity, std::uint8_t& sw1,
                   std::uint8_t& sw2, int timeoutMs)
{
    for (std::size_t part = 1;; ++part) {
        ApduAnswer answer;
        if (!readAnswer(io, answer, timeoutMs)) return false;
        if (answer.dataLength() > capacity - data.size()) return false;
        data.insert(data.end(), answer.bytes.begin(), answer.bytes.begin() + answer.dataLength());
        sw1 = answer.sw1();
        sw2 = answer.sw2();
        if (sw1 != SW1_MORE_DATA) return true;
        if (part == MOST_ANSWER_PARTS) return false;
        if (!writeApdu(io, Bytes{0x00, 0xC0, 0x00, 0x00, sw2})) return false;
    }
}

// The 17-byte record libfido2 expects in answer to INIT (its packed fido_ctap_info_t: nonce,
// channel, protocol, three version bytes, capabilities), made from the applet's answer to SELECT.
int answerInit(NfcIoHandle& handle, unsigned char* buffer, std::size_t count, int timeoutMs)
{
    std::array<std::uint8_t, 17> record{};
    if (count != record.size()) return -1;
    ApduAnswer answer;
    if (!readAnswer(&handle, answer, timeoutMs) || !answer.ok()) return -1;

    const AppletVersion version = appletVersion(answer.bytes.data(), answer.dataLength());
    if (version == AppletVersion::Unknown) return -1;
    std::copy(handle.initNonce.begin(), handle.initNonce.end(), record.begin());
    std::memcpy(record.data() + 8, &NFC_CHANNEL, sizeof NFC_CHANNEL);
    record[12] = CTAPHID_PROTOCOL;
    // A U2F applet may still speak CTAP2: libfido2 asks for getInfo and falls back to U2F when
    // that fails. A FIDO2 applet needs no U2F messages.
    record[16] = version == AppletVersion::Fido2 ? FIDO_CAP_CBOR | FIDO_CAP_NMSG : FIDO_CAP_CBOR;
    std::copy(record.begin(), record.end(), buffer);
    return static_cast<int>(record.size());
}

// The answer of a CBOR request (data only, status word 90 00 required) or of a U2F message (data
// and status word, which libfido2 reads itself).
int answerMessage(void* io, std::uint8_t command, unsigned char* buffer, std::size_t count,
                  int timeoutMs)
{
    // A U2F answer keeps its status word, which takes two bytes of the buffer.
    const bool keepsStatusWord = command != CTAP_CMD_CBOR;
    if (keepsStatusWord && count < 2) return -1;
    Bytes data;
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    if (!collectAnswer(io, data, keepsStatusWord ? count - 2 : count, sw1, sw2, timeoutMs))
        return -1;
    if (keepsStatusWord) {
        data.push_back(sw1);
        data.push_back(sw2);
    } else if (sw1 != SW1_OK || sw2 != SW2_OK) {
        return -1;
    }
    std::copy(data.begin(), data.end(), buffer);
    return static_cast<int>(data.size());
}

}  // namespace

int fido_nfc_tx(fido_dev_t* device, std::uint8_t command, const unsigned char* buffer,
                std::size_t count)
{
    try {
        void* io = fido_dev_io_handle(device);
        if (io == nullptr || (buffer == nullptr && count > 0)) return -1;
        switch (command) {
        case CTAP_CMD_INIT: {
            auto& handle = *static_cast<NfcIoHandle*>(io);
            if (count != handle.initNonce.size()) return -1;
            std::copy(buffer, buffer + count, handle.initNonce.begin());
            const Bytes select(SELECT_FIDO_APPLET.begin(), SELECT_FIDO_APPLET.end());
            return writeApdu(io, select) ? static_cast<int>(count) : -1;
        }
        case CTAP_CMD_CBOR:
            return sendCbor(io, buffer, count, -1) ? static_cast<int>(count) : -1;
        case CTAP_CMD_MSG:
            return fido_nfc_write(io, buffer, count) == 0 ? static_cast<int>(count) : -1;
        default:
            return -1;
        }
    } catch (...) {
        return -1;
    }
}

int fido_nfc_rx(fido_dev_t* device, std::uint8_t command, unsigned char* buffer,
                std::size_t count, int timeoutMs)
{
    try {
        void* io = fido_dev_io_handle(device);
        if (io == nullptr || buffer == nullptr) return -1;
        switch (command) {
        case CTAP_CMD_INIT:
            return answerInit(*static_cast<NfcIoHandle*>(io), buffer, count, timeoutMs);
        case CTAP_CMD_CBOR:
        case CTAP_CMD_MSG:
            return answerMessage(io, command, buffer, count, timeoutMs);
        default:
            return -1;
        }
    } catch (...) {
        return -1;
    }
}

}  // namespace nc::fido::custom_ctap::libfido2_functions
