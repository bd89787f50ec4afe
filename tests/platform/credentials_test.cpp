// The counted strings and Kerberos logon structures of the stand-in, RtlInitUnicodeString, and
// the credential functions: protection under the simulated machine's secret, and packing and
// unpacking of interactive logon blocks, checked against blocks built from the public layout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/credentials.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/wincred.h"
#include "tests/support/packed_logon_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Bytes;
using qvtest::ExactBlock;

// ---- Layouts ------------------------------------------------------------------------------------

TEST(PackedLogonLayout, SizesAndOffsetsAreThoseOfWindowsX64)
{
    struct Case {
        const char* what;
        std::size_t actual;
        std::size_t expected;
    };
    // The type field takes 4 bytes and the strings need 8-byte alignment, so the first string
    // starts at 8. Three 16-byte strings then end KERB_INTERACTIVE_LOGON at 8 + 48 = 56, and the
    // 8-byte LUID makes the unlock form 64. The certificate logon adds two 4-byte fields and a
    // pointer, 56 + 16 = 72, and its unlock form 80. In the password change request four strings
    // end at 72, and the one-byte flag there is padded to 80.
    const Case cases[] = {
        {"UNICODE_STRING", sizeof(UNICODE_STRING), 16},
        {"UNICODE_STRING.Length", offsetof(UNICODE_STRING, Length), 0},
        {"UNICODE_STRING.MaximumLength", offsetof(UNICODE_STRING, MaximumLength), 2},
        {"UNICODE_STRING.Buffer", offsetof(UNICODE_STRING, Buffer), 8},
        {"LSA_UNICODE_STRING", sizeof(LSA_UNICODE_STRING), 16},
        {"LSA_STRING", sizeof(LSA_STRING), 16},
        {"LSA_STRING.Buffer", offsetof(LSA_STRING, Buffer), 8},
        {"LUID", sizeof(LUID), 8},
        {"KERB_INTERACTIVE_LOGON", sizeof(KERB_INTERACTIVE_LOGON), 56},
        {"KERB_INTERACTIVE_LOGON.LogonDomainName", offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), 8},
        {"KERB_INTERACTIVE_LOGON.UserName", offsetof(KERB_INTERACTIVE_LOGON, UserName), 24},
        {"KERB_INTERACTIVE_LOGON.Password", offsetof(KERB_INTERACTIVE_LOGON, Password), 40},
        {"KERB_INTERACTIVE_UNLOCK_LOGON", sizeof(KERB_INTERACTIVE_UNLOCK_LOGON), 64},
        {"KERB_INTERACTIVE_UNLOCK_LOGON.LogonId", offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId), 56},
        {"KERB_CERTIFICATE_LOGON", sizeof(KERB_CERTIFICATE_LOGON), 72},
        {"KERB_CERTIFICATE_LOGON.DomainName", offsetof(KERB_CERTIFICATE_LOGON, DomainName), 8},
        {"KERB_CERTIFICATE_LOGON.UserName", offsetof(KERB_CERTIFICATE_LOGON, UserName), 24},
        {"KERB_CERTIFICATE_LOGON.Pin", offsetof(KERB_CERTIFICATE_LOGON, Pin), 40},
        {"KERB_CERTIFICATE_LOGON.Flags", offsetof(KERB_CERTIFICATE_LOGON, Flags), 56},
        {"KERB_CERTIFICATE_LOGON.CspDataLength", offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), 60},
        {"KERB_CERTIFICATE_LOGON.CspData", offsetof(KERB_CERTIFICATE_LOGON, CspData), 64},
        {"KERB_CERTIFICATE_UNLOCK_LOGON", sizeof(KERB_CERTIFICATE_UNLOCK_LOGON), 80},
        {"KERB_CERTIFICATE_UNLOCK_LOGON.LogonId", offsetof(KERB_CERTIFICATE_UNLOCK_LOGON, LogonId), 72},
        {"KERB_SMARTCARD_CSP_INFO.MessageType", offsetof(KERB_SMARTCARD_CSP_INFO, MessageType), 4},
        {"KERB_SMARTCARD_CSP_INFO.ContextInformation", offsetof(KERB_SMARTCARD_CSP_INFO, ContextInformation), 8},
        {"KERB_SMARTCARD_CSP_INFO.flags", offsetof(KERB_SMARTCARD_CSP_INFO, flags), 16},
        {"KERB_SMARTCARD_CSP_INFO.KeySpec", offsetof(KERB_SMARTCARD_CSP_INFO, KeySpec), 20},
        {"KERB_SMARTCARD_CSP_INFO.nCardNameOffset", offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset), 24},
        {"KERB_SMARTCARD_CSP_INFO.nReaderNameOffset", offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset), 28},
        {"KERB_SMARTCARD_CSP_INFO.nContainerNameOffset", offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset), 32},
        {"KERB_SMARTCARD_CSP_INFO.nCSPNameOffset", offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset), 36},
        {"KERB_SMARTCARD_CSP_INFO.bBuffer", offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer), 40},
        {"KERB_CHANGEPASSWORD_REQUEST", sizeof(KERB_CHANGEPASSWORD_REQUEST), 80},
        {"KERB_CHANGEPASSWORD_REQUEST.DomainName", offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName), 8},
        {"KERB_CHANGEPASSWORD_REQUEST.AccountName", offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName), 24},
        {"KERB_CHANGEPASSWORD_REQUEST.OldPassword", offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword), 40},
        {"KERB_CHANGEPASSWORD_REQUEST.NewPassword", offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword), 56},
        {"KERB_CHANGEPASSWORD_REQUEST.Impersonating", offsetof(KERB_CHANGEPASSWORD_REQUEST, Impersonating), 72},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(PackedLogonLayout, TypesAndConstants)
{
    EXPECT_EQ(KerbInteractiveLogon, 2);
    EXPECT_EQ(KerbWorkstationUnlockLogon, 7);
    EXPECT_EQ(KerbCertificateLogon, 13);
    EXPECT_EQ(KerbCertificateUnlockLogon, 15);
    // The same number as KerbWorkstationUnlockLogon. The two belong to different enumerations, one
    // of logon submissions and one of package messages, so the number alone does not tell which
    // structure follows.
    EXPECT_EQ(KerbChangePasswordMessage, 7);
    EXPECT_EQ(AT_KEYEXCHANGE, 1u);
    // HRESULT_FROM_NT sets bit 0x10000000 and keeps the rest of the status: 0xC000006D becomes
    // 0xD000006D.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_NT(0xC000006Du)), 0xD000006Du);
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_NT(0xC0000017u)), 0xD0000017u);
    EXPECT_EQ(CRED_PACK_PROTECTED_CREDENTIALS, 0x1u);
    EXPECT_EQ(CRED_PACK_WOW_BUFFER, 0x2u);
    EXPECT_EQ(CREDUIWIN_PACK_32_WOW, 0x10000000u);
    EXPECT_EQ(ERROR_NOT_CAPABLE, 775u);
}

TEST(RtlInitUnicodeString, MeasuresTheTextBeforeItsNul)
{
    struct Case {
        const WCHAR* text;
        USHORT length;
        USHORT maximumLength;
    };
    // Length counts bytes without the terminator and MaximumLength counts them with it: "CORP" is
    // 4 * 2 = 8 and 10. The third text ends at its embedded NUL after two characters, giving 4 and
    // 6. A null text has no terminator either, so both counts are 0.
    const Case cases[] = {{u"CORP", 8, 10}, {u"", 0, 2}, {u"al\0ice", 4, 6}, {nullptr, 0, 0}};
    for (const auto& c : cases) {
        // All three fields start with values that no case expects, so a field the function leaves
        // unwritten is noticed.
        UNICODE_STRING s{0xFFFF, 0xFFFF, reinterpret_cast<PWSTR>(&s)};
        RtlInitUnicodeString(&s, c.text);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximumLength);
        EXPECT_EQ(s.Buffer, c.text) << "the text is pointed at, not copied";
    }
    // A text longer than a 16-bit count holds is cut, never wrapped.
    const std::u16string longText(40000, u'x');
    // 40000 characters are 80000 bytes, which would wrap to 14464 in 16 bits. The length stops at
    // 0xFFFC instead, 32766 characters, and the maximum of 0xFFFE still leaves two bytes for the
    // terminator.
    UNICODE_STRING s{};
    RtlInitUnicodeString(&s, longText.c_str());
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
}

// ---- Protection ---------------------------------------------------------------------------------

class Credentials : public ::testing::Test {
protected:
    // The root is set after the reset, because a reset drops it. gtest builds a new fixture for
    // every test, so each one has its own directory and with it its own secret.
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
    }
    // Runs before root_ is destroyed, so the machine lets go of the directory while it still
    // exists.
    void TearDown() override { qvsim::reset(); }

    // CredProtectW of `clear` for the machine (the probe first, as callers do).
    static std::u16string protect(const std::u16string& clear, BOOL asSelf = FALSE)
    {
        // A copy, because CredProtectW takes a non-const pointer. The count passed with it is size
        // + 1 to include the terminator.
        std::u16string input = clear;
        DWORD chars = 0;
        EXPECT_FALSE(CredProtectW(asSelf, input.data(), static_cast<DWORD>(input.size() + 1),
                                  nullptr, &chars, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Filled with 0xFFFF so that the NUL expected at the end must have been written by the
        // call and not left over from the buffer.
        std::u16string out(chars, u'\xFFFF');
        // Starts at the one type that neither kind of protection reports, so an unwritten result
        // fails the check below.
        CRED_PROTECTION_TYPE type = CredUnprotected;
        EXPECT_TRUE(CredProtectW(asSelf, input.data(), static_cast<DWORD>(input.size() + 1),
                                 out.data(), &chars, &type));
        EXPECT_EQ(type, asSelf ? CredUserProtection : CredTrustedProtection);
        EXPECT_EQ(chars, out.size());
        EXPECT_EQ(out.back(), u'\0') << "the terminator is written";
        // The count includes the terminator; callers get the text alone.
        out.pop_back();
        return out;
    }

    static CRED_PROTECTION_TYPE protectionType(std::u16string text)
    {
        // 99 is none of the protection types, so a result that the function did not write cannot
        // pass for an answer.
        CRED_PROTECTION_TYPE type = static_cast<CRED_PROTECTION_TYPE>(99);
        EXPECT_TRUE(CredIsProtectedW(text.data(), &type));
        return type;
    }

    qvtest::TempDir root_;
};

// Compares bytes instead of characters, which also finds a needle that starts at an odd byte
// offset.
bool containsBytes(const std::u16string& haystack, const std::u16string& needle)
{
    const Bytes h = qvtest::utf16Bytes(haystack);
    const Bytes n = qvtest::utf16Bytes(needle);
    return std::search(h.begin(), h.end(), n.begin(), n.end()) != h.end();
}

TEST_F(Credentials, ProtectProbesThenWritesAPrintableTextWithoutTheClearText)
{
    std::u16string password = u"Pa55w0rd";
    DWORD chars = 0;
    // 9 counts the eight characters of the password and its terminator. Without an output buffer
    // the call fails but reports the room it needs.
    ASSERT_FALSE(CredProtectW(FALSE, password.data(), 9, nullptr, &chars, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const DWORD probed = chars;

    // One character less than the probe asked for, the tightest buffer that still has to be
    // refused.
    std::u16string shortBuffer(probed - 1, u'\0');
    DWORD room = probed - 1;
    EXPECT_FALSE(CredProtectW(FALSE, password.data(), 9, shortBuffer.data(), &room, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(room, probed) << "a short buffer is told the room needed";
    EXPECT_EQ(shortBuffer, std::u16string(probed - 1, u'\0')) << "and is not written";

    const std::u16string text = protect(password);
    EXPECT_EQ(text.size() + 1, probed) << "the probe counts the n characters and the terminator";
    EXPECT_EQ(text.rfind(u"QVCP:", 0), 0u) << "the stand-in's marker leads";
    for (char16_t c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "printable, no NUL inside";
    EXPECT_EQ(text.find(u"Pa55w0rd"), std::u16string::npos);
    EXPECT_FALSE(containsBytes(text, u"Pa55w0rd"));
    // A NUL inside the text would cut it short for callers that measure it this way when they
    // build a logon block, so the measured length has to cover all of it.
    UNICODE_STRING measured{};
    RtlInitUnicodeString(&measured, text.c_str());
    EXPECT_EQ(measured.Length, 2 * text.size()) << "RtlInitUnicodeString measures it whole";

    EXPECT_NE(protect(password), text) << "every protection draws a new nonce";
    EXPECT_EQ(password, u"Pa55w0rd") << "the input is not touched";
}

TEST_F(Credentials, IsProtectedTellsClearFromProtectedTexts)
{
    EXPECT_EQ(protectionType(u"Pa55w0rd"), CredUnprotected);
    EXPECT_EQ(protectionType(u""), CredUnprotected);
    // The marker leads every protected text, but it does not decide alone: what follows must have
    // the full form too.
    EXPECT_EQ(protectionType(u"QVCP:2:"), CredUnprotected) << "a marker alone is clear text";
    const std::u16string text = protect(u"Pa55w0rd");
    EXPECT_EQ(protectionType(text), CredTrustedProtection);
    EXPECT_EQ(protectionType(protect(u"Pa55w0rd", TRUE)), CredUserProtection);
    // One missing character at the end is enough for the text to count as clear.
    EXPECT_EQ(protectionType(text.substr(0, text.size() - 1)), CredUnprotected)
        << "a cut text is no protected text";
    EXPECT_EQ(protectionType(protect(u"")), CredTrustedProtection) << "the empty text is protected too";

    CRED_PROTECTION_TYPE type{};
    EXPECT_FALSE(CredIsProtectedW(nullptr, &type));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::u16string clear = u"x";
    EXPECT_FALSE(CredIsProtectedW(clear.data(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Credentials, ProtectReadsUpToTheCountOrTheFirstNul)
{
    std::u16string input = u"abcdef";
    std::u16string clear;
    // Three characters counted: "abc".
    DWORD chars = 200;
    std::u16string out(chars, u'\0');
    // The count ends the input before its NUL does: 3 of the 6 characters are protected.
    ASSERT_TRUE(CredProtectW(FALSE, input.data(), 3, out.data(), &chars, nullptr));
    // On success `chars` holds the characters written with the terminator, so the text itself is
    // one shorter.
    out.resize(chars - 1);
    EXPECT_EQ(qvsim::detail::unprotectCredential(out, clear),
              qvsim::detail::CredentialText::Unprotected);
    EXPECT_EQ(clear, u"abc");

    // Missing input and a missing count are invalid arguments, not a request for the size, even
    // though no output buffer is given.
    DWORD none = 0;
    EXPECT_FALSE(CredProtectW(FALSE, nullptr, 3, nullptr, &none, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CredProtectW(FALSE, input.data(), 3, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// What the simulated machine's own parts (the LSA) read from a credential.
TEST_F(Credentials, TheMachineUnprotectsWhatItProtected)
{
    using qvsim::detail::CredentialText;
    // Starts with old content to show that the result replaces it and is not appended to it.
    std::u16string clear = u"left over";
    EXPECT_EQ(qvsim::detail::unprotectCredential(u"1234", clear), CredentialText::Clear);
    EXPECT_EQ(clear, u"1234");
    EXPECT_EQ(qvsim::detail::unprotectCredential(protect(u"Pa55w0rd"), clear),
              CredentialText::Unprotected);
    EXPECT_EQ(clear, u"Pa55w0rd");
    // A packed PIN counts its terminators in its length.
    EXPECT_EQ(qvsim::detail::unprotectCredential(protect(u"1234") + u'\0' + u'\0', clear),
              CredentialText::Unprotected);
    EXPECT_EQ(clear, u"1234");
    // The explicit length of 6 keeps the two NULs in the string; built from the pointer alone it
    // would end at the first one.
    EXPECT_EQ(qvsim::detail::unprotectCredential(std::u16string(u"1234\0\0", 6), clear),
              CredentialText::Clear);
    EXPECT_EQ(clear, u"1234");
    EXPECT_EQ(qvsim::detail::unprotectCredential(protect(u""), clear), CredentialText::Unprotected);
    EXPECT_EQ(clear, u"");
    // A two-byte UTF-8 letter, a CJK character and one outside the basic plane, which takes a
    // surrogate pair: four code units in all.
    const std::u16string unusual = u"\u00e9\u4e2d\U0001F600";
    EXPECT_EQ(qvsim::detail::unprotectCredential(protect(unusual), clear),
              CredentialText::Unprotected);
    EXPECT_EQ(clear, unusual) << "any UTF-16 text round-trips";
}

TEST_F(Credentials, AnAlteredTextOrAnotherMachineOrUserDoesNotUnprotect)
{
    using qvsim::detail::CredentialText;
    const std::u16string text = protect(u"Pa55w0rd");
    const std::u16string forUser = protect(u"Pa55w0rd", TRUE);
    std::u16string clear;

    // Changes one character in the middle for a letter that is sure to differ. Length and form
    // stay intact, so CredIsProtectedW, which goes by the form, still calls it protected; only the
    // attempt to unprotect finds the change.
    std::u16string altered = text;
    char16_t& c = altered[altered.size() / 2];
    c = c == u'A' ? u'B' : u'A';
    EXPECT_EQ(protectionType(altered), CredTrustedProtection) << "still of the protected form";
    EXPECT_EQ(qvsim::detail::unprotectCredential(altered, clear), CredentialText::NotHere);
    EXPECT_TRUE(clear.empty());

    // Text protected with asSelf is tied to the user as well as to the machine, so changing the
    // process's user shuts out `forUser` and leaves `text` readable.
    qvsim::setProcessUserSid("S-1-5-21-1-2-3-1001");
    EXPECT_EQ(qvsim::detail::unprotectCredential(forUser, clear), CredentialText::NotHere)
        << "protected for LocalSystem, read by another user";
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear), CredentialText::Unprotected)
        << "protected for the machine, any user of it reads it";
    // Back to the user that `forUser` was made under; the last check of this test depends on it.
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);

    // A second root has a secret of its own and so acts as another machine. The text keeps its
    // protected form there but does not open.
    qvtest::TempDir otherRoot;
    qvsim::setMachineRoot(otherRoot.path());
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear), CredentialText::NotHere);
    EXPECT_EQ(protectionType(text), CredTrustedProtection);
    // The first root still holds its secret, so returning to it makes both texts readable again.
    qvsim::setMachineRoot(root_.path());
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear), CredentialText::Unprotected);
    EXPECT_EQ(qvsim::detail::unprotectCredential(forUser, clear), CredentialText::Unprotected);
}

TEST_F(Credentials, TheMachineSecretIsAFileUnderTheRootThatALaterProcessUses)
{
    // A child process protects first, so the secret is made there; this process reads its text.
    int pipeEnds[2];
    // The pipe carries the protected text from the child to this process. It has to exist before
    // the fork so that both sides inherit it.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, not through gtest assertions, which would be
    // recorded only in its own copy of the results. It leaves by _exit, so no destructors run: its
    // copy of root_ must not act on the directory the parent still needs.
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::u16string input = u"made elsewhere";
        // Room for the protected form of the 14-character text. The count of 15 below includes the
        // terminator.
        DWORD chars = 400;
        std::u16string out(chars, u'\0');
        const bool done = CredProtectW(FALSE, input.data(), 15, out.data(), &chars, nullptr);
        // Sends the characters without the terminator, as bytes. If protecting failed nothing is
        // sent, and -1 leads to exit code 1.
        const ssize_t written =
            done ? ::write(pipeEnds[1], out.data(), (chars - 1) * sizeof(WCHAR)) : -1;
        ::_exit(written > 0 ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // The loop ends at end of file, which comes once every write end is closed; that is why this
    // process closes its own first. Reading before waitpid also keeps a child with much to write
    // from blocking on a full pipe while the parent waits.
    std::u16string text;
    char16_t unit = 0;
    while (::read(pipeEnds[0], &unit, sizeof unit) == sizeof unit) text.push_back(unit);
    ::close(pipeEnds[0]);
    int status = 0;
    // Confirms that the child protected its text and wrote it, so a failure further down is about
    // the secret and not about the child.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct stat info {};
    ASSERT_EQ(::stat((root_.path() + "/.machine-secrets/credential-protection.key").c_str(), &info), 0);
    // The secret is 32 bytes. The mask 077 picks the permission bits of group and others, all of
    // which must be off.
    EXPECT_EQ(info.st_size, 32);
    EXPECT_EQ(info.st_mode & 077, 0u) << "readable by its owner only";

    // This process has protected nothing itself, so it can open the text only with the secret the
    // child left in the file.
    std::u16string clear;
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear),
              qvsim::detail::CredentialText::Unprotected);
    EXPECT_EQ(clear, u"made elsewhere");
}

TEST_F(Credentials, WithoutARootTheSecretLivesInMemory)
{
    // Undoes the root that SetUp set. The secret made from here on belongs to no directory.
    qvsim::reset();  // no root
    ASSERT_EQ(qvsim::machineRoot(), "");
    const std::u16string text = protect(u"Pa55w0rd");
    std::u16string clear;
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear),
              qvsim::detail::CredentialText::Unprotected);
    EXPECT_EQ(clear, u"Pa55w0rd");
    // Setting a root switches to that root's secret, so a text protected under the one in memory
    // no longer opens.
    qvsim::setMachineRoot(root_.path());
    EXPECT_EQ(qvsim::detail::unprotectCredential(text, clear),
              qvsim::detail::CredentialText::NotHere);
}

// ---- Unpacking ----------------------------------------------------------------------------------

// What one CredUnPackAuthenticationBufferW call gave.
struct Unpacked {
    // The counts are as the call left them, on failure too, since a probe reports its sizes by
    // failing. The three texts are filled only by a successful unpack, and `error` means something
    // only when `ok` is FALSE.
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD userChars = 0;
    DWORD domainChars = 0;
    DWORD passwordChars = 0;
    std::u16string user;
    std::u16string domain;
    std::u16string password;
};

// The size probe alone, as callers ask first.
Unpacked probe(DWORD flags, ExactBlock& block)
{
    Unpacked u;
    // All three buffers are null and all counts zero, so a valid block gives
    // ERROR_INSUFFICIENT_BUFFER and the counts. A malformed block already fails here with its own
    // error.
    u.ok = CredUnPackAuthenticationBufferW(flags, block.data(), block.size(), nullptr, &u.userChars,
                                           nullptr, &u.domainChars, nullptr, &u.passwordChars);
    u.error = GetLastError();
    return u;
}

// The probe and then the unpack into buffers of the probed sizes.
Unpacked unpack(DWORD flags, ExactBlock& block)
{
    Unpacked first = probe(flags, block);
    // Any other outcome is returned as it is, so tests of malformed blocks see the error of the
    // probe and the second call is not made.
    if (first.ok || first.error != ERROR_INSUFFICIENT_BUFFER) return first;
    Unpacked u = first;
    // Filled with 0xFFFF, so a terminator the call fails to write is not hidden by zeros already
    // in the buffer.
    std::u16string user(first.userChars, u'\xFFFF');
    std::u16string domain(first.domainChars, u'\xFFFF');
    std::u16string password(first.passwordChars, u'\xFFFF');
    // Drops the probe's ERROR_INSUFFICIENT_BUFFER, so that the error read below is that of the
    // second call.
    SetLastError(0);
    u.ok = CredUnPackAuthenticationBufferW(flags, block.data(), block.size(), user.data(),
                                           &u.userChars, domain.data(), &u.domainChars,
                                           password.data(), &u.passwordChars);
    u.error = GetLastError();
    if (u.ok) {
        // Assigning from c_str() stops at the first NUL, which removes the terminator and whatever
        // the call left unwritten after it. A decrypted password is shorter than its probed
        // buffer.
        u.user = user.c_str();
        u.domain = domain.c_str();
        u.password = password.c_str();
    }
    return u;
}

TEST_F(Credentials, UnpackProbesThenGivesTheClearPassword)
{
    const std::u16string text = protect(u"Pa55w0rd");
    ExactBlock block(qvtest::interactiveLogon({7, u"CORP", u"alice", text}));

    const Unpacked sizes = probe(CRED_PACK_PROTECTED_CREDENTIALS, block);
    EXPECT_FALSE(sizes.ok);
    EXPECT_EQ(sizes.error, ERROR_INSUFFICIENT_BUFFER);
    // Each count includes a terminator: "alice" is 5 + 1 and "CORP" 4 + 1. The password count is
    // that of the protected text, an upper bound for the clear one.
    EXPECT_EQ(sizes.userChars, 6u);
    EXPECT_EQ(sizes.domainChars, 5u);
    EXPECT_EQ(sizes.passwordChars, text.size() + 1) << "the probe does not decrypt";

    const Unpacked clear = unpack(CRED_PACK_PROTECTED_CREDENTIALS, block);
    ASSERT_TRUE(clear.ok) << clear.error;
    EXPECT_EQ(clear.user, u"alice");
    EXPECT_EQ(clear.domain, u"CORP");
    EXPECT_EQ(clear.password, u"Pa55w0rd");
    EXPECT_EQ(clear.userChars, 6u);
    EXPECT_EQ(clear.domainChars, 5u);
    // Eight characters and the terminator. The count shrinks from the probed size to what was
    // really written.
    EXPECT_EQ(clear.passwordChars, 9u) << "the characters written, terminator counted";

    const Unpacked carried = unpack(0, block);
    ASSERT_TRUE(carried.ok);
    EXPECT_EQ(carried.password, text) << "without the flag the password comes as carried";

    ExactBlock clearBlock(qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd"}));
    EXPECT_EQ(unpack(CRED_PACK_PROTECTED_CREDENTIALS, clearBlock).password, u"Pa55w0rd")
        << "a clear password with the flag comes out as it is";
}

TEST_F(Credentials, UnpackOfAPasswordProtectedElsewhereFailsWithNotCapable)
{
    const std::u16string text = protect(u"Pa55w0rd");
    ExactBlock block(qvtest::interactiveLogon({2, u"CORP", u"alice", text}));
    qvtest::TempDir otherRoot;
    // The block was built under the first root; from here on the machine has a different secret.
    qvsim::setMachineRoot(otherRoot.path());

    const Unpacked sizes = probe(CRED_PACK_PROTECTED_CREDENTIALS, block);
    EXPECT_EQ(sizes.error, ERROR_INSUFFICIENT_BUFFER) << "the probe does not decrypt";
    const Unpacked u = unpack(CRED_PACK_PROTECTED_CREDENTIALS, block);
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.error, ERROR_NOT_CAPABLE);
    // Without the flag nothing is decrypted, so the same block unpacks and yields the protected
    // text unchanged.
    const Unpacked carried = unpack(0, block);
    EXPECT_TRUE(carried.ok);
    EXPECT_EQ(carried.password, text);
}

// Blocks from outside: every string is checked against the buffer before it is read. Each block
// is allocated with exactly its size, so AddressSanitizer reports a read past its end.
TEST_F(Credentials, UnpackChecksTheStructureBeforeReading)
{
    // The intact block that every case below starts from. The offsets patched there follow from
    // the layout: domain at 8, user name at 24 and password at 40, each with its Length first and
    // its Buffer 8 bytes further on.
    const Bytes good = qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd"});
    struct Case {
        const char* what;
        Bytes block;
        std::size_t size;  // bytes handed over
    };
    // Applies one change to a copy, so the cases do not affect each other and each has a single
    // defect.
    auto changed = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    const Case cases[] = {
        {"55 bytes", good, 55},
        {"3 bytes", good, 3},
        {"0 bytes", good, 0},
        {"message type 13", changed([](Bytes& b) { qvtest::putUlong(b, 0, 13); }), good.size()},
        {"message type 0", changed([](Bytes& b) { qvtest::putUlong(b, 0, 0); }), good.size()},
        {"password ending one byte past the buffer", good, good.size() - 1},
        {"user name ending 2 bytes past the end",
         changed([](Bytes& b) { qvtest::putUlonglong(b, 32, b.size() - 8); }), good.size()},
        {"user name of Length 9", changed([](Bytes& b) { qvtest::putUshort(b, 24, 9); }),
         good.size()},
        {"domain offset past the end",
         changed([](Bytes& b) { qvtest::putUlonglong(b, 16, b.size() + 1); }), good.size()},
        {"password at 0xFFFFFFFFFFFFFFF0, Length 32",
         changed([](Bytes& b) {
             // Offset and length add up to 0xFFFFFFFFFFFFFFF0 + 32, which wraps around to 16 and
             // would look as if it lay inside the block. The bounds check therefore has to hold
             // without relying on that sum.
             qvtest::putUshort(b, 40, 32);
             qvtest::putUlonglong(b, 48, 0xFFFFFFFFFFFFFFF0ull);
         }),
         good.size()},
    };
    for (const auto& c : cases) {
        // Hands over just the first c.size bytes, which for the short cases is less than the block
        // that was built.
        ExactBlock block(c.block, c.size);
        const Unpacked u = unpack(CRED_PACK_PROTECTED_CREDENTIALS, block);
        EXPECT_FALSE(u.ok) << c.what;
        EXPECT_EQ(u.error, ERROR_INVALID_PARAMETER) << c.what;
    }
}

TEST_F(Credentials, UnpackReadsWhatLiesInsideWhereverItLies)
{
    const Unpacked expected = [] {
        ExactBlock block(qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd"}));
        return unpack(0, block);
    }();
    ASSERT_TRUE(expected.ok);

    // The 56-byte form, the unlock message type, and MaximumLength reaching past the block.
    ExactBlock shortForm(qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd", false}));
    // This form has no logon id, so the strings can begin right after the 56 bytes. Demanding the
    // 64 bytes of the unlock form would wrongly refuse it.
    const Unpacked s = unpack(0, shortForm);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.user + u"|" + s.domain + u"|" + s.password, u"alice|CORP|Pa55w0rd");
    ExactBlock unlock(qvtest::interactiveLogon({7, u"CORP", u"alice", u"Pa55w0rd", true, 200}));
    EXPECT_EQ(unpack(0, unlock).user, u"alice");

    // A user name at an odd offset.
    Bytes odd = qvtest::interactiveLogon({2, u"", u"", u"Pa55w0rd"});
    // The block has an even size before this, 64 bytes of header and 16 of password, so the extra
    // byte puts the user name at offset 81. Its characters are then misaligned for direct 16-bit
    // reads.
    odd.push_back(0xEE);
    qvtest::putString(odd, 24, odd.size(), u"alice", 2);
    ExactBlock oddBlock(odd);
    const Unpacked o = unpack(0, oddBlock);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.user, u"alice");
    EXPECT_EQ(o.password, u"Pa55w0rd");

    // A string of Length 0 is empty wherever its offset points.
    Bytes far = qvtest::interactiveLogon({2, u"", u"alice", u"Pa55w0rd"});
    // 16 is the domain's Buffer, and 1000 lies far past the end of the block. With a Length of 0
    // there is nothing to read there, so the offset does not matter.
    qvtest::putUlonglong(far, 16, 1000);
    ExactBlock farBlock(far);
    const Unpacked f = unpack(0, farBlock);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.domain, u"");
    // An empty string still counts its terminator.
    EXPECT_EQ(f.domainChars, 1u);
}

TEST_F(Credentials, UnpackRefusesBadArguments)
{
    ExactBlock block(qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd"}));
    DWORD a = 0, b = 0, c = 0;
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0x4, block.data(), block.size(), nullptr, &a,
                                                 nullptr, &b, nullptr, &c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "unknown flags";
    // 98 is a plausible size for this block, so the null pointer is what gets the call refused.
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0, nullptr, 98, nullptr, &a, nullptr, &b,
                                                 nullptr, &c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Each of the three counts is required; here the one for the domain is missing.
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0, block.data(), block.size(), nullptr, &a,
                                                 nullptr, nullptr, nullptr, &c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // One short buffer: all three counts are reported, nothing is written.
    std::u16string user(6, u'#'), domain(4, u'#'), password(9, u'#');
    // User and password have exactly the room they need. The domain is one short, 4 where "CORP"
    // and its terminator take 5.
    a = 6, b = 4, c = 9;
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0, block.data(), block.size(), user.data(), &a,
                                                 domain.data(), &b, password.data(), &c));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(a, 6u);
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(c, 9u);
    // The '#' fill is intact in all 6 + 4 + 9 = 19 characters: even the two buffers that were
    // large enough stay untouched when the third is not.
    EXPECT_EQ(user + domain + password, std::u16string(19, u'#'));
}

// ---- Packing ------------------------------------------------------------------------------------

// CredPackAuthenticationBufferW's probe and pack; the block as packed.
Bytes pack(DWORD flags, std::u16string name, std::u16string password)
{
    DWORD size = 0;
    EXPECT_FALSE(CredPackAuthenticationBufferW(flags, name.data(), password.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The 0xCD fill makes any byte the packing leaves unwritten, padding included, differ from the
    // block a test builds for comparison.
    Bytes block(size, 0xCD);
    EXPECT_TRUE(CredPackAuthenticationBufferW(flags, name.data(), password.data(), block.data(), &size));
    // The probe and the pack have to agree on the size to the byte.
    EXPECT_EQ(size, block.size());
    return block;
}

TEST_F(Credentials, PackWritesAnInteractiveLogonOfTheSplitName)
{
    const Bytes block = pack(0, u"CORP\\alice", u"Pa55w0rd");
    EXPECT_EQ(block, qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd", true, 0}))
        << "zeroed header and logon id, MaximumLength = Length, no terminators";
    // 64 bytes of header with the logon id, then "CORP", "alice" and "Pa55w0rd" at two bytes a
    // character: 64 + 8 + 10 + 16 = 98.
    EXPECT_EQ(block.size(), 64u + 8 + 10 + 16);

    EXPECT_EQ(pack(0, u"alice", u""), qvtest::interactiveLogon({2, u"", u"alice", u"", true, 0}))
        << "a name without a backslash has no domain";
    EXPECT_EQ(pack(0, u"CORP\\a\\b", u"p"), qvtest::interactiveLogon({2, u"CORP", u"a\\b", u"p", true, 0}))
        << "split at the first backslash";
    // The flag is accepted and leaves the packed bytes the same as without it.
    EXPECT_EQ(pack(CRED_PACK_WOW_BUFFER, u"CORP\\alice", u"Pa55w0rd"), block);

    // Four packs above, each a probe and a real call, make eight entries: six without flags and
    // two with CRED_PACK_WOW_BUFFER.
    EXPECT_EQ(qvsim::credPackFlags(), (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 2, 2}))
        << "each call's flags, probes included";
}

TEST_F(Credentials, PackProtectsOnlyWhenAskedAndRoundTrips)
{
    Bytes block = pack(CRED_PACK_PROTECTED_CREDENTIALS, u"CORP\\alice", u"Pa55w0rd");
    ExactBlock exact(block);
    // Unpacking without the flag shows the password as the block carries it, which is how the test
    // can see that it was protected.
    const Unpacked carried = unpack(0, exact);
    ASSERT_TRUE(carried.ok);
    EXPECT_EQ(protectionType(carried.password), CredTrustedProtection);
    const Bytes clearBytes = qvtest::utf16Bytes(u"Pa55w0rd");
    // Searches the raw block from end to end, so a clear copy anywhere in it would be found, not
    // just one in the password field.
    EXPECT_EQ(std::search(block.begin(), block.end(), clearBytes.begin(), clearBytes.end()),
              block.end());
    EXPECT_FALSE(containsBytes(carried.password, u"Pa55w0rd"));
    const Unpacked clear = unpack(CRED_PACK_PROTECTED_CREDENTIALS, exact);
    EXPECT_EQ(clear.password, u"Pa55w0rd");
    EXPECT_EQ(clear.user, u"alice");
    EXPECT_EQ(clear.domain, u"CORP");

    // An already protected password is kept as it is.
    const std::u16string text = protect(u"Pa55w0rd");
    // Protecting it a second time would leave a protected text after one unprotect, so the pack
    // recognises the form and copies the text.
    ExactBlock kept(pack(CRED_PACK_PROTECTED_CREDENTIALS, u"CORP\\alice", text));
    EXPECT_EQ(unpack(0, kept).password, text);
    // Two packs of two calls each. Protecting and unpacking add no entries to this record.
    EXPECT_EQ(qvsim::credPackFlags(), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST_F(Credentials, PackRefusesBadArgumentsAndReportsTheRoomNeeded)
{
    std::u16string name = u"CORP\\alice";
    std::u16string password = u"Pa55w0rd";
    // One byte less than the 98 this name and password need.
    DWORD size = 97;
    Bytes block(97, 0xCD);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, name.data(), password.data(), block.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 98u);
    EXPECT_EQ(block, Bytes(97, 0xCD)) << "a short buffer is not written";

    EXPECT_FALSE(CredPackAuthenticationBufferW(0x4, name.data(), password.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, nullptr, password.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, name.data(), nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, name.data(), password.data(), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A string a 16-bit Length cannot count is refused, not cut or wrapped.
    std::u16string longest(32767, u'p');
    // 32767 characters are 65534 bytes and still fit a 16-bit Length; 32768 are 65536, which would
    // wrap to 0. The longest text that fits is recognised by the ordinary answer to a probe,
    // ERROR_INSUFFICIENT_BUFFER.
    std::u16string tooLong(32768, u'p');
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, name.data(), longest.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, name.data(), tooLong.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // In clear it takes 26000 bytes, well within the limit. The protected form is longer than the
    // text, and the limit applies to what the block would carry.
    std::u16string protectedTooLong(13000, u'p');  // fits clear, not once protected
    EXPECT_FALSE(CredPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, name.data(),
                                               protectedTooLong.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Injected failures --------------------------------------------------------------------------

TEST_F(Credentials, FailuresCanBeInjectedIntoEveryFunction)
{
    std::u16string text = u"Pa55w0rd";
    std::u16string name = u"CORP\\alice";
    ExactBlock block(qvtest::interactiveLogon({2, u"CORP", u"alice", u"Pa55w0rd"}));
    // Shared by two cases. The unpack case splits it in two, with the user in the first 100
    // characters and the domain in the second 100.
    std::u16string out(200, u'\0');
    std::u16string passwordOut(100, u'\0');
    Bytes packed(200, 0);
    CRED_PROTECTION_TYPE type{};
    struct Case {
        const char* function;
        std::function<BOOL()> call;
    };
    const Case cases[] = {
        {"CredProtectW",
         [&] {
             // The counts are set inside each lambda because the functions overwrite them; with
             // counts kept from the previous call, a repeated call could fail for lack of room.
             DWORD chars = 200;
             return CredProtectW(FALSE, text.data(), 9, out.data(), &chars, nullptr);
         }},
        {"CredIsProtectedW", [&] { return CredIsProtectedW(text.data(), &type); }},
        {"CredPackAuthenticationBufferW",
         [&] {
             DWORD size = 200;
             return CredPackAuthenticationBufferW(0, name.data(), text.data(), packed.data(), &size);
         }},
        {"CredUnPackAuthenticationBufferW",
         [&] {
             DWORD a = 100, b = 100, c = 100;
             return CredUnPackAuthenticationBufferW(0, block.data(), block.size(), out.data(), &a,
                                                    out.data() + 100, &b, passwordOut.data(), &c);
         }},
    };
    for (const auto& c : cases) {
        // The last two arguments let one call pass and then fail one. Three calls in a row show
        // both sides of it: success, the injected error, success again.
        qvsim::injectFailure(c.function, ERROR_ACCESS_DENIED, 1, 1);
        // Leaves no earlier error behind, so ERROR_ACCESS_DENIED below must come from the injected
        // failure.
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.function << ": the first call succeeds";
        EXPECT_FALSE(c.call()) << c.function;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.function;
        EXPECT_TRUE(c.call()) << c.function << ": the failure was injected once";
    }
}

}  // namespace
