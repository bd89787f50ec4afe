// The USB front end's CTAPHID framing report by report, where libfido2 never goes: channels,
// sequences, commands a key does not serve, reports of the wrong size, reads that time out.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/sim/security_key_hid.h"
#include "platform/sim/security_keys.h"
#include "tests/platform/security_key_checks.h"

namespace {

using qvsim::detail::keys::hidClose;
using qvsim::detail::keys::hidOpen;
using qvsim::detail::keys::hidRead;
using qvsim::detail::keys::hidWrite;
using qvtest::Bytes;

using Report = std::array<std::uint8_t, 64>;
// CTAPHID's reserved channel, on which INIT asks for a channel of one's own. Other commands sent
// on it are refused.
constexpr std::array<std::uint8_t, 4> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF};

class SecurityKeyHid : public qvtest::SecurityKeyTest {
protected:
    void TearDown() override
    {
        // The handle is closed before the base class runs, because that one expects no handle to
        // be open.
        if (handle_ != nullptr) hidClose(handle_);
        SecurityKeyTest::TearDown();
    }

    void open(const std::string& key)
    {
        handle_ = hidOpen(qvtest::hidPath(key).c_str());
        ASSERT_NE(handle_, nullptr);
    }

    // Writes one report as libfido2 does: the report id 0, then the 64 bytes.
    int write(const Report& report)
    {
        std::array<std::uint8_t, 65> buffer{};
        std::copy(report.begin(), report.end(), buffer.begin() + 1);
        return hidWrite(handle_, buffer.data(), buffer.size());
    }
    // `length` is the size of the whole message, not of `data`, which holds at most the first 57
    // bytes: 64 less the 7 of the header. A message of 100 bytes has 00 64 as its length. The top
    // bit of byte 4 marks the report as the start of a message.
    int writeInit(const std::array<std::uint8_t, 4>& channel, std::uint8_t command,
                  std::size_t length, const Bytes& data)
    {
        Report report{};
        std::copy(channel.begin(), channel.end(), report.begin());
        report[4] = 0x80 | command;
        report[5] = static_cast<std::uint8_t>(length >> 8);
        report[6] = static_cast<std::uint8_t>(length);
        std::copy(data.begin(), data.end(), report.begin() + 7);
        return write(report);
    }
    // The header is 5 bytes here, so up to 59 bytes of data fit. The sequence starts at 0 and
    // stays below 0x80, or the report would look like the start of a message.
    int writeContinuation(const std::array<std::uint8_t, 4>& channel, std::uint8_t sequence,
                          const Bytes& data)
    {
        Report report{};
        std::copy(channel.begin(), channel.end(), report.begin());
        report[4] = sequence;
        std::copy(data.begin(), data.end(), report.begin() + 5);
        return write(report);
    }
    // The next report, none when the read gives none at once.
    std::optional<Report> read()
    {
        Report report{};
        // A report is read without its id, so it is 64 bytes where a written one is 65.
        if (hidRead(handle_, report.data(), report.size(), 0) != 64) return std::nullopt;
        return report;
    }
    // A channel opened with INIT.
    std::array<std::uint8_t, 4> init()
    {
        writeInit(kBroadcast, 0x06, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        const auto answer = read();
        std::array<std::uint8_t, 4> channel{};
        // The new channel follows the 7 header bytes and the 8 bytes of the nonce. It stays all
        // zero when no answer came.
        if (answer) std::copy_n(answer->begin() + 15, 4, channel.begin());
        return channel;
    }

    void* handle_ = nullptr;
};

TEST_F(SecurityKeyHid, InitEchoesTheNonceAndOpensANewChannel)
{
    for (const bool fido2 : {true, false}) {
        SCOPED_TRACE(fido2 ? "FIDO2" : "U2F only");
        qvsim::reset();
        qvsim::SecurityKey key = qvtest::usbKey("k");
        key.fido2 = fido2;
        qvsim::addSecurityKey(key);
        open("k");
        const Bytes nonce{9, 8, 7, 6, 5, 4, 3, 2};
        ASSERT_EQ(writeInit(kBroadcast, 0x06, 8, nonce), 65);
        const auto answer = read();
        ASSERT_TRUE(answer);
        // 0x86 is INIT with the top bit set. The 17 bytes are the nonce (8), the channel (4), the
        // protocol version (1), the device version (3) and the capabilities (1).
        EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 7),
                  Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 17}));
        EXPECT_EQ(Bytes(answer->begin() + 7, answer->begin() + 15), nonce);
        EXPECT_NE(Bytes(answer->begin() + 15, answer->begin() + 19), Bytes(4, 0xFF));
        EXPECT_EQ((*answer)[19], 2);                    // CTAPHID protocol version
        EXPECT_EQ((*answer)[23], fido2 ? 0x05 : 0x01);  // CBOR and WINK, or WINK alone
        // Closed within the loop, since the next open() overwrites the handle. It is set to null
        // so that TearDown does not close it again.
        hidClose(handle_);
        handle_ = nullptr;
    }
}

TEST_F(SecurityKeyHid, FramingAnswers)
{
    qvsim::addSecurityKey(qvtest::usbKey("k"));
    open("k");
    const auto channel = init();

    // PING of more than one report comes back whole, in as many reports.
    Bytes ping(100);
    for (std::size_t i = 0; i < ping.size(); ++i) ping[i] = static_cast<std::uint8_t>(i);
    // 100 bytes make two reports: 57 in the first and 43 in the continuation.
    ASSERT_EQ(writeInit(channel, 0x01, ping.size(), Bytes(ping.begin(), ping.begin() + 57)), 65);
    ASSERT_EQ(writeContinuation(channel, 0, Bytes(ping.begin() + 57, ping.end())), 65);
    const auto first = read();
    const auto second = read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[4], 0x81);
    EXPECT_EQ((*second)[4], 0x00);
    Bytes echoed(first->begin() + 7, first->end());
    // Only 43 bytes of the second report belong to the message, and the rest is padding.
    echoed.insert(echoed.end(), second->begin() + 5, second->begin() + 5 + (100 - 57));
    EXPECT_EQ(echoed, ping);

    struct Case {
        const char* what;
        std::array<std::uint8_t, 4> channel;
        // Given without the top bit, which writeInit adds.
        std::uint8_t command;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"MSG, which a FIDO2-only key does not serve", channel, 0x03, 0x01},
        {"an unknown command", channel, 0x3E, 0x01},
        {"CBOR on the broadcast channel", kBroadcast, 0x10, 0x0B},
        {"a channel nobody opened", {0, 0, 0x7F, 0x7F}, 0x10, 0x0B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(writeInit(c.channel, c.command, 1, {0x04}), 65);
        const auto answer = read();
        ASSERT_TRUE(answer);
        // An error comes back on the channel the request used, even one never opened: 0xBF is the
        // error command 0x3F with the top bit, then a length of 1 and the code.
        EXPECT_EQ(
            Bytes(answer->begin(), answer->begin() + 8),
            Bytes({c.channel[0], c.channel[1], c.channel[2], c.channel[3], 0xBF, 0, 1, c.error}));
    }

    // A continuation out of sequence drops the message.
    ASSERT_EQ(writeInit(channel, 0x01, 100, Bytes(57, 1)), 65);
    ASSERT_EQ(writeContinuation(channel, 1, Bytes(43, 1)), 65);
    const auto answer = read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[4], 0xBF);
    EXPECT_EQ((*answer)[7], 0x04);
    // One error is the whole answer: no part of the dropped PING is echoed.
    EXPECT_FALSE(read());
}

TEST_F(SecurityKeyHid, ReportsOfAnotherShapeAndForeignHandlesAreRefused)
{
    qvsim::addSecurityKey(qvtest::usbKey("k"));
    open("k");
    std::array<std::uint8_t, 65> report{};
    // 64 bytes is the report without its id, one short of what a write must have.
    EXPECT_EQ(hidWrite(handle_, report.data(), 64), -1);
    report[0] = 1;  // no report id but 0
    EXPECT_EQ(hidWrite(handle_, report.data(), 65), -1);
    // The address of a local variable stands for a handle that hidOpen never gave out.
    int foreign = 0;
    report[0] = 0;
    EXPECT_EQ(hidWrite(&foreign, report.data(), 65), -1);
    EXPECT_EQ(hidRead(&foreign, report.data(), 64, 0), -1);
    hidClose(&foreign);  // ignored
    // The key's own handle is still open, so closing the foreign one took nothing from the count.
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 1u);
    EXPECT_EQ(hidOpen("/dev/hidraw0"), nullptr);
    EXPECT_EQ(hidOpen(nullptr), nullptr);
}

}  // namespace
