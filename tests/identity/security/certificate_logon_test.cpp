// The smart-card certificate logon: the packed block against one built from the public x64
// layout (logon and unlock, a PIN protected here or already protected), the sizes and offsets
// logged at XTRCE, the failures that leave no PIN behind, a PIN too long for the structure's
// counts, and the serialization logging on at the simulated LSA with a card in its reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/security/certificate_logon.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/identity/security/logon_packing_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using kestrov::security::KerbCertificateLogonCreate;
using kestrov::security::PackedLogon;
using kestrov::security::SerializeUsingCertificateLogon;
using nc::smartcard::SmartCardInfo;
using qvtest::Bytes;
using qvtest::LogLine;
using qvtest::secure;

// Expected with code 1046 whenever no block could be made, be it for lack of memory or because the
// PIN is too long.
constexpr const char* kUnableToSerialize =
    "Unable to properly serialize CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon structure";

// Card "A" in reader "R1", container "K", provider "P".
const SmartCardInfo kCard{u"", u"R1", u"A", u"P", u"K", false};
// The names of kCard in the order the block stores them: card, reader, container, provider.
// SmartCardInfo takes reader, card, provider, container, so the two lists must not be copied from
// one another.
const qvtest::CspNames kCardNames{u"A", u"R1", u"K", u"P"};

// Rounds up to a multiple of 8 and leaves multiples alone: 58 gives 64, and 64 stays 64.
std::size_t roundUpTo8(std::size_t bytes) { return (bytes + 7) / 8 * 8; }

// The block KerbCertificateLogonCreate made, copied and freed.
Bytes takeLogon(const PackedLogon& logon)
{
    // The pair is size in bytes, then address. The copy has to come before the free, and the
    // caller's pair is left with a pointer it must not use again.
    Bytes bytes(logon.second, logon.second + logon.first);
    CoTaskMemFree(logon.second);
    return bytes;
}

// Keeps the order of the log, so comparing the result with a list checks the sequence as well as
// the texts.
std::vector<std::string> linesAt(const std::vector<LogLine>& lines, const char* level)
{
    std::vector<std::string> texts;
    for (const LogLine& line : qvtest::unindented(lines))
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

// Level and text must both match. It shares its name with qvtest::logged, which runs a callable
// and returns its lines, so calls to that one stay qualified.
bool logged(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    for (const LogLine& line : qvtest::unindented(lines))
        if (line == wanted) return true;
    return false;
}

class CertificateLogonTest : public qvtest::LogonPackingTest {
protected:
    void SetUp() override
    {
        LogonPackingTest::SetUp();
        aliceMachine();
    }
};

// The block has three parts: the fixed structure, the protected PIN with terminators and padding,
// and 64 bytes of CSP data. It is compared as a whole first, then field by field, so that a
// mistake shared by the packer and the expected block would still show.
TEST_F(CertificateLogonTest, TheBlockIsThePublicLayoutByteForByte)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const std::size_t n = qvtest::protectedChars(4);
    // The PIN's byte count before padding, and PR the room it takes after it. Were n 21, PB would
    // be 2 * 21 + 4 = 46 and PR 48.
    const std::size_t PB = 2 * n + 4;  // two terminators counted
    const std::size_t PR = roundUpTo8(PB);
    for (const bool unlock : {false, true}) {
        SCOPED_TRACE(unlock ? "unlock" : "logon");
        // The unlock form ends with an 8-byte LogonId at offset 72, which moves everything behind
        // the structure from 72 to 80.
        const std::size_t H = unlock ? 80 : 72;
        PackedLogon logon{};
        const auto lines =
            qvtest::logged([&] { logon = KerbCertificateLogonCreate(secure(u"1234"), kCard, unlock); });
        ASSERT_NE(logon.second, nullptr);
        ASSERT_EQ(logon.first, H + PR + 64);
        const Bytes block = takeLogon(logon);

        // T is read from the block under test and then used to build the expected one, so that
        // comparison cannot vouch for the PIN. The two checks in between do: T hides the clear
        // digits and turns back into them.
        const std::u16string T = qvtest::textAt(block, H, 2 * n);
        EXPECT_EQ(T.find(u"1234"), std::u16string::npos);
        EXPECT_EQ(qvtest::unprotectedText(T), u"1234");
        EXPECT_EQ(block, qvtest::certificateLogon(unlock ? 15 : 13, T, &kCardNames));

        // The fields once more as Windows reads them.
        EXPECT_EQ(qvtest::ulongAt(block, 0), unlock ? 15u : 13u);
        // The domain and user strings are empty, but their pointer fields still hold H: neither
        // takes any bytes, so both start where the PIN starts. Pointers in the block are offsets
        // from its beginning, not addresses.
        for (const std::size_t record : {8, 24}) {
            EXPECT_EQ(qvtest::ulongAt(block, record), 0u) << "Length and MaximumLength 0";
            EXPECT_EQ(qvtest::ulonglongAt(block, record + 8), H);
        }
        // Length and MaximumLength are equal and both count the two terminators, although a
        // UNICODE_STRING's Length normally leaves a terminator out.
        EXPECT_EQ(qvtest::ushortAt(block, 40), PB);
        EXPECT_EQ(qvtest::ushortAt(block, 42), PB);
        EXPECT_EQ(qvtest::ulonglongAt(block, 48), H);
        EXPECT_EQ(qvtest::ulongAt(block, 56), 0u) << "Flags";
        EXPECT_EQ(qvtest::ulongAt(block, 60), 64u) << "CspDataLength";
        EXPECT_EQ(qvtest::ulonglongAt(block, 64), H + PR) << "CspData";
        if (unlock) { EXPECT_EQ(qvtest::ulonglongAt(block, 72), 0u) << "LogonId"; }
        for (std::size_t at = H + 2 * n; at < H + PR; ++at)
            EXPECT_EQ(block[at], 0) << "terminators and padding at " << at;
        const std::size_t csp = H + PR;
        // Ten 32-bit words make the 40 bytes before the names. The first is the size of the CSP
        // data; the last four are the names' offsets in characters: "A" and its terminator take 2,
        // "R1" 3 and "K" 2, giving 0, 2, 5 and 7.
        const std::uint32_t head[] = {64, 1, 0, 0, 0, 1, 0, 2, 5, 7};
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_EQ(qvtest::ulongAt(block, csp + 4 * i), head[i]) << "CSP head word " << i;
        // The length 9 is given because the text contains terminators. Its 18 bytes end at 40 + 18
        // = 58, which leaves 6 zero bytes up to 64.
        EXPECT_EQ(qvtest::textAt(block, csp + 40, 18), std::u16string(u"A\0R1\0K\0P\0", 9));
        EXPECT_EQ(Bytes(block.begin() + csp + 58, block.end()), Bytes(6, 0));

        const std::string h = std::to_string(H);
        // The four lines must come in this order with nothing else at XTRCE. pinByteLen is the
        // unpadded PB, while domain_user_pinSizeinBytes is the padded PR; the offsets are domain,
        // user, PIN, CSP data and its names.
        EXPECT_EQ(linesAt(lines, "XTRCE"),
                  (std::vector<std::string>{
                      "domainByteLen: 0 - userByteLen: 0 - pinByteLen: " + std::to_string(PB),
                      "main_buffer_size: " + std::to_string(H + PR + 64) +
                          " - size_kerb_cert_struct: " + h +
                          " - domain_user_pinSizeinBytes: " + std::to_string(PR) +
                          " - scCspBufferLength: 64",
                      "Offsets: " + h + " " + h + " " + h + " " + std::to_string(H + PR) + " " +
                          std::to_string(H + PR + 40),
                      "pscCspInfo offsets: 0 2 5 7"}));
    }
}

TEST_F(CertificateLogonTest, AnAlreadyProtectedPinKeepsItsLengthAndOneTerminator)
{
    const std::u16string T = qvtest::protectedText(u"1234");
    // One terminator of 2 bytes here, against the two counted when the packer protects the PIN
    // itself. The text must come through unchanged, not protected a second time.
    const std::size_t PB = 2 * T.size() + 2;
    const Bytes block = takeLogon(KerbCertificateLogonCreate(secure(T), kCard, false));
    EXPECT_EQ(qvtest::ushortAt(block, 40), PB);
    EXPECT_EQ(qvtest::ushortAt(block, 42), PB);
    EXPECT_EQ(qvtest::textAt(block, 72, PB), T + u'\0');
    EXPECT_EQ(qvtest::ulonglongAt(block, 64), 72 + roundUpTo8(PB));
    EXPECT_EQ(block.size(), 72 + roundUpTo8(PB) + 64);
}

TEST_F(CertificateLogonTest, TheSerializationHoldsTheOneCopyWithPackageAndClsid)
{
    qvsim::setNegotiatePackageId(0x4D2);
    // A mark in the sequence of allocations: the list taken later holds only blocks made after it.
    const std::uint64_t start = qvsim::coTaskMemSerial();
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
    SerializeUsingCertificateLogon(secure(u"1234"), kCard, false, &serialization);

    // The call allocates twice, first for packing and then for the serialization. Only the second
    // block may survive, and it belongs to the caller, who frees it; takeBlock does so below.
    const auto blocks = qvsim::liveCoTaskMemBlockList(start);
    ASSERT_EQ(blocks.size(), 1u) << "the block packed first is freed";
    EXPECT_EQ(blocks[0].address, serialization.rgbSerialization);
    EXPECT_EQ(serialization.ulAuthenticationPackage, 0x4D2u);
    const GUID clsid{0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};
    EXPECT_EQ(std::memcmp(&serialization.clsidCredentialProvider, &clsid, sizeof clsid), 0);
    const std::size_t n = qvtest::protectedChars(4);
    ASSERT_EQ(serialization.cbSerialization, 72 + roundUpTo8(2 * n + 4) + 64);
    const Bytes block = qvtest::takeBlock(serialization);
    EXPECT_EQ(block, qvtest::certificateLogon(13, qvtest::textAt(block, 72, 2 * n), &kCardNames));
}

TEST_F(CertificateLogonTest, APinThatCannotBeProtectedThrowsBeforeAnythingIsAllocated)
{
    // The last argument is the number of calls let through first, so the second CredProtectW call
    // is the one that fails.
    qvsim::injectFailure("CredProtectW", ERROR_ACCESS_DENIED, 1, 1);
    const std::uint64_t start = qvsim::coTaskMemSerial();
    const auto lines = qvtest::logged([&] {
        // The code is the HRESULT form of Win32 error 5, access denied: 0x80070005, which the log
        // prints as the signed number -2147024891.
        qvtest::expectThrows<nc::Exception>(
            [&] { KerbCertificateLogonCreate(secure(u"1234"), kCard, false); },
            "Unable to protect credential", static_cast<std::int32_t>(0x80070005u));
    });
    EXPECT_TRUE(logged(lines, {"DEBUG", "Exception: Unable to protect credential, error: -2147024891"}));
    // Stronger than finding no live block: an unchanged serial also rules out one that was
    // allocated and freed again.
    EXPECT_EQ(qvsim::coTaskMemSerial(), start) << "nothing allocated";
}

TEST_F(CertificateLogonTest, FailedAllocationsAndLookupsLeaveNoBlockBehind)
{
    const struct {
        const char* what;
        const char* inject;
        std::uint32_t error;
        // How many calls succeed before the failure. For CoTaskMemAlloc, 0 hits the packer's own
        // block and 1 the copy made for the serialization.
        int skip;
        std::string message;
        // For the package lookup this is the NTSTATUS with the HRESULT marker bit 0x10000000 set:
        // 0xC00000FE becomes 0xD00000FE.
        std::int32_t code;
        // True only for the first row, because the line comes from KerbCertificateLogonCreate; a
        // failure of the second allocation throws the same exception without it.
        bool outOfMemoryLine;
        bool serializationCleared;  // else untouched
    } cases[] = {
        {"the logon block", "CoTaskMemAlloc", 8, 0, kUnableToSerialize, 1046, true, false},
        {"the serialization's block", "CoTaskMemAlloc", 8, 1, kUnableToSerialize, 1046, false,
         false},
        {"the package lookup", "LsaLookupAuthenticationPackage", 0xC00000FEu, 0,
         "Unable to NegotiateAuthPackage", static_cast<std::int32_t>(0xD00000FEu), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t start = qvsim::coTaskMemSerial();
        qvsim::injectFailure(c.inject, c.error, 1, c.skip);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
        const auto given = serialization;
        const auto lines = qvtest::logged([&] {
            qvtest::expectThrows<nc::Exception>(
                [&] { SerializeUsingCertificateLogon(secure(u"1234"), kCard, false, &serialization); },
                c.message, c.code);
        });
        EXPECT_EQ(logged(lines, {"ERROR", "KerbCertificateLogonCreate: not enough memory to "
                                           "allocate KERB_CERTIFICATE_LOGON buffer"}),
                  c.outOfMemoryLine);
        EXPECT_TRUE(logged(lines, {"DEBUG", "Exception: " + c.message + ", error: " +
                                                 std::to_string(c.code)}));
        // After a failed lookup the caller must find a null pointer and size 0, so it cannot free
        // or read a block that is gone. In the other rows the structure has to keep every byte it
        // came with.
        if (c.serializationCleared) {
            EXPECT_EQ(serialization.rgbSerialization, nullptr);
            EXPECT_EQ(serialization.cbSerialization, 0u);
        } else {
            EXPECT_TRUE(qvtest::sameBytes(serialization, given));
        }
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty()) << qvsim::coTaskMemReport(start);
        // Removed before the next row, which may fail the same function after a different number
        // of calls.
        qvsim::clearFailure(c.inject);
    }

    // No serialization to fill.
    const std::uint64_t start = qvsim::coTaskMemSerial();
    EXPECT_THROW(SerializeUsingCertificateLogon(secure(u"1234"), kCard, false, nullptr),
                 nc::InvalidArgument);
    EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty());
}

TEST_F(CertificateLogonTest, APinTooLongForItsCountsGivesNoBlockRatherThanACutOne)
{
    // The longest clear PIN whose protected form and two terminators still fit 16 bits.
    std::size_t low = 1, high = 40000;
    // Bisection that keeps low fitting and high not. Even unprotected, 40000 characters with two
    // terminators need 80004 bytes, above the 65535 a 16-bit count can hold. It stops when the two
    // are neighbours, so low is the longest PIN that fits and low + 1 the first that does not.
    while (low + 1 < high) {
        const std::size_t mid = (low + high) / 2;
        (2 * (qvtest::protectedChars(mid) + 2) <= 0xFFFF ? low : high) = mid;
    }
    const PackedLogon fits = KerbCertificateLogonCreate(secure(std::u16string(low, u'7')), kCard, false);
    ASSERT_NE(fits.second, nullptr);
    // At the limit the count must still be exact; a wrapped one would be far smaller.
    EXPECT_EQ(qvtest::ushortAt(takeLogon(fits), 40), 2 * (qvtest::protectedChars(low) + 2));

    const nc::SecureWString tooLong = secure(std::u16string(low + 1, u'7'));
    const std::uint64_t start = qvsim::coTaskMemSerial();
    // Starts with size 1, so the pair {0, nullptr} below has to come from the call.
    PackedLogon none{1, nullptr};
    const auto lines = qvtest::logged([&] { none = KerbCertificateLogonCreate(tooLong, kCard, false); });
    EXPECT_EQ(none, (PackedLogon{0, nullptr}));
    EXPECT_TRUE(linesAt(lines, "ERROR").empty()) << "not an out-of-memory case";
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
    // The packer reports the overlong PIN by an empty pair, and the serialization turns that into
    // the exception a failed allocation gives.
    qvtest::expectThrows<nc::Exception>(
        [&] { SerializeUsingCertificateLogon(tooLong, kCard, false, &serialization); },
        kUnableToSerialize, 1046);
    EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty());
}

// The end-to-end check: the serialized block is handed to the simulated LSA, which has to find the
// reader, the container and the PIN in it.
TEST_F(CertificateLogonTest, TheSerializationLogsOnWithTheCardInItsReader)
{
    qvsim::SmartCard card;
    card.atr = {0x3B, 0x02, 0x43, 0x43};
    // The certificate sits in container "ctr-1", the name the rows must give to reach it.
    card.certificates.push_back(
        {qvtestcerts::makeUserCertificateDer("jdoe", qvtest::corp::kJdoeUpn), "ctr-1"});
    card.pin = "1234";
    qvsim::plugInSmartCardReader({"QV Reader 0", 0x20, card});

    const struct {
        const char* what;
        std::u16string pin;
        std::u16string container;
        bool unlock;
        // Each failing row has a single thing wrong, so its status shows which part was read: a
        // wrong PIN in the right container, or the right PIN with a container that is not on the
        // card.
        NTSTATUS expected;
    } cases[] = {
        {"right PIN", u"1234", u"ctr-1", false, STATUS_SUCCESS},
        {"right PIN, unlock", u"1234", u"ctr-1", true, STATUS_SUCCESS},
        {"wrong PIN", u"4321", u"ctr-1", false, STATUS_SMARTCARD_WRONG_PIN},
        {"no certificate in the container", u"1234", u"ctr-9", false, STATUS_LOGON_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SmartCardInfo info{u"", u"QV Reader 0", u"Corp Card", u"Corp Provider", c.container,
                                 false};
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        SerializeUsingCertificateLogon(secure(c.pin), info, c.unlock, &serialization);
        // Read before the call below because the order in which arguments are evaluated is
        // unspecified, and takeBlock works on the same structure.
        const ULONG package = serialization.ulAuthenticationPackage;
        EXPECT_EQ(qvtest::logOnWith(qvtest::takeBlock(serialization), package).status, c.expected);
    }
}

}  // namespace
