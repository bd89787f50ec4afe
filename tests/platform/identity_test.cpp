// The simulated machine's identity: computer name and SID through GetComputerNameW,
// LookupAccountNameW and the LSA policy, the process token's user, SID helpers, and the defaults
// a reset brings back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/fileapi.h"
#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "platform/registry.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/text.h"
#include "tests/support/sid_text.h"
#include "tests/support/temp_dir.h"

namespace {

using qvplatform::toUtf8;
using qvplatform::toWide;
using qvtest::sidText;

// The computer name these tests look up; a fresh machine takes its name from the host.
constexpr const char* kComputerName = "QV-WKS-0417";

// Pins the computer name on a fresh machine so that expected sizes and lookups do not vary with
// the host.
class MachineIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setComputerName(kComputerName);
    }
    void TearDown() override { qvsim::reset(); }
};

// Reads the GUID through the registry functions, as a program would. A missing key, a failed query
// or a value that is not REG_SZ gives an empty string, so the callers' comparisons fail without a
// separate status.
std::string machineGuid()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return "";
    WCHAR value[64] = {};
    // The registry counts in bytes: 64 characters of two bytes make 128.
    DWORD size = sizeof value;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, u"MachineGuid", nullptr, &type,
                                            reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? toUtf8(value) : "";
}

TEST_F(MachineIdentity, ComputerNameWithItsSizeProtocol)
{
    // A null buffer of size 0 asks for the size. The answer includes the terminator: 11 characters
    // of QV-WKS-0417 plus 1 give 12.
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, qvsim::computerName().size() + 1);

    WCHAR small[4] = {};
    // The size is both input and output, and the call above left 12 in it, so it must be set to
    // the real capacity again before each call.
    size = 4;
    EXPECT_FALSE(GetComputerNameW(small, &size));
    EXPECT_EQ(size, qvsim::computerName().size() + 1);

    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(toUtf8(name), qvsim::computerName());
    // On success the count leaves out the terminator, so the same name now gives 11 instead of 12.
    EXPECT_EQ(size, qvsim::computerName().size());

    qvsim::setComputerName("PC7");
    size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(toUtf8(name), "PC7");
    EXPECT_EQ(size, 3u);

    // Names must have 1 to 15 characters (MAX_COMPUTERNAME_LENGTH); the second text has 16, one
    // too many.
    EXPECT_THROW(qvsim::setComputerName(""), std::invalid_argument);
    EXPECT_THROW(qvsim::setComputerName("SIXTEEN-CHARS-XX"), std::invalid_argument);
    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED);
    // The size is still 3 from the last success, too small for "PC7" and its terminator, so it is
    // the error code, not the failure alone, that shows the injected error took precedence.
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(MachineIdentity, LookupOfTheComputerNameProbesSizesThenGivesTheComputerSid)
{
    qvsim::setComputerSid("S-1-5-21-1-22-333");
    DWORD sidSize = 0, domainLength = 0;
    SID_NAME_USE use = SidTypeUnknown;
    // The account name is in lower case while the machine's is in upper case, so this also checks
    // that the match ignores case.
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"qv-wks-0417", nullptr, &sidSize, nullptr,
                                    &domainLength, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A SID has 8 fixed bytes (revision, count, six for the authority) and 4 for each
    // sub-authority, 24 in all here.
    EXPECT_EQ(sidSize, 8u + 4 * 4);  // S-1-5 with the sub-authorities 21, 1, 22, 333
    EXPECT_EQ(domainLength, qvsim::computerName().size() + 1);

    // A SID buffer one byte short fails the same way.
    std::vector<BYTE> sid(sidSize);
    std::vector<WCHAR> domain(domainLength);
    // A separate variable, because the failing call writes the needed size back; sidSize must keep
    // 24 for the comparison and for the successful call.
    DWORD shortSid = sidSize - 1;
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"QV-WKS-0417", sid.data(), &shortSid, domain.data(),
                                    &domainLength, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortSid, sidSize);

    ASSERT_TRUE(LookupAccountNameW(u"", u"QV-WKS-0417", sid.data(), &sidSize, domain.data(),
                                   &domainLength, &use));
    EXPECT_TRUE(IsValidSid(sid.data()));
    EXPECT_EQ(sidText(sid.data()), "S-1-5-21-1-22-333");
    EXPECT_EQ(toUtf8(domain.data()), qvsim::computerName());
    // The length went in as 12, the capacity, and comes out as 11, without the terminator.
    EXPECT_EQ(domainLength, qvsim::computerName().size());
    // The computer's name stands for the machine's own account domain and not for a user, which is
    // what this use value reports.
    EXPECT_EQ(use, SidTypeDomain);
}

TEST_F(MachineIdentity, LookupFailures)
{
    DWORD sidSize = 0, domainLength = 0;
    SID_NAME_USE use = SidTypeUnknown;
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"someone-else", nullptr, &sidSize, nullptr,
                                    &domainLength, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    // The account name alone would resolve, so the error must come from the system name: lookups
    // on another machine are refused.
    EXPECT_FALSE(LookupAccountNameW(u"OTHER-PC", u"QV-WKS-0417", nullptr, &sidSize, nullptr,
                                    &domainLength, &use));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The last argument is how many calls fail. The third call gets the ordinary size error, whose
    // different code shows that the injection is used up.
    qvsim::injectFailure("LookupAccountNameW", ERROR_NONE_MAPPED, 2);
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(LookupAccountNameW(nullptr, u"QV-WKS-0417", nullptr, &sidSize, nullptr,
                                        &domainLength, &use));
        EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    }
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"QV-WKS-0417", nullptr, &sidSize, nullptr,
                                    &domainLength, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(MachineIdentity, LsaReportsTheAccountDomain)
{
    qvsim::setComputerSid("S-1-5-21-10-20-30");
    LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION | READ_CONTROL,
                            &policy),
              STATUS_SUCCESS);
    // An open policy counts as one kernel handle, so a forgotten LsaClose shows up in this count.
    EXPECT_EQ(qvsim::openKernelHandles(), 1u);

    PVOID buffer = nullptr;
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer),
              STATUS_SUCCESS);
    // The SID and the name are reached through pointers in this structure, so both are read before
    // LsaFreeMemory.
    const auto* info = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(buffer);
    EXPECT_EQ(sidText(info->DomainSid), "S-1-5-21-10-20-30");
    // Length counts bytes, not characters, and an LSA string need not end in a null, so the text
    // is built from Length / 2: 22 bytes give 11 characters.
    EXPECT_EQ(toUtf8(std::u16string(info->DomainName.Buffer, info->DomainName.Length / 2)),
              qvsim::computerName());
    EXPECT_EQ(LsaFreeMemory(buffer), STATUS_SUCCESS);

    // A refused information class must leave the policy open, as the successful LsaClose below
    // confirms.
    EXPECT_EQ(LsaQueryInformationPolicy(policy, static_cast<POLICY_INFORMATION_CLASS>(12), &buffer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    // A closed handle has to be recognised as such, by a second close as well as by a query.
    EXPECT_EQ(LsaClose(policy), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer),
              STATUS_INVALID_HANDLE);
}

TEST_F(MachineIdentity, LsaRightsAndInjectedStatuses)
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    PVOID buffer = nullptr;
    // Opening succeeds without the view right; the refusal comes at the query, which checks the
    // rights the handle was opened with.
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, READ_CONTROL, &policy), STATUS_SUCCESS);
    EXPECT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);

    EXPECT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_VIEW_LOCAL_INFORMATION, &policy),
              STATUS_INVALID_PARAMETER);
    WCHAR remote[] = u"OTHER";
    // Both lengths are in bytes: the five characters of "OTHER" take 10, and the terminator makes
    // 12.
    LSA_UNICODE_STRING remoteName{10, 12, remote};
    EXPECT_EQ(LsaOpenPolicy(&remoteName, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy),
              STATUS_INVALID_PARAMETER);

    // Failures are injected with their NTSTATUS.
    qvsim::injectFailure("LsaOpenPolicy", static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    EXPECT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy),
              STATUS_ACCESS_DENIED);
    // The same arguments as the failed call now succeed, because an injection without a count
    // covers one call.
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy),
              STATUS_SUCCESS);
    qvsim::injectFailure("LsaQueryInformationPolicy", static_cast<std::uint32_t>(STATUS_NO_MEMORY));
    EXPECT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer),
              STATUS_NO_MEMORY);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_NO_MEMORY), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
}

TEST_F(MachineIdentity, ProcessTokenNamesTheProcessUser)
{
    // TOKEN_USER takes 16 bytes with 64-bit pointers. S-1-5-18 has one sub-authority, so its SID
    // takes 8 + 4 = 12 bytes, 28 in total; the second SID has five, so 8 + 20 = 28 bytes, 44 in
    // total.
    const struct {
        const char* user;  // null: the default
        const char* expected;
        DWORD size;  // TOKEN_USER and the SID after it
    } cases[] = {{nullptr, "S-1-5-18", 16 + 12},
                 {"S-1-5-21-7-8-9-1001", "S-1-5-21-7-8-9-1001", 16 + 8 + 4 * 5}};
    for (const auto& c : cases) {
        // The default row must come first: a user set here stays set for the following rows.
        if (c.user != nullptr) qvsim::setProcessUserSid(c.user);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD needed = 0;
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, c.size);

        // The bytes are read back as a TOKEN_USER, so the array needs that type's alignment, and
        // it leaves room after the structure for the largest SID.
        alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
        DWORD length = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
        EXPECT_EQ(length, needed);
        EXPECT_EQ(sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid), c.expected);
        EXPECT_EQ(qvsim::openKernelHandles(), 1u);
        EXPECT_TRUE(CloseHandle(token));
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        // The value was valid a moment ago; a second close must fail and not count as another
        // success.
        EXPECT_FALSE(CloseHandle(token));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_THROW(qvsim::setProcessUserSid("LocalSystem"), std::invalid_argument);
    // The rejected text changes nothing: the user is still the one from the last row of the table.
    EXPECT_EQ(qvsim::processUserSid(), "S-1-5-21-7-8-9-1001");
}

TEST_F(MachineIdentity, TokenRightsHandlesAndInjectedFailures)
{
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // As with the policy, a token opened without rights is a valid handle, and the missing right
    // shows only when it is queried.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), 0, &token));
    // 16 bytes for TOKEN_USER and 68 for the largest SID make 84, so the buffer's size cannot be
    // the reason for the refusal.
    alignas(TOKEN_USER) BYTE buffer[84] = {};
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(token));

    qvsim::injectFailure("OpenProcessToken", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // This token has the query right and the buffer is large enough, so only the injection can
    // make the call fail.
    qvsim::injectFailure("GetTokenInformation", ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Closing the pseudo handle succeeds without closing anything; the real token is still there
    // for the next line to close.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // a pseudo handle
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(MachineIdentity, SidHelpers)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    // The count after the authority says how many of the eight values that follow are used: here
    // one, giving S-1-5-18.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &system));
    EXPECT_EQ(sidText(system), "S-1-5-18");
    EXPECT_TRUE(IsWellKnownSid(system, WinLocalSystemSid));

    PSID administrators = nullptr;
    // Two values are used, 32 for the built-in domain and 544 for its Administrators group.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &administrators));
    EXPECT_EQ(sidText(administrators), "S-1-5-32-544");
    EXPECT_TRUE(EqualSid(system, system));
    EXPECT_FALSE(EqualSid(system, administrators));
    // FreeSid returns null when it succeeds.
    EXPECT_EQ(FreeSid(administrators), nullptr);

    PSID none = nullptr;
    // A SID made this way has 1 to 8 sub-authorities; 0 and 9 lie just outside that range.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none));
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));
    qvsim::injectFailure("AllocateAndInitializeSid", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 1, 18, 0, 0, 0, 0, 0, 0, 0, &none));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    // Revision 2 where 1 is required, with one sub-authority. Its 12 bytes are the right length
    // for that count, so the revision is what makes it invalid.
    BYTE invalid[12] = {2, 1};
    LPWSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidW(invalid, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    qvsim::injectFailure("ConvertSidToStringSidW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ConvertSidToStringSidW(system, &text));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    FreeSid(system);

    EXPECT_THROW(qvsim::setComputerSid("S-1-5-21-x"), std::invalid_argument);
}

TEST_F(MachineIdentity, FoldersAreOwnedByTheProcessUser)
{
    qvtest::TempDir dir;
    qvsim::setProcessUserSid("S-1-5-21-7-8-9-1001");
    // Without security attributes nothing names an owner, so the record must take the process user
    // set above.
    ASSERT_TRUE(CreateDirectoryW(toWide(dir.file("mine")).c_str(), nullptr));
    EXPECT_EQ(qvsim::createdDirectory(dir.file("mine"))->ownerSid, "S-1-5-21-7-8-9-1001");
}

TEST_F(MachineIdentity, ResetRestoresTheDefaults)
{
    // Undoes the computer name that the fixture has set, so the defaults can be read first.
    qvsim::reset();
    EXPECT_EQ(machineGuid(), qvsim::DEFAULT_MACHINE_GUID);
    EXPECT_EQ(qvsim::computerSid(), qvsim::DEFAULT_COMPUTER_SID);
    EXPECT_EQ(qvsim::processUserSid(), qvsim::LOCAL_SYSTEM_SID);
    // The default name comes from the host and has no constant to compare with, so it is kept here
    // for the check after the second reset.
    const std::string defaultComputerName = qvsim::computerName();

    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "changed");
    qvsim::setComputerName("OTHER");
    qvsim::setComputerSid("S-1-5-21-4-5-6");
    qvsim::setProcessUserSid("S-1-5-21-4-5-6-500");
    // Left open on purpose: the reset must drop open handles too, so the count falls to zero and
    // closing this one fails at the end.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(machineGuid(), "changed");

    qvsim::reset();
    EXPECT_EQ(machineGuid(), qvsim::DEFAULT_MACHINE_GUID);
    EXPECT_EQ(qvsim::computerName(), defaultComputerName);
    EXPECT_EQ(qvsim::computerSid(), qvsim::DEFAULT_COMPUTER_SID);
    EXPECT_EQ(qvsim::processUserSid(), qvsim::LOCAL_SYSTEM_SID);
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    EXPECT_FALSE(CloseHandle(token));
}

}  // namespace
