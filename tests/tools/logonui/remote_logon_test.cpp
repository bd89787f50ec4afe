// The host's packing of a Remote Desktop client's logon, held byte for byte against blocks built
// from the public x64 layout (tests/support/packed_logon_builder.h), not through the host's code;
// the protected form read back with the stand-in's unpacking; refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/wincred.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/support/raised.h"
#include "tools/logonui/remote_logon.h"

namespace {

using qvlogonui::RemoteLogon;
using qvlogonui::RemoteLogonKind;
using qvlogonui::RemotePackingError;
using qvtest::Bytes;
using qvtest::raised;

// The simulated machine is shared by all tests in the process, so it is reset on both sides of
// each one. A failure injected for CredProtectW must not reach the next test.
class RemoteLogonPacking : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

// Copies the block into a plain vector, so that it can be compared with the builders' results and
// printed when they differ.
Bytes bytesOf(const qvlogonui::SecretBytes& block)
{
    return Bytes(block.data(), block.data() + block.size());
}

// Gives two lower-case digits for each byte, so the byte at offset n stands at position 2n of the
// text.
std::string hexOf(const Bytes& bytes)
{
    std::string text;
    for (const auto byte : bytes) {
        char pair[3];
        // The buffer holds two digits and the terminating NUL. The padding keeps small bytes at
        // two digits, 0x0a as "0a", without which later offsets would shift.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

RemoteLogon interactive(RemoteLogonKind kind, std::u16string domain, std::u16string user,
                        std::u16string password)
{
    RemoteLogon logon;
    logon.kind = kind;
    logon.domain = std::move(domain);
    logon.user = std::move(user);
    logon.password = std::move(password);
    return logon;
}

// An empty part counts as found, so a caller that wants to prove absence has to pass real content.
bool holds(const Bytes& block, const Bytes& part)
{
    return std::search(block.begin(), block.end(), part.begin(), part.end()) != block.end();
}

TEST_F(RemoteLogonPacking, InteractiveLogonIsTheUnlockFormWithZeroPaddingAndNoTerminators)
{
    const Bytes packed = bytesOf(qvlogonui::packRemoteLogon(
        interactive(RemoteLogonKind::Interactive, u"CORP", u"alice", u"Pa55w0rd")));
    EXPECT_EQ(packed, qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd"));
    // A literal beside the builder's result, so an error in the builder cannot hide one in the
    // host. CORP has Length 8, MaximumLength 10 and offset 0x40; alice follows at 0x48 and the
    // password at 0x52, which is 64 + 8 + 10 = 82.
    EXPECT_EQ(hexOf(packed),
              "020000000000000008000a000000000040000000000000000a000c00000000004800000000000000"
              "10001200000000005200000000000000000000000000000043004f005200500061006c0069006300"
              "650050006100350035007700300072006400");

    // Empty texts: Length 0, MaximumLength 2, all at the end of the 64-byte head.
    EXPECT_EQ(bytesOf(qvlogonui::packRemoteLogon(
                  interactive(RemoteLogonKind::Interactive, u"", u"", u""))),
              qvtest::interactiveLogon(2, u"", u"", u""));
}

TEST_F(RemoteLogonPacking, ProtectedPasswordUnpacksHereAndIsNotInTheBlock)
{
    const Bytes packed = bytesOf(qvlogonui::packRemoteLogon(
        interactive(RemoteLogonKind::InteractiveProtected, u"CORP", u"alice", u"Pa55w0rd")));
    EXPECT_FALSE(holds(packed, qvtest::utf16Bytes(u"Pa55w0rd")));

    // The head as the builder makes it for the carried text.
    std::uint16_t length = 0;
    // The password's descriptor starts at byte 40, after the 8 bytes of message type and padding
    // and two descriptors of 16 bytes each. The protected text's length is not known beforehand,
    // so it is read from the block.
    std::memcpy(&length, packed.data() + 40, 2);
    // Length counts bytes, hence the division by 2. The text has no terminator in the block and is
    // copied with its explicit length.
    const std::u16string carried(reinterpret_cast<const char16_t*>(packed.data() + 82),
                                 length / 2);
    EXPECT_EQ(packed, qvtest::interactiveLogon(2, u"CORP", u"alice", carried));
    // CredIsProtectedW takes a writable, NUL-terminated string, which the copy provides and the
    // block does not.
    std::u16string probe = carried;
    CRED_PROTECTION_TYPE type = CredUnprotected;
    ASSERT_TRUE(CredIsProtectedW(probe.data(), &type));
    EXPECT_NE(type, CredUnprotected);

    qvtest::ExactBlock block(packed);
    // The size probe asks room for the protected text.
    std::u16string user(16, u'\0'), domain(16, u'\0'), password(carried.size() + 1, u'\0');
    DWORD userSize = 16, domainSize = 16, passwordSize = static_cast<DWORD>(password.size());
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, block.data(),
                                                block.size(), user.data(), &userSize,
                                                domain.data(), &domainSize, password.data(),
                                                &passwordSize))
        << GetLastError();
    // The buffers are longer than the answers, so c_str cuts each at its first NUL before the
    // comparison.
    EXPECT_EQ(std::u16string(user.c_str()), u"alice");
    EXPECT_EQ(std::u16string(domain.c_str()), u"CORP");
    EXPECT_EQ(std::u16string(password.c_str()), u"Pa55w0rd");
}

TEST_F(RemoteLogonPacking, CertificateLogonCarriesThePinAndTheCspInformation)
{
    RemoteLogon logon;
    logon.kind = RemoteLogonKind::Certificate;
    logon.reader = u"R1";
    logon.card = u"A";
    logon.container = u"K";
    logon.csp = u"P";
    logon.password = u"12345";

    // 72-byte head; the PIN (10 bytes, MaximumLength 12) at 72, zeros up to 88; the CSP
    // information at 88: 40-byte head, "A", "R1", "K", "P" with NULs (18 bytes), 6 zeros.
    Bytes expected(88 + 64, 0);
    qvtest::putUlong(expected, 0, 13);
    qvtest::putUlonglong(expected, 16, 72);  // DomainName: 0, 0, at 72
    qvtest::putUlonglong(expected, 32, 72);  // UserName: 0, 0, at 72
    qvtest::putString(expected, 40, 72, u"12345", 2);
    qvtest::putUlong(expected, 60, 64);      // CspDataLength
    qvtest::putUlonglong(expected, 64, 88);  // CspData
    qvtest::putUlong(expected, 88, 64);      // dwCspInfoLen
    qvtest::putUlong(expected, 92, 1);       // MessageType
    qvtest::putUlong(expected, 108, 1);      // KeySpec: AT_KEYEXCHANGE
    // Counted in characters, not bytes: "A" and its NUL take 0 and 1, "R1" starts at 2, "K" at 5
    // and "P" at 7. They are written at 88 + 24 = 112, and the names follow the 40-byte head at
    // 128.
    const std::uint32_t offsets[] = {0, 2, 5, 7};  // card, reader, container, CSP
    for (int i = 0; i < 4; ++i) qvtest::putUlong(expected, 112 + 4 * i, offsets[i]);
    // The length 9 is given because the literal contains NULs. Without it the string would end
    // after "A".
    const Bytes names = qvtest::utf16Bytes(std::u16string(u"A\0R1\0K\0P\0", 9));
    std::copy(names.begin(), names.end(), expected.begin() + 128);

    EXPECT_EQ(bytesOf(qvlogonui::packRemoteLogon(logon)), expected);

    // Without CSP information: the head and the PIN alone.
    logon.kind = RemoteLogonKind::CertificatePin;
    // Cutting at 88 keeps the zeros after the PIN. The logon still has its card, reader and
    // container names, so the kind alone decides that they are left out.
    expected.resize(88);
    qvtest::putUlong(expected, 60, 0);
    qvtest::putUlonglong(expected, 64, 0);
    EXPECT_EQ(bytesOf(qvlogonui::packRemoteLogon(logon)), expected);
}

TEST_F(RemoteLogonPacking, BytesAreHandedInAsGiven)
{
    RemoteLogon logon;
    logon.kind = RemoteLogonKind::Bytes;
    // Three bytes are shorter than any head built above, so passing them through shows that the
    // content is not examined.
    const std::uint8_t given[] = {0x02, 0x00, 0x00};
    logon.bytes = qvlogonui::SecretBytes(given, sizeof given);
    EXPECT_EQ(bytesOf(qvlogonui::packRemoteLogon(logon)), (Bytes{0x02, 0x00, 0x00}));
}

TEST_F(RemoteLogonPacking, NothingIsCutShortAndAFailedProtectionIsAnError)
{
    // The limit comes from the 16-bit lengths: 32766 characters are 65532 bytes, with a
    // MaximumLength of 65534. One more would need 65536, which no longer fits.
    const std::u16string longest(32766, u'a');
    EXPECT_EQ(qvlogonui::packRemoteLogon(
                  interactive(RemoteLogonKind::Interactive, u"D", longest, u"p"))
                  .size(),
              64u + 2 + 2 * 32766 + 2);
    EXPECT_STREQ(raised<RemotePackingError>([&] {
                     qvlogonui::packRemoteLogon(interactive(RemoteLogonKind::Interactive, u"D",
                                                            longest + u"a", u"p"));
                 }).what(),
                 "the user name is longer than 32766 characters");

    // The first call succeeds, so the error arises after the size is already known and must still
    // stop the packing instead of yielding a block.
    qvsim::injectFailure("CredProtectW", 5, 1, 1);  // the second call, after the size probe
    EXPECT_STREQ(raised<RemotePackingError>([&] {
                     qvlogonui::packRemoteLogon(interactive(
                         RemoteLogonKind::InteractiveProtected, u"CORP", u"alice", u"Pa55w0rd"));
                 }).what(),
                 "CredProtectW failed with error 5");
}

}  // namespace
