// The PIN and the card of a certificate logon as a Remote Desktop client redirects a smart card,
// with readers of the simulated card service: the block the certificate packer makes (built here
// from the public layout), the unlock form and a logon without CSP information, and malformed
// blocks, each in an allocation of exactly its size so that nothing past its end is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/smartcard/smart_card_exception.h"
#include "identity/security/incoming_serialization.h"
#include "platform/sim/smartcard.h"
#include "tests/identity/security/received_logon_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using qvtest::Bytes;
using qvtest::ExactBlock;
using qvtest::LogLine;
using qvtest::logged;
using Serialization = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;
using nc::smartcard::SmartCardInfo;

const LogLine kInvalidLine{"DEBUG", "Invalid Kerbcertificate logon structure"};
const qvtest::CspNames kNames{u"A", u"R1", u"K", u"P"};

bool logHas(const std::vector<LogLine>& lines, const LogLine& line)
{
    const auto texts = qvtest::unindented(lines);
    return std::find(texts.begin(), texts.end(), line) != texts.end();
}

class IncomingCertificateLogon : public qvtest::ReceivedLogonTest {
protected:
    void SetUp() override
    {
        ReceivedLogonTest::SetUp();
        pin_ = clientProtected(u"1234");
    }
    void TearDown() override
    {
        // The reader-type question gave its context back.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        ReceivedLogonTest::TearDown();
    }

    // The certificate packer's block for card "A" in reader "R1", container "K", CSP "P" and the
    // protected PIN; `type` 15 gives the unlock form.
    Bytes packerBlock(std::uint32_t type = 13) const
    {
        return qvtest::certificateLogon(type, pin_, &kNames);
    }
    // Where the CSP information starts in packerBlock().
    static std::size_t cspOffset(const Bytes& block)
    {
        std::uint64_t offset = 0;
        std::memcpy(&offset, block.data() + 64, sizeof offset);
        return static_cast<std::size_t>(offset);
    }

    std::u16string pin_;  // n characters
};

TEST_F(IncomingCertificateLogon, ThePackersBlockGivesItsPinAndItsCard)
{
    const Bytes bytes = packerBlock();
    // The layout of the packer's block: 72 + PR + 64 bytes, the CSP information after the PIN.
    const std::size_t pinRoom = (2 * pin_.size() + 4 + 7) / 8 * 8;
    ASSERT_EQ(bytes.size(), 72 + pinRoom + 64);
    ASSERT_EQ(cspOffset(bytes), 72 + pinRoom);

    ExactBlock block(bytes);
    const Serialization serialization = serializationOf(block);
    const nc::SecureWString pin = kestrov::security::KerbCertificateLogonExtractPin(&serialization);
    EXPECT_EQ(std::u16string(pin.view()), pin_ + std::u16string(2, u'\0'));

    const struct {
        std::uint32_t deviceType;
        bool isVirtual;
    } readers[] = {{0x20, false}, {0x80, true}, {0x400, true}};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.deviceType);
        qvsim::plugInSmartCardReader({"R1", reader.deviceType});
        const std::optional<SmartCardInfo> card =
            kestrov::security::KerbCertificateLogonUnpackSmartcard(&serialization);
        ASSERT_TRUE(card.has_value());
        EXPECT_EQ(*card, (SmartCardInfo{u"", u"R1", u"A", u"P", u"K", reader.isVirtual}));
        qvsim::unplugSmartCardReader("R1");
    }
}

// The sender chooses the offsets: CSP information at an odd offset is read as well.
TEST_F(IncomingCertificateLogon, CspInformationAtAnOddOffsetIsRead)
{
    Bytes bytes = packerBlock();
    const std::size_t csp = cspOffset(bytes);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(csp), 0x00);
    qvtest::putUlonglong(bytes, 64, csp + 1);
    qvsim::plugInSmartCardReader({"R1", 0x20});
    ExactBlock block(bytes);
    const Serialization serialization = serializationOf(block);
    EXPECT_EQ(kestrov::security::KerbCertificateLogonUnpackSmartcard(&serialization),
              (SmartCardInfo{u"", u"R1", u"A", u"P", u"K", false}));
}

TEST_F(IncomingCertificateLogon, TheUnlockFormAndAMissingCspInformationGiveNoCard)
{
    qvsim::plugInSmartCardReader({"R1", 0x20});
    ExactBlock unlock(packerBlock(15));
    const Serialization unlockLogon = serializationOf(unlock);
    auto lines = logged([&] {
        EXPECT_TRUE(kestrov::security::KerbCertificateLogonExtractPin(&unlockLogon).empty());
    });
    EXPECT_TRUE(logHas(lines, kInvalidLine));
    lines = logged([&] {
        EXPECT_FALSE(kestrov::security::KerbCertificateLogonUnpackSmartcard(&unlockLogon));
    });
    EXPECT_TRUE(logHas(lines, kInvalidLine));

    // Without CSP information the PIN is still there.
    ExactBlock pinOnly(qvtest::certificateLogon(13, u"1234", nullptr));
    const Serialization pinLogon = serializationOf(pinOnly);
    lines = logged([&] {
        EXPECT_FALSE(kestrov::security::KerbCertificateLogonUnpackSmartcard(&pinLogon));
    });
    EXPECT_TRUE(logHas(lines, kInvalidLine));
    EXPECT_EQ(std::u16string(kestrov::security::KerbCertificateLogonExtractPin(&pinLogon).view()),
              std::u16string(u"1234\0\0", 6));
}

TEST_F(IncomingCertificateLogon, NothingToReadGivesNothingWithoutALine)
{
    const Bytes bytes = packerBlock();
    ExactBlock block(bytes);
    Serialization nullBuffer = serializationOf(block);
    nullBuffer.rgbSerialization = nullptr;
    Serialization noBytes = serializationOf(block);
    noBytes.cbSerialization = 0;
    const auto lines = logged([&] {
        EXPECT_FALSE(kestrov::security::KerbCertificateLogonUnpackSmartcard(nullptr));
        EXPECT_FALSE(kestrov::security::KerbCertificateLogonUnpackSmartcard(&nullBuffer));
        EXPECT_FALSE(kestrov::security::KerbCertificateLogonUnpackSmartcard(&noBytes));
        EXPECT_TRUE(kestrov::security::KerbCertificateLogonExtractPin(nullptr).empty());
    });
    EXPECT_FALSE(logHas(lines, kInvalidLine));
}

TEST_F(IncomingCertificateLogon, TheReaderTypeFailureReachesTheCaller)
{
    // No reader "R1" on the machine.
    ExactBlock block(packerBlock());
    const Serialization serialization = serializationOf(block);
    EXPECT_THROW(kestrov::security::KerbCertificateLogonUnpackSmartcard(&serialization),
                 nc::smartcard::SmartCardException);
}

// Each malformed block gives the DEBUG line and nothing, and is not read past its end.
TEST_F(IncomingCertificateLogon, AMalformedBlockIsAnInvalidStructure)
{
    qvsim::plugInSmartCardReader({"R1", 0x20});
    const Bytes good = packerBlock();
    const std::size_t csp = cspOffset(good);
    const std::uint32_t cspLength = 64;

    Bytes pinPastEnd = good;
    qvtest::putUlonglong(pinPastEnd, 48, good.size() - 2);
    Bytes cspPastEnd = good;
    qvtest::putUlonglong(cspPastEnd, 64, csp + 1);
    Bytes shortHead = good;
    qvtest::putUlong(shortHead, 60, 39);
    Bytes readerAtEnd = good;  // 40 + 2 x offset = CspDataLength
    qvtest::putUlong(readerAtEnd, csp + 28, (cspLength - 40) / 2);
    // The CSP name "P" is the last; the block ends right after its character.
    const std::size_t withoutCspNul = csp + 40 + 2 * 7 + 2;
    Bytes cspNameCut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(withoutCspNul));
    qvtest::putUlong(cspNameCut, 60, static_cast<std::uint32_t>(withoutCspNul - csp));
    // Records pointing into the 72 bytes of the logon structure, whose own fields they would read.
    const auto withUlonglong = [&](std::size_t at, std::uint64_t value) {
        Bytes bytes = good;
        qvtest::putUlonglong(bytes, at, value);
        return bytes;
    };
    Bytes oddPin = good;
    qvtest::putUshort(oddPin, 40, 7);

    const struct {
        const char* name;
        Bytes bytes;
        std::size_t size;
        bool pinRead;   // the PIN is still read
        bool cardRead;  // the card is still read
    } cases[] = {
        {"71 bytes", good, 71, false, false},
        {"PIN ending past the end", pinPastEnd, pinPastEnd.size(), false, true},
        {"CSP information one byte past the end", cspPastEnd, cspPastEnd.size(), true, false},
        {"CspDataLength 39", shortHead, shortHead.size(), true, false},
        {"reader name starting at the end", readerAtEnd, readerAtEnd.size(), true, false},
        {"CSP name without its NUL", cspNameCut, cspNameCut.size(), true, false},
        {"PIN at offset 0", withUlonglong(48, 0), good.size(), false, true},
        {"PIN at offset 40", withUlonglong(48, 40), good.size(), false, true},
        {"PIN of odd Length", oddPin, oddPin.size(), false, true},
        {"CSP information at offset 0", withUlonglong(64, 0), good.size(), true, false},
        {"CSP information at offset 8", withUlonglong(64, 8), good.size(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBlock block(c.bytes, c.size);
        const Serialization serialization = serializationOf(block);
        std::optional<SmartCardInfo> card;
        auto lines = logged([&] {
            card = kestrov::security::KerbCertificateLogonUnpackSmartcard(&serialization);
        });
        EXPECT_EQ(card.has_value(), c.cardRead);
        EXPECT_EQ(logHas(lines, kInvalidLine), !c.cardRead);
        nc::SecureWString pin;
        lines = logged(
            [&] { pin = kestrov::security::KerbCertificateLogonExtractPin(&serialization); });
        EXPECT_EQ(pin.empty(), !c.pinRead);
        EXPECT_EQ(logHas(lines, kInvalidLine), !c.pinRead);
    }
}

}  // namespace
