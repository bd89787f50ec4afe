// A security key's answers over the NFC transport's framing (devices/fido/nfc_framing.cpp): a key
// held to a reader is opened and asked for an assertion through the product's device layer and
// real libfido2, and every answer the card gives is the fuzz input's. So the framing (the applet's
// SELECT, CTAP requests chained in 255-byte chunks, answers collected with GET RESPONSE), libfido2's
// reading of the key's CBOR and U2F answers, and the product's reading of the assertion all meet
// answers of any shape.
//
// Input: one byte of options (bit 0: the assertion is asked with a PIN; bit 1: with one allowed
// credential, else for the key's resident ones; bit 2: with ten more allowed credentials, which
// makes the request longer than one APDU), then the card's answers in order, each a 16-bit
// big-endian length and that many bytes (fewer when the input ends), at most kMostAnswers of them.
// Once they have run out the card answers nothing more, so every input ends.
//
// Checked besides the sanitizers: every command the framing builds is well formed (a CTAP APDU's
// length byte matches its data, a chained part carries 255 bytes, a final part asks for the whole
// answer); GET RESPONSE is asked only after a card's 61 XX, for exactly the XX bytes it announced,
// and no answer is collected in more than the framing's 64 parts (a card that still announces
// more after them is asked nothing further); and an assertion the device layer hands back has
// authenticator data and a signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/device_assertion.h"
#include "devices/fido/device_info.h"
#include "devices/fido/nfc_device.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/nfc_answers/played_card.h"

namespace {

using qvfuzz::card::Bytes;
using qvfuzz::card::Exchange;

constexpr std::uint8_t kWithPin = 0x01;
constexpr std::uint8_t kWithAllowedCredential = 0x02;
constexpr std::uint8_t kWithLongAllowList = 0x04;

// The parts the framing collects of one answer at most: the answer to the command and the GET
// RESPONSE exchanges after it (MOST_ANSWER_PARTS, devices/fido/nfc_framing.cpp).
constexpr std::size_t kMostAnswerParts = 64;

std::vector<Bytes> answersOf(const std::uint8_t* data, std::size_t size)
{
    std::vector<Bytes> answers;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::size_t taken = std::min(length, size - at);
        answers.emplace_back(data + at, data + at + taken);
        at += taken;
    }
    return answers;
}

nc::SecureBuffer secure(const std::string& text) { return nc::SecureBuffer(text.data(), text.size()); }

// The identity server's request: 32-byte credential ids, as standard base64 texts.
nc::fido::webauthn::AssertBeginResponse request(std::uint8_t options)
{
    std::vector<nc::SecureBuffer> allowed;
    if ((options & kWithLongAllowList) != 0) {
        // Characters whose last two bits are zero, as the last one before "=" must be.
        for (const char c : std::string("AEIMQUYcgk")) allowed.push_back(secure(std::string(43, c) + "="));
    }
    if ((options & kWithAllowedCredential) != 0)
        allowed.push_back(secure("ERERERERERERERERERERERERERERERERERERERERERE="));  // 32 x 0x11
    return {secure("AAAA"), "127.0.0.1", 1, std::move(allowed), secure("s"), 30000};
}

bool isCtapRequest(const Bytes& command)
{
    return command.size() >= 4 && (command[0] == 0x80 || command[0] == 0x90) && command[1] == 0x10;
}

bool isGetResponse(const Bytes& command)
{
    return command.size() >= 2 && command[0] == 0x00 && command[1] == 0xC0;
}

void checkCommands(const std::vector<Exchange>& exchanges)
{
    std::size_t partsOfAnswer = 0;  // of the answer being collected, the current exchange's included
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const Bytes& command = exchanges[i].command;
        partsOfAnswer = isGetResponse(command) ? partsOfAnswer + 1 : 1;
        QV_FUZZ_CHECK(partsOfAnswer <= kMostAnswerParts);
        if (isCtapRequest(command)) {
            QV_FUZZ_CHECK(command[2] == 0x00 && command[3] == 0x00);
            if (command[0] == 0x90) {
                // A chained part: exactly 255 bytes of data, no Le.
                QV_FUZZ_CHECK(command.size() == 5 + 255 && command[4] == 255);
            } else if (command.size() != 5) {
                // The last part: Lc, its data, and Le 00 for the whole answer.
                QV_FUZZ_CHECK(command[4] != 0 && command.size() == 6u + command[4]);
                QV_FUZZ_CHECK(command.back() == 0x00);
            } else {
                QV_FUZZ_CHECK(command[4] == 0x00);
            }
        } else if (isGetResponse(command)) {
            QV_FUZZ_CHECK(command.size() == 5 && command[2] == 0x00 && command[3] == 0x00);
            QV_FUZZ_CHECK(i > 0);
            const Exchange& before = exchanges[i - 1];
            QV_FUZZ_CHECK(before.answered && before.answer.size() >= 2);
            QV_FUZZ_CHECK(before.answer[before.answer.size() - 2] == 0x61);
            QV_FUZZ_CHECK(command[4] == before.answer.back());
        }
    }
}

}  // namespace

// libcbor, under libfido2, allocates a definite array or map as large as its head announces before
// it reads the first item, so five bytes of a key's answer can ask for gigabytes. Outside the
// sanitizer such a malloc either fails or is never touched before libcbor runs out of items, and
// the answer is refused either way; here a C allocation above 1 GB fails as malloc does, rather
// than ending the run. A C++ allocation that large still ends it.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    nc::logging::exchangeLevel(nc::logging::OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    qvfuzz::card::play(answersOf(data + 1, size - 1));
    {
        nc::fido::NfcDevice device({"Fuzz Reader", 0, 0, "", "", "nfc"});
        try {
            device.connect();
            device.is_fido2();
            device.has_pin();
            const nc::SecureBuffer pin = (options & kWithPin) != 0 ? secure("1234") : nc::SecureBuffer();
            const nc::fido::Assertion assertion =
                nc::fido::webauthn::assert_get(request(options), device, pin);
            QV_FUZZ_CHECK(!assertion.authenticatorData.empty());
            QV_FUZZ_CHECK(!assertion.signature.empty());
        } catch (const nc::Exception&) {
            // The key's failures: what the validator reports to the user.
        }
    }
    checkCommands(qvfuzz::card::exchanges());
    return 0;
}
