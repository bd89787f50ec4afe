// The change-password request: the in-memory request its init fills, the packed block against
// one built from the public x64 layout (padding included), the refusals that leave every output
// as it was, texts too long for a counted string, and the packed request changing a password at
// the simulated LSA.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity/security/change_password_request.h"
#include "identity/security/negotiate_package.h"
#include "identity/security/protect_password.h"
#include "platform/ntsecapi.h"
#include "platform/sim/accounts.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "tests/identity/security/logon_packing_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using kestrov::security::KerbChangePasswordRequestInit;
using kestrov::security::GetNegotiateAuthPackage;
using kestrov::security::KerbChangePasswordRequestPack;
using qvtest::Bytes;

using ChangePasswordRequestTest = qvtest::LogonPackingTest;

// Packs the request for the four texts; the block is freed.
Bytes packed(const std::u16string& domain, const std::u16string& account,
             const std::u16string& oldPassword, const std::u16string& newPassword)
{
    // The request only borrows the texts: the init stores their addresses, so the four strings
    // have to outlive the pack call below.
    KERB_CHANGEPASSWORD_REQUEST request;
    std::memset(&request, 0xCC, sizeof request);  // the init must not leave any of this
    EXPECT_EQ(KerbChangePasswordRequestInit(domain.c_str(), account.c_str(), oldPassword.c_str(),
                                            newPassword.c_str(), &request),
              S_OK);
    // Starting from null and zero keeps a failed pack harmless here: the copy is then empty and
    // CoTaskMemFree ignores null. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    BYTE* block = nullptr;
    ULONG size = 0;
    EXPECT_EQ(KerbChangePasswordRequestPack(request, &block, &size), S_OK);
    // The bytes are copied out before the block goes back to the COM allocator, so callers own a
    // plain vector.
    Bytes bytes(block, block + size);
    CoTaskMemFree(block);
    return bytes;
}

TEST_F(ChangePasswordRequestTest, TheInitPointsTheFourStringsAtTheTexts)
{
    // The empty new password is a valid text, not a missing one: its record still gets a buffer
    // address, with Length 0 and MaximumLength 2.
    const std::u16string domain = u"CORPX", account = u"bob", oldPassword = u"0ld", newPassword = u"";
    KERB_CHANGEPASSWORD_REQUEST request;
    std::memset(&request, 0xCC, sizeof request);
    ASSERT_EQ(KerbChangePasswordRequestInit(domain.c_str(), account.c_str(), oldPassword.c_str(),
                                            newPassword.c_str(), &request),
              S_OK);
    EXPECT_EQ(request.MessageType, KerbChangePasswordMessage);
    EXPECT_EQ(request.Impersonating, 0);
    // Both members are references so that the loop compares the real addresses. A copied u16string
    // would have its own buffer, and the pointer check would fail.
    const struct {
        const UNICODE_STRING& string;
        const std::u16string& text;
    } strings[] = {{request.DomainName, domain}, {request.AccountName, account},
                   {request.OldPassword, oldPassword}, {request.NewPassword, newPassword}};
    for (const auto& s : strings) {
        EXPECT_EQ(s.string.Buffer, s.text.c_str());
        EXPECT_EQ(s.string.Length, 2 * s.text.size());
        // Lengths count bytes and MaximumLength includes the terminating NUL: "CORPX" gives 10 and
        // 12.
        EXPECT_EQ(s.string.MaximumLength, 2 * s.text.size() + 2);
    }
    // Every padding byte zeroed, as the request was zeroed whole.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
    // The gaps of the x64 layout: 4 to 7 after MessageType, four bytes before the Buffer pointer
    // in each string record (12, 28, 44, 60), and 73 to 79 behind the one-byte Impersonating at
    // 72.
    for (const std::size_t at : {4, 5, 6, 7, 12, 13, 14, 15, 28, 29, 30, 31, 44, 45, 46, 47, 60,
                                 61, 62, 63, 73, 74, 75, 76, 77, 78, 79})
        EXPECT_EQ(bytes[at], 0) << at;
}

TEST_F(ChangePasswordRequestTest, TheBlockIsThePublicLayoutByteForByte)
{
    // An old password that is already protected, so the comparison also shows that the pack copies
    // it as given instead of protecting it again.
    const std::u16string T = qvtest::protectedText(u"0ld-Pass");
    const struct {
        const char* what;
        std::u16string domain, account, oldPassword, newPassword;
    } cases[] = {
        {"four empty strings", u"", u"", u"", u""},
        {"a password change", u"CORPX", u"bob", T, u"N3w-Pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = packed(c.domain, c.account, c.oldPassword, c.newPassword);
        EXPECT_EQ(block, qvtest::changePasswordRequest(c.domain, c.account, c.oldPassword,
                                                       c.newPassword));
    }

    const Bytes empty = packed(u"", u"", u"", u"");
    // The fixed part alone: Impersonating at 72 plus seven bytes of padding make 80. Empty texts
    // add nothing, not even a NUL.
    ASSERT_EQ(empty.size(), 80u);
    EXPECT_EQ(qvtest::ulongAt(empty, 0), 7u);
    // Each string record takes 16 bytes: Length at +0, MaximumLength at +2 and, after padding, the
    // buffer field at +8.
    for (const std::size_t record : {8, 24, 40, 56}) {
        EXPECT_EQ(qvtest::ushortAt(empty, record), 0);
        EXPECT_EQ(qvtest::ushortAt(empty, record + 2), 2);
        // In the packed form the buffer field is an offset from the start of the block, not an
        // address. No text advances the position, so all four records hold 80.
        EXPECT_EQ(qvtest::ulonglongAt(empty, record + 8), 80u);
    }
    EXPECT_EQ(empty[72], 0) << "Impersonating";

    const Bytes change = packed(u"CORPX", u"bob", T, u"N3w-Pass");
    // Texts follow the fixed part without gaps or NULs: the domain at 80 takes 10 bytes, so the
    // account starts at 90, and its 6 bytes put the old password at 96.
    EXPECT_EQ(qvtest::ulonglongAt(change, 32), 90u) << "account";
    EXPECT_EQ(qvtest::ulonglongAt(change, 48), 96u) << "old password";
    EXPECT_EQ(qvtest::ulonglongAt(change, 64), 96 + 2 * T.size()) << "new password";
    EXPECT_EQ(qvtest::textAt(change, 96, 2 * T.size()), T) << "as given";
    EXPECT_EQ(qvtest::textAt(change, 96 + 2 * T.size(), 16), u"N3w-Pass") << "as given";
    // The block ends with the last character of the new password, 8 characters in 16 bytes, with
    // no terminator behind it.
    EXPECT_EQ(change.size(), 96 + 2 * T.size() + 16);
}

TEST_F(ChangePasswordRequestTest, RefusalsLeaveEveryOutputAsItWas)
{
    const std::u16string text = u"text";
    // Length and MaximumLength are 16-bit byte counts. 32767 characters would need a MaximumLength
    // of 65536, one more than fits, while 32766 give 65532 and 65534.
    const std::u16string tooLong(32767, u'x');
    const std::u16string longest(32766, u'x');
    const WCHAR* t = text.c_str();
    // Each refused row spoils exactly one argument, so a missing check for any of the four texts
    // shows up under its own name.
    const struct {
        const char* what;
        const WCHAR* domain;
        const WCHAR* account;
        const WCHAR* oldPassword;
        const WCHAR* newPassword;
        HRESULT expected;
    } cases[] = {
        {"no domain", nullptr, t, t, t, E_INVALIDARG},
        {"no account", t, nullptr, t, t, E_INVALIDARG},
        {"no old password", t, t, nullptr, t, E_INVALIDARG},
        {"no new password", t, t, t, nullptr, E_INVALIDARG},
        {"a domain too long", tooLong.c_str(), t, t, t, E_INVALIDARG},
        {"an account too long", t, tooLong.c_str(), t, t, E_INVALIDARG},
        {"an old password too long", t, t, tooLong.c_str(), t, E_INVALIDARG},
        {"a new password too long", t, t, t, tooLong.c_str(), E_INVALIDARG},
        {"the longest texts", longest.c_str(), longest.c_str(), longest.c_str(), longest.c_str(),
         S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KERB_CHANGEPASSWORD_REQUEST request;
        std::memset(&request, 0xCC, sizeof request);
        KERB_CHANGEPASSWORD_REQUEST given;
        // Copied with memcpy because a struct assignment need not carry the padding bytes, which
        // the memcmp below compares as well.
        std::memcpy(&given, &request, sizeof request);
        EXPECT_EQ(KerbChangePasswordRequestInit(c.domain, c.account, c.oldPassword, c.newPassword,
                                                &request),
                  c.expected);
        if (FAILED(c.expected)) {
            EXPECT_EQ(std::memcmp(&request, &given, sizeof request), 0) << "byte for byte unchanged";
        } else {
            EXPECT_EQ(request.NewPassword.Length, 65532);
            EXPECT_EQ(request.NewPassword.MaximumLength, 65534);
        }
    }
    EXPECT_EQ(KerbChangePasswordRequestInit(t, t, t, t, nullptr), E_INVALIDARG);

    KERB_CHANGEPASSWORD_REQUEST request;
    ASSERT_EQ(KerbChangePasswordRequestInit(t, t, t, t, &request), S_OK);
    BYTE* const marked = reinterpret_cast<BYTE*>(&request);  // any address a test can tell
    // The outputs start with recognizable values instead of null and zero, so a pack that clears
    // them before failing is noticed too.
    BYTE* block = marked;
    ULONG size = 1234;
    EXPECT_EQ(KerbChangePasswordRequestPack(request, nullptr, &size), E_INVALIDARG);
    EXPECT_EQ(KerbChangePasswordRequestPack(request, &block, nullptr), E_INVALIDARG);
    // The serial is taken before the failing call, so the list below holds only blocks allocated
    // from here on.
    const std::uint64_t start = qvsim::coTaskMemSerial();
    qvsim::injectFailure("CoTaskMemAlloc", 8);
    EXPECT_EQ(KerbChangePasswordRequestPack(request, &block, &size), E_OUTOFMEMORY);
    EXPECT_EQ(block, marked);
    EXPECT_EQ(size, 1234u);
    EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty());
}

TEST_F(ChangePasswordRequestTest, ThePackedRequestChangesThePasswordAtTheLsa)
{
    // The account begins with a password that must be changed; the successful logon at the end
    // therefore also depends on the change having lifted that state.
    qvsim::addLocalAccount({"alice", "Pa55w0rd", 0, true, qvsim::PasswordState::MustChange});
    ULONG package = 0;
    ASSERT_EQ(GetNegotiateAuthPackage(&package), S_OK);

    // As the tile makes it: the old password protected, the new one as typed.
    nc::SecureWString oldProtected;
    ASSERT_EQ(kestrov::security::ProtectPassword(qvtest::secure(u"Pa55w0rd"), oldProtected), S_OK);
    // Each call packs a fresh request and uses its own LSA connection. The lambda returns the
    // protocol status, which is where the verdict on the passwords arrives.
    const auto changeTo = [&](const WCHAR* oldPassword, const WCHAR* newPassword) {
        const Bytes request = packed(u".", u"alice", oldPassword, newPassword);
        HANDLE lsa = nullptr;
        EXPECT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
        qvtest::ExactBlock exact(request);
        PVOID returned = nullptr;
        ULONG returnedSize = 0;
        // Preset to a failure value, so a call that never writes the status cannot pass for
        // STATUS_SUCCESS, which is 0.
        NTSTATUS protocolStatus = -1;
        // Two results are kept apart: the call itself succeeds even for a wrong old password, and
        // the refusal comes back only in protocolStatus.
        EXPECT_EQ(LsaCallAuthenticationPackage(lsa, package, exact.data(), exact.size(), &returned,
                                               &returnedSize, &protocolStatus),
                  STATUS_SUCCESS);
        // A returned buffer belongs to the LSA and has to go back through LsaFreeReturnBuffer, not
        // CoTaskMemFree.
        if (returned != nullptr) LsaFreeReturnBuffer(returned);
        LsaDeregisterLogonProcess(lsa);
        return protocolStatus;
    };
    // The wrong password goes first: the change on the next line then works only if this refusal
    // left the stored password alone.
    EXPECT_EQ(changeTo(u"wrong", u"N3w-Pass"), STATUS_WRONG_PASSWORD);
    EXPECT_EQ(changeTo(oldProtected.c_str(), u"N3w-Pass"), STATUS_SUCCESS);

    const auto logon = [&](const std::u16string& password) {
        return qvtest::logOnWith(qvtest::interactiveLogon({2, u".", u"alice", password}), package);
    };
    // Logging on both ways proves the replacement: the new password is accepted, and the old one
    // fails with the wrong-password substatus.
    EXPECT_EQ(logon(u"N3w-Pass"), (qvtest::LogonResult{STATUS_SUCCESS, 0}));
    EXPECT_EQ(logon(u"Pa55w0rd"), (qvtest::LogonResult{STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}));
}

}  // namespace
