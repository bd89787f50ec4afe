// The simulated machine's name and domain membership: GetComputerNameW, the linked network
// management functions, and the Azure AD join that the real "netapi32" stand-in library reports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/netapi32.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"

namespace {

// Widens byte by byte, one char to one UTF-16 unit, so it is correct for ASCII alone; UTF-8
// sequences would not be decoded.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class SimDomainTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    // Acts as a leak check for each test: whatever the network calls allocated must have been
    // freed by now. The counts are read before the reset, and a test that keeps a buffer fails
    // here even if its own checks passed.
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u);
        EXPECT_EQ(qvsim::liveAadJoinInformation(), 0u);
        qvsim::reset();
    }
};

// ---- Computer name ------------------------------------------------------------------------------

TEST_F(SimDomainTest, TheDefaultComputerNameIsANetbiosFormOfTheHostName)
{
    // The default is not a fixed text, so the test checks its form: 1 to 15 characters, no dot and
    // no lower-case letter. It is kept to compare with the name after the reset.
    const std::string name = qvsim::computerName();
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (const char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;

    qvsim::setComputerName("OTHER");
    qvsim::reset();
    EXPECT_EQ(qvsim::computerName(), name);
}

TEST_F(SimDomainTest, GetComputerNameWFillsABufferThatFits)
{
    qvsim::setComputerName("ws-0042");
    EXPECT_EQ(qvsim::computerName(), "WS-0042");

    WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1];
    // "WS-0042" has 7 characters, so 8 is the exact fit with the terminator and 16 is the whole
    // buffer.
    for (const DWORD size : {DWORD{8}, DWORD{16}}) {
        SCOPED_TRACE(size);
        // Fills the buffer with non-zero units, so a missing terminator cannot be hidden by zeros
        // that were already there.
        std::memset(buffer, 0xFF, sizeof buffer);
        DWORD inOut = size;
        ASSERT_TRUE(GetComputerNameW(buffer, &inOut));
        // On success the size comes back without the terminator, 7 here; a refused call below
        // reports the needed size with it, 8.
        EXPECT_EQ(inOut, 7u);
        EXPECT_EQ(std::u16string(buffer), u"WS-0042");
    }

    struct Refused {
        WCHAR* buffer;
        DWORD size;
    };
    // Size 7 is one short because the terminator needs room too. A null buffer is refused even
    // with a size of 16, and it also gets the needed size, so a caller can ask first and allocate
    // afterwards.
    for (const Refused& r : {Refused{buffer, 7}, Refused{buffer, 0}, Refused{nullptr, 16}}) {
        SCOPED_TRACE(r.size);
        DWORD inOut = r.size;
        SetLastError(0);
        EXPECT_FALSE(GetComputerNameW(r.buffer, &inOut));
        EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(inOut, 8u);
    }

    EXPECT_FALSE(GetComputerNameW(buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED);
    DWORD size = 16;
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The same call succeeds now, since an injected failure applies to one call.
    EXPECT_TRUE(GetComputerNameW(buffer, &size));
}

TEST_F(SimDomainTest, AComputerNameHasOneToFifteenCharacters)
{
    EXPECT_NO_THROW(qvsim::setComputerName("ABCDEFGHIJKLMNO"));
    // The limits are tested from both sides: 15 characters pass above, while 0 and 16 throw.
    for (const char* name : {"", "ABCDEFGHIJKLMNOP"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(qvsim::setComputerName(name), std::invalid_argument);
    }
    // A rejected name must leave the earlier one in place.
    EXPECT_EQ(qvsim::computerName(), "ABCDEFGHIJKLMNO");
}

// ---- Join state ---------------------------------------------------------------------------------

TEST_F(SimDomainTest, NetGetJoinInformationReportsTheJoinState)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*setUp)();
        NETSETUP_JOIN_STATUS status;
        std::u16string buffer;
    };
    // The rows run on one machine without a reset between them, so each setter must fully replace
    // the state before it. "initial" has to stay first, as it relies on the fixture's reset.
    const std::vector<Case> cases = {
        {"initial", [] {}, NetSetupWorkgroupName, u"WORKGROUP"},
        {"workgroup", [] { qvsim::setWorkgroup("OFFICE"); }, NetSetupWorkgroupName, u"OFFICE"},
        {"domain", [] { qvsim::joinDomain("CORP", "corp.example.com"); }, NetSetupDomainName,
         u"CORP"},
        {"unjoined", [] { qvsim::setUnjoined(); }, NetSetupUnjoined, u""},
        {"unknown", [] { qvsim::setJoinStatusUnknown(); }, NetSetupUnknownStatus, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        // Null and an empty string both name the local computer.
        for (const LPCWSTR server : {static_cast<LPCWSTR>(nullptr), u""}) {
            LPWSTR name = nullptr;
            NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
            ASSERT_EQ(NetGetJoinInformation(server, &name, &status), NERR_Success);
            EXPECT_EQ(status, c.status);
            // Even a state without a name returns a real buffer holding an empty string, which the
            // caller must free as usual.
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::u16string(name), c.buffer);
            // Exactly one, because the previous round has freed its buffer.
            EXPECT_EQ(qvsim::liveNetApiBuffers(), 1u);
            EXPECT_EQ(NetApiBufferFree(name), NERR_Success);
        }
    }
}

TEST_F(SimDomainTest, AFailingNetGetJoinInformationWritesNothing)
{
    // A recognisable pointer that is compared but never dereferenced; if it is still there after
    // the call, the output was not written.
    const auto sentinel = reinterpret_cast<LPWSTR>(0x1234);
    struct Case {
        const char* name;
        LPCWSTR server;
        bool withOutputs;
        std::uint32_t injected;
        NET_API_STATUS expected;
    };
    const std::vector<Case> cases = {
        {"injected", nullptr, true, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"another computer", u"SERVER01", true, 0, ERROR_NOT_SUPPORTED},
        {"no outputs", nullptr, false, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero in the table means that nothing is injected and the arguments themselves cause the
        // error.
        if (c.injected != 0) qvsim::injectFailure("NetGetJoinInformation", c.injected);
        LPWSTR name = sentinel;
        // Serves as the marker for the status, as the sentinel does for the name. In the row
        // without outputs both variables stay untouched because their addresses are not passed.
        NETSETUP_JOIN_STATUS status = NetSetupUnjoined;
        EXPECT_EQ(NetGetJoinInformation(c.server, c.withOutputs ? &name : nullptr,
                                        c.withOutputs ? &status : nullptr),
                  c.expected);
        EXPECT_EQ(name, sentinel);
        EXPECT_EQ(status, NetSetupUnjoined);
    }
}

TEST_F(SimDomainTest, NetApiBufferFreeReleasesOnlyItsOwnBuffers)
{
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
    // An address that the library did not hand out must be recognised and refused, not released.
    int notABuffer = 0;
    EXPECT_EQ(NetApiBufferFree(&notABuffer), ERROR_INVALID_PARAMETER);

    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status{};
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
    qvsim::reset();  // the buffer stays its holder's
    // Buffers belong to the caller, not to the machine's state, so the reset neither frees nor
    // forgets them. The pointer can still be freed once, and a second attempt is refused.
    EXPECT_EQ(qvsim::liveNetApiBuffers(), 1u);
    EXPECT_EQ(NetApiBufferFree(name), NERR_Success);
    EXPECT_EQ(NetApiBufferFree(name), ERROR_INVALID_PARAMETER);
}

// ---- Domain controller locator ------------------------------------------------------------------

TEST_F(SimDomainTest, DsGetDcNameAFindsTheComputersOwnDomainByEitherName)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    struct Case {
        const char* domain;
        ULONG flags;
        const char* domainName;
        const char* controllerName;
    };
    // These two flags accompany some rows and do not change the expected answers.
    constexpr ULONG kUsual = DS_DIRECTORY_SERVICE_REQUIRED | DS_BACKGROUND_ONLY;
    // Names match without regard to case, and null stands for the computer's own domain. A return
    // flag picks the form of the answer whichever form was asked for: "Corp.Example.COM" with the
    // flat flag gives "CORP" and "\\DC1". With no flag, the DNS name is answered in DNS form.
    const std::vector<Case> cases = {
        {"CORP", DS_RETURN_DNS_NAME | kUsual, "corp.example.com", "\\\\dc1.corp.example.com"},
        {"corp", DS_RETURN_DNS_NAME, "corp.example.com", "\\\\dc1.corp.example.com"},
        {"Corp.Example.COM", DS_RETURN_FLAT_NAME | kUsual, "CORP", "\\\\DC1"},
        {"corp.example.com", 0, "corp.example.com", "\\\\dc1.corp.example.com"},
        {nullptr, DS_RETURN_FLAT_NAME, "CORP", "\\\\DC1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain != nullptr ? c.domain : "(own domain)");
        PDOMAIN_CONTROLLER_INFOA info = nullptr;
        ASSERT_EQ(DsGetDcNameA(nullptr, c.domain, nullptr, nullptr, c.flags, &info), ERROR_SUCCESS);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->DomainName, c.domainName);
        EXPECT_STREQ(info->DomainControllerName, c.controllerName);
        // The forest name stays in DNS form even where the flat flag turns the domain and
        // controller names into short ones.
        EXPECT_STREQ(info->DnsForestName, "corp.example.com");
        EXPECT_STREQ(info->DomainControllerAddress, "\\\\192.0.2.10");
        EXPECT_EQ(info->DomainControllerAddressType, DS_INET_ADDRESS);
        // Tests the single bit, so other flags may be set beside it.
        EXPECT_NE(info->Flags & DS_DS_FLAG, 0u);
        EXPECT_STREQ(info->DcSiteName, "Default-First-Site-Name");
        EXPECT_STREQ(info->ClientSiteName, "Default-First-Site-Name");
        // The structure and its strings count as one buffer, so a single free releases them all.
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 1u);
        EXPECT_EQ(NetApiBufferFree(info), NERR_Success);
    }
}

TEST_F(SimDomainTest, DsGetDcNameARefusesWhatItDoesNotKnow)
{
    const auto sentinel = reinterpret_cast<PDOMAIN_CONTROLLER_INFOA>(0x1234);
    struct Case {
        const char* name;
        bool joined;
        const char* computer;
        const char* domain;
        ULONG flags;
        DWORD expected;
    };
    // Near misses matter here: "COR" must not match "CORP", and an empty name is refused although
    // null would mean the own domain. Asking for both name forms at once is a flag error even with
    // a valid domain.
    const std::vector<Case> cases = {
        {"workgroup computer", false, nullptr, "WORKGROUP", 0, ERROR_NO_SUCH_DOMAIN},
        {"workgroup, own domain", false, nullptr, nullptr, 0, ERROR_NO_SUCH_DOMAIN},
        {"another domain", true, nullptr, "OTHER", DS_RETURN_DNS_NAME, ERROR_NO_SUCH_DOMAIN},
        {"a prefix of the name", true, nullptr, "COR", 0, ERROR_NO_SUCH_DOMAIN},
        {"empty name", true, nullptr, "", DS_RETURN_DNS_NAME, ERROR_NO_SUCH_DOMAIN},
        {"both forms", true, nullptr, "CORP", DS_RETURN_DNS_NAME | DS_RETURN_FLAT_NAME,
         ERROR_INVALID_FLAGS},
        {"another computer", true, "SERVER01", "CORP", 0, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the join state for each row, since it would otherwise carry over from the row
        // before.
        if (c.joined)
            qvsim::joinDomain("CORP", "corp.example.com");
        else
            qvsim::setWorkgroup("WORKGROUP");
        PDOMAIN_CONTROLLER_INFOA info = sentinel;
        EXPECT_EQ(DsGetDcNameA(c.computer, c.domain, nullptr, nullptr, c.flags, &info), c.expected);
        EXPECT_EQ(info, sentinel);
    }
    // The computer is still joined to CORP from the last row, so the null output is the one thing
    // wrong with this call.
    EXPECT_EQ(DsGetDcNameA(nullptr, "CORP", nullptr, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);

    // The injected code comes back unchanged as the return value, and the output is left alone.
    qvsim::injectFailure("DsGetDcNameA", 1311);
    PDOMAIN_CONTROLLER_INFOA info = sentinel;
    EXPECT_EQ(DsGetDcNameA(nullptr, "CORP", nullptr, nullptr, 0, &info), 1311u);
    EXPECT_EQ(info, sentinel);
}

// ---- Azure AD join, through the stand-in library ------------------------------------------------

class SimAzureJoinTest : public SimDomainTest {
protected:
    void SetUp() override
    {
        SimDomainTest::SetUp();
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so the tests
        // reach the loaded instance and never load another. The call still adds a reference, which
        // TearDown gives back.
        library_ = dlopen("libnetapi32.so", RTLD_NOW | RTLD_NOLOAD);
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks the handle for null.
        ASSERT_NE(library_, nullptr) << "the machine has no netapi32";
        get_ = reinterpret_cast<NetGetAadJoinInformationFunction>(
            dlsym(library_, "NetGetAadJoinInformation"));
        free_ = reinterpret_cast<NetFreeAadJoinInformationFunction>(
            dlsym(library_, "NetFreeAadJoinInformation"));
        ASSERT_NE(get_, nullptr);
        ASSERT_NE(free_, nullptr);
    }
    void TearDown() override
    {
        // The base class comes last, in reverse order of SetUp, and does the leak check and the
        // reset.
        if (library_ != nullptr) dlclose(library_);
        SimDomainTest::TearDown();
    }

    void* library_ = nullptr;
    NetGetAadJoinInformationFunction get_ = nullptr;
    NetFreeAadJoinInformationFunction free_ = nullptr;
};

TEST_F(SimAzureJoinTest, AJoinedComputerGetsItsJoinInformation)
{
    // Only the tenant fields are set. The device ID and e-mail keep the defaults of the structure,
    // and the checks below compare against this same object.
    qvsim::AzureAdJoin join;
    join.tenantId = "0f6c2a9e-1b47-4d3a-8c55-e2b9d0a71f46";
    join.tenantDisplayName = "Fabrikam Test";
    qvsim::joinAzureAD(join);

    // Null and empty ask for whatever join exists. The third value is the joined tenant's ID in
    // upper case, which must match regardless of case.
    for (const LPCWSTR tenant :
         {static_cast<LPCWSTR>(nullptr), u"", u"0F6C2A9E-1B47-4D3A-8C55-E2B9D0A71F46"}) {
        PDSREG_JOIN_INFO info = nullptr;
        ASSERT_EQ(get_(tenant, &info), S_OK);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->joinType, DSREG_DEVICE_JOIN);
        // The ID comes back as it was stored, in lower case, not as the caller spelled it.
        EXPECT_EQ(std::u16string(info->pszTenantId), wide(join.tenantId));
        EXPECT_EQ(std::u16string(info->pszTenantDisplayName), u"Fabrikam Test");
        EXPECT_EQ(std::u16string(info->pszDeviceId), wide(join.deviceId));
        EXPECT_EQ(std::u16string(info->pszJoinUserEmail), wide(join.joinUserEmail));
        EXPECT_EQ(info->pJoinCertificate, nullptr);
        EXPECT_EQ(qvsim::liveAadJoinInformation(), 1u);
        // Join information has its own release function and its own live count, separate from the
        // network buffers.
        free_(info);
        EXPECT_EQ(qvsim::liveAadJoinInformation(), 0u);
    }

    // Another tenant is not joined.
    PDSREG_JOIN_INFO info = nullptr;
    // Not being joined to the tenant is no error: the call succeeds with a null result, so callers
    // must check the pointer as well as the return code.
    EXPECT_EQ(get_(u"9d1e0b57-3a6c-4f28-b0e4-7c5a2d8f1e93", &info), S_OK);
    EXPECT_EQ(info, nullptr);
}

TEST_F(SimAzureJoinTest, AComputerThatLeftOrWasNeverJoinedGetsNone)
{
    // The never-joined round must come first, because the second one joins and leaves.
    for (const bool joinedBefore : {false, true}) {
        if (joinedBefore) {
            qvsim::joinAzureAD();
            qvsim::leaveAzureAD();
        }
        auto* const sentinel = reinterpret_cast<PDSREG_JOIN_INFO>(0x1234);
        // Starting from a non-null marker proves that the call really writes null, where an
        // injected failure leaves the output as it was.
        PDSREG_JOIN_INFO info = sentinel;
        EXPECT_EQ(get_(nullptr, &info), S_OK);
        EXPECT_EQ(info, nullptr);
    }
    EXPECT_EQ(get_(nullptr, nullptr), E_INVALIDARG);
    // Freeing null is allowed and does nothing that the leak check would notice.
    free_(nullptr);
}

TEST_F(SimAzureJoinTest, AnInjectedFailureWritesNothing)
{
    qvsim::joinAzureAD();
    // Failure codes are injected as unsigned 32-bit values, while an HRESULT error is negative,
    // hence the cast; the function returns it as the same HRESULT.
    qvsim::injectFailure("NetGetAadJoinInformation", static_cast<std::uint32_t>(E_ACCESSDENIED));
    auto* const sentinel = reinterpret_cast<PDSREG_JOIN_INFO>(0x1234);
    PDSREG_JOIN_INFO info = sentinel;
    EXPECT_EQ(get_(nullptr, &info), E_ACCESSDENIED);
    EXPECT_EQ(info, sentinel);
}

TEST_F(SimAzureJoinTest, AResetLeavesAzureAD)
{
    qvsim::joinAzureAD();
    // The function pointers were fetched before this reset and must keep working after it, now
    // reporting no join.
    qvsim::reset();
    PDSREG_JOIN_INFO info = nullptr;
    EXPECT_EQ(get_(nullptr, &info), S_OK);
    EXPECT_EQ(info, nullptr);
}

}  // namespace
