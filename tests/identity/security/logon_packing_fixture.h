// What the tests of the logon packers share: the corp machine on a fresh simulated machine with
// a real data store (tests/identity/windows_user_fixture.h), the domain account CORP\alice with
// the password "Pa55w0rd", the end-of-test checks that every COM task memory block and LSA
// connection went back, and small readers of what the packers wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/lsa.h"
#include "platform/sim/memory.h"
#include "platform/wincred.h"
#include "tests/support/client_protected.h"
#include "runtime/secure_buffer.h"
#include "tests/identity/windows_user_fixture.h"
#include "tests/support/packed_logon_builder.h"

namespace qvtest {

inline constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1107";

inline nc::SecureWString secure(const std::u16string& text)
{
    return nc::SecureWString(text.data(), text.size());
}

// The characters CredProtectW makes of a clear text of `clearChars` characters, without the
// terminator, as its size probe reports them.
inline std::size_t protectedChars(std::size_t clearChars)
{
    std::u16string clear(clearChars, u'x');
    DWORD needed = 0;
    EXPECT_FALSE(CredProtectW(FALSE, clear.data(), static_cast<DWORD>(clear.size() + 1), nullptr,
                              &needed, nullptr));
    return needed - 1;
}

// A text CredProtectW made of `clear`, without its terminator.
inline std::u16string protectedText(const std::u16string& clear)
{
    return clientProtected(clear);
}

// The UTF-16 text of `bytes` bytes at `at` in a block.
inline std::u16string textAt(const Bytes& block, std::size_t at, std::size_t bytes)
{
    std::u16string text(bytes / 2, u'\0');
    std::memcpy(text.data(), block.data() + at, bytes);
    return text;
}

inline std::uint16_t ushortAt(const Bytes& block, std::size_t at)
{
    std::uint16_t value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}
inline std::uint32_t ulongAt(const Bytes& block, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}
inline std::uint64_t ulonglongAt(const Bytes& block, std::size_t at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}

// A serialization filled with marks, so that a test sees whether a packer wrote to it.
inline CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION markedSerialization()
{
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization;
    std::memset(&serialization, 0xA5, sizeof serialization);
    return serialization;
}
inline bool sameBytes(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& a,
                      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The bytes of the serialization's block; the block is freed as LogonUI frees it.
inline Bytes takeBlock(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization)
{
    Bytes bytes(serialization.rgbSerialization,
                serialization.rgbSerialization + serialization.cbSerialization);
    CoTaskMemFree(serialization.rgbSerialization);
    serialization.rgbSerialization = nullptr;
    return bytes;
}

class LogonPackingTest : public WindowsUserTest {
protected:
    void SetUp() override
    {
        WindowsUserTest::SetUp();
        coTaskMemStart_ = qvsim::coTaskMemSerial();
    }
    void TearDown() override
    {
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(coTaskMemStart_).empty())
            << qvsim::coTaskMemReport(coTaskMemStart_);
        EXPECT_TRUE(qvsim::coTaskMemFaults().empty()) << "a block freed twice or never handed out";
        EXPECT_EQ(qvsim::openLsaHandles(), 0u) << "an LSA connection stays open";
        WindowsUserTest::TearDown();
    }

    // The corp machine (joined to CORP unless `joined` is false) with CORP\alice, whose password
    // the simulated LSA knows as "Pa55w0rd".
    void aliceMachine(bool joined = true)
    {
        corpMachine(joined);
        qvsim::addDomainAccount({corp::kFlat, "alice", "alice@corp.example.com", kAliceSid,
                                 "CN=alice,CN=Users,DC=corp,DC=example,DC=com", "Pa55w0rd"});
    }
    static std::shared_ptr<kestrov::User> alice()
    {
        return std::make_shared<kestrov::User>("alice", corp::kFlat, kAliceSid);
    }

private:
    std::uint64_t coTaskMemStart_ = 0;
};

}  // namespace qvtest

namespace qvtest {

// What CredUnPackAuthenticationBufferW reads from a packed interactive logon: with `unprotect`
// (CRED_PACK_PROTECTED_CREDENTIALS) the password comes out clear. `ok` is false when it failed.
struct Unpacked {
    bool ok = false;
    DWORD error = 0;
    std::u16string user;
    std::u16string domain;
    std::u16string password;
};
inline Unpacked unpack(const Bytes& block, bool unprotect)
{
    ExactBlock exact(block);
    const DWORD flags = unprotect ? CRED_PACK_PROTECTED_CREDENTIALS : 0;
    DWORD userChars = 0, domainChars = 0, passwordChars = 0;
    CredUnPackAuthenticationBufferW(flags, exact.data(), exact.size(), nullptr, &userChars,
                                    nullptr, &domainChars, nullptr, &passwordChars);
    std::u16string user(userChars, u'\0'), domain(domainChars, u'\0'),
        password(passwordChars, u'\0');
    Unpacked result;
    result.ok = CredUnPackAuthenticationBufferW(flags, exact.data(), exact.size(), user.data(),
                                                &userChars, domain.data(), &domainChars,
                                                password.data(), &passwordChars) != FALSE;
    if (!result.ok) {
        result.error = GetLastError();
        return result;
    }
    result.user = user.c_str();
    result.domain = domain.c_str();
    result.password = password.c_str();
    return result;
}

// The clear text of a text CredProtectW made here, read back through a packed logon of its own.
inline std::u16string unprotectedText(const std::u16string& text)
{
    return unpack(interactiveLogon({2, u"D", u"u", text}), true).password;
}

}  // namespace qvtest

#include "platform/ntsecapi.h"

namespace qvtest {

// What the simulated LSA answers to a logon with `block` under `package`.
struct LogonResult {
    NTSTATUS status = -1;
    NTSTATUS subStatus = -1;
    bool operator==(const LogonResult&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LogonResult& result)
{
    return os << std::hex << "{0x" << static_cast<std::uint32_t>(result.status) << ", 0x"
              << static_cast<std::uint32_t>(result.subStatus) << "}" << std::dec;
}

inline LogonResult logOnWith(const Bytes& block, ULONG package)
{
    HANDLE lsa = nullptr;
    EXPECT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    ExactBlock exact(block);
    char originName[] = "qvtest";
    LSA_STRING origin{6, 7, originName};
    TOKEN_SOURCE source{};
    PVOID profile = nullptr;
    ULONG profileSize = 0;
    HANDLE token = nullptr;
    LogonResult result;
    result.status = LsaLogonUser(lsa, &origin, Interactive, package, exact.data(), exact.size(),
                                 nullptr, &source, &profile, &profileSize, nullptr, &token,
                                 nullptr, &result.subStatus);
    if (profile != nullptr) LsaFreeReturnBuffer(profile);
    if (token != nullptr) CloseHandle(token);
    LsaDeregisterLogonProcess(lsa);
    return result;
}

}  // namespace qvtest
