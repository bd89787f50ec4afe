// The simulated machine's accounts and names: account lookups by name and SID, SID text
// conversions, the domain controller locator with trusted domains, the name translations of the
// security library and the directory service, local group memberships, their system texts, and
// the record and hold of these calls.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/netapi32.h"
#include "platform/ntdsapi.h"
#include "platform/secext.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/text.h"
#include "tests/support/corp_machine.h"
#include "tests/support/sid_text.h"

namespace {

using qvplatform::toUtf8;
using qvplatform::toWide;
namespace corp = qvtest::corp;

// Each test starts from a freshly reset machine filled by corp::setUp and ends with a check that
// it gave back what it was allocated. A test that adds a handle or a buffer must therefore free it
// before it returns, or TearDown reports it.
class Names : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes first, since a reset after corp::setUp would throw away the accounts and
        // domains just created.
        qvsim::reset();
        demoSid_ = corp::setUp();
    }
    void TearDown() override
    {
        // The four counts are read before the reset, so that they speak of what the test body left
        // behind: network buffers, directory bindings, name results and LocalAlloc blocks.
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u);
        EXPECT_EQ(qvsim::liveDsBindings(), 0u);
        EXPECT_EQ(qvsim::liveDsNameResults(), 0u);
        EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), 0u);
        qvsim::reset();
    }
    // This SID is known only at run time, from corp::setUp, while the domain accounts have
    // constants such as corp::kJdoeSid.
    std::string demoSid_;
};

// ---- LookupAccountNameW -------------------------------------------------------------------------

struct Found {
    // Zero stands for success. With another value the remaining fields keep their defaults and say
    // nothing about the account.
    DWORD error = 0;
    std::string sid;
    std::string domain;
    SID_NAME_USE use = SidTypeInvalid;
};

// Sets the error alone, so sid and domain stay empty and use stays SidTypeInvalid.
Found failure(DWORD error)
{
    Found found;
    found.error = error;
    return found;
}

// The two-call protocol: sizes first, then the lookup.
Found lookUpName(const std::string& name)
{
    // The wide copy is a named local because both calls below read it through c_str().
    const std::u16string wide = toWide(name);
    DWORD sidSize = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use = SidTypeInvalid;
    // Null buffers with sizes of zero must be refused. If this call succeeds the protocol is
    // broken, and ERROR_INTERNAL_ERROR marks that case apart from a real lookup error.
    if (LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainLength,
                           &use))
        return failure(ERROR_INTERNAL_ERROR);
    // A name nobody knows ends here with its own error, after a single call. Only
    // ERROR_INSUFFICIENT_BUFFER means that both sizes were filled in.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failure(GetLastError());
    std::vector<BYTE> sid(sidSize);
    std::u16string domain(domainLength, u'\0');
    if (!LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(),
                            &domainLength, &use))
        return failure(GetLastError());
    // The size call counts the terminating null and the successful call does not. For CORP,
    // domainLength is first 5 and then 4, so this cuts the null off and leaves the bare name for
    // comparison.
    domain.resize(domainLength);
    return {0, qvtest::sidText(sid.data()), toUtf8(domain), use};
}

// Covers the spellings one account can have: bare, with the flat or the DNS domain in front, as a
// principal name, and in other letter case. Whatever the spelling, the domain comes back in its
// flat form.
TEST_F(Names, LookupAccountNameKnowsLocalDomainAndAzureAccounts)
{
    struct Case {
        std::string name;
        std::string sid;
        std::string domain;
        SID_NAME_USE use;
    };
    // The computer's own name is the one case that is not a user: it gives the computer's SID with
    // SidTypeDomain. The bare jdoe names no domain and is still found in CORP.
    const Case cases[] = {
        {"qv-wks01", qvsim::computerSid(), "QV-WKS01", SidTypeDomain},
        {"demo", demoSid_, "QV-WKS01", SidTypeUser},
        {"QV-WKS01\\demo", demoSid_, "QV-WKS01", SidTypeUser},
        {".\\DEMO", demoSid_, "QV-WKS01", SidTypeUser},
        {"CORP\\jdoe", corp::kJdoeSid, "CORP", SidTypeUser},
        {"corp.example.com\\JDoe", corp::kJdoeSid, "CORP", SidTypeUser},
        {"jdoe@corp.example.com", corp::kJdoeSid, "CORP", SidTypeUser},
        {"jdoe", corp::kJdoeSid, "CORP", SidTypeUser},
        {"asmith@CORP.example.com", corp::kAsmithSid, "CORP", SidTypeUser},
        {"EMEA\\lena", corp::kLenaSid, "EMEA", SidTypeUser},
        {"AzureAD\\bob@contoso.com", corp::kBobSid, "AzureAD", SidTypeUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Found found = lookUpName(c.name);
        EXPECT_EQ(found.error, 0u);
        EXPECT_EQ(found.sid, c.sid);
        EXPECT_EQ(found.domain, c.domain);
        EXPECT_EQ(found.use, c.use);
    }
    // lookUpName makes two calls for a name that is found, so the 11 cases leave 22 records. The
    // first shows the name as it was passed, in lower case, and not the QV-WKS01 that came back.
    std::vector<std::string> asked;
    for (const auto& call : qvsim::nameCalls("LookupAccountNameW")) asked.push_back(call.names[0]);
    EXPECT_EQ(asked.size(), 2 * std::size(cases));
    EXPECT_EQ(asked.front(), "qv-wks01");
    EXPECT_EQ(qvsim::callCount("LookupAccountNameW"), 2 * std::size(cases));
}

TEST_F(Names, LookupAccountNameRefusesWhatNobodyKnows)
{
    for (const char* name : {"ghost", "CORP\\ghost", "OTHER\\jdoe", "jdoe@other.example.com",
                             "AzureAD\\jdoe@corp.example.com", "azuread\\bob@contoso.com"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookUpName(name).error, ERROR_NONE_MAPPED);
    }
    // An unreachable domain answers with the error set for it, not with ERROR_NONE_MAPPED, and
    // local accounts are still found.
    qvsim::setDomainUnreachable(corp::kDns, ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(lookUpName("CORP\\jdoe").error, ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(lookUpName("demo").error, 0u);
    // Error 0 makes the domain reachable again. It was marked by its DNS name and is cleared by
    // its flat name, so both must lead to the same domain.
    qvsim::setDomainUnreachable("CORP", 0);
    EXPECT_EQ(lookUpName("CORP\\jdoe").error, 0u);
}

// ---- LookupAccountSidA and the SID texts --------------------------------------------------------

Found lookUpSid(const std::string& sidText, std::string* name)
{
    // The converted SID is a LocalAlloc block owned by this function. After the conversion all
    // paths run to the one LocalFree at the end, and a new early return in between would leak it.
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(sidText.c_str(), &sid)) return failure(GetLastError());
    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use = SidTypeInvalid;
    Found found;
    // The size call has to fail with ERROR_INSUFFICIENT_BUFFER. An unknown SID leaves here with
    // ERROR_NONE_MAPPED, and the caller's name is not touched.
    if (LookupAccountSidA(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        found.error = GetLastError();
    } else {
        std::string account(nameLength, '\0');
        std::string domain(domainLength, '\0');
        // One character short for the name: the sizes come back again.
        DWORD shortName = nameLength - 1;
        // For jdoe nameLength is 5 with the null, so 4 is offered and 5 must come back. The short
        // size has its own variable, which keeps nameLength valid for the real call below.
        EXPECT_FALSE(LookupAccountSidA(nullptr, sid, account.data(), &shortName, domain.data(),
                                       &domainLength, &use));
        EXPECT_EQ(shortName, nameLength);
        if (!LookupAccountSidA(nullptr, sid, account.data(), &nameLength, domain.data(),
                               &domainLength, &use)) {
            found.error = GetLastError();
        } else {
            // On success both lengths exclude the null, so the resize leaves jdoe with 4
            // characters.
            account.resize(nameLength);
            domain.resize(domainLength);
            *name = account;
            // The sid field repeats the text passed in. What the lookup itself found is in domain,
            // use and the name handed out through the pointer.
            found = {0, sidText, domain, use};
        }
    }
    LocalFree(sid);
    return found;
}

TEST_F(Names, LookupAccountSidGivesNameAndDomain)
{
    struct Case {
        std::string sid;
        std::string name;
        std::string domain;
    };
    const Case cases[] = {
        {demoSid_, "demo", "QV-WKS01"},
        {corp::kJdoeSid, "jdoe", "CORP"},
        {corp::kLenaSid, "lena", "EMEA"},
        {corp::kBobSid, "bob", "AzureAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        std::string name;
        const Found found = lookUpSid(c.sid, &name);
        EXPECT_EQ(found.error, 0u);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(found.domain, c.domain);
        EXPECT_EQ(found.use, SidTypeUser);
    }
    std::string name;
    EXPECT_EQ(lookUpSid("S-1-5-21-1-2-3-4242", &name).error, ERROR_NONE_MAPPED);
    // The call receives a binary SID, yet the record keeps it as text, which lets a test compare
    // it directly.
    EXPECT_EQ(qvsim::nameCalls("LookupAccountSidA").back().names[0], "S-1-5-21-1-2-3-4242");
}

TEST_F(Names, SidTextsConvertBothWaysAndAMalformedOneIsRefused)
{
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(corp::kJdoeSid, &sid));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
    EXPECT_STREQ(text, corp::kJdoeSid);
    // The SID and its text are two separate blocks, and each needs its own LocalFree.
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), 2u);
    LocalFree(text);
    LocalFree(sid);

    // A refused text must leave the pointer null. There is then nothing to free, and the block
    // count checked in TearDown stays at zero.
    for (const char* malformed : {"S-1-x", "", "S-1", "X-1-5-18"}) {
        SCOPED_TRACE(malformed);
        PSID none = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidA(malformed, &none));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
        EXPECT_EQ(none, nullptr);
    }
}

// ---- DsGetDcNameA -------------------------------------------------------------------------------

std::pair<DWORD, std::string> controllerDomain(const char* domain, ULONG flags)
{
    PDOMAIN_CONTROLLER_INFOA info = nullptr;
    const DWORD result = DsGetDcNameA(nullptr, domain, nullptr, nullptr, flags, &info);
    // The name is copied out before the buffer that holds it is freed. After a failure info is
    // still null and the name is empty, which is what the Answer pairs with an error expect.
    std::string name = info != nullptr ? info->DomainName : "";
    NetApiBufferFree(info);
    return {result, name};
}

TEST_F(Names, TheLocatorKnowsTrustedDomainsAndAnswersAnUnreachableOnesError)
{
    using Answer = std::pair<DWORD, std::string>;
    // The domain may be asked for by flat or DNS name in either letter case. The flag alone
    // decides which of the two forms comes back: emea gives the DNS name, and the DNS name gives
    // the flat one.
    EXPECT_EQ(controllerDomain("emea", DS_RETURN_DNS_NAME), (Answer{0, corp::kTrustedDns}));
    EXPECT_EQ(controllerDomain("EMEA.corp.example.com", DS_RETURN_FLAT_NAME),
              (Answer{0, corp::kTrustedFlat}));
    EXPECT_EQ(controllerDomain("CORP", DS_RETURN_DNS_NAME), (Answer{0, corp::kDns}));
    EXPECT_EQ(controllerDomain("other", DS_RETURN_DNS_NAME), (Answer{ERROR_NO_SUCH_DOMAIN, ""}));

    // The mark is set by DNS name and met by flat name. It belongs to the trusted domain alone, so
    // CORP still answers afterwards.
    qvsim::setDomainUnreachable("emea.corp.example.com", RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(controllerDomain("EMEA", DS_RETURN_DNS_NAME),
              (Answer{RPC_S_SERVER_UNAVAILABLE, ""}));
    EXPECT_EQ(controllerDomain("CORP", DS_RETURN_DNS_NAME), (Answer{0, corp::kDns}));

    const auto calls = qvsim::nameCalls("DsGetDcNameA");
    // Four calls before the mark and two after it make six, failed ones included. The list is
    // taken before the workgroup call below, which would be a seventh.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].names[0], "EMEA.corp.example.com");
    EXPECT_EQ(calls[1].flags, DS_RETURN_FLAT_NAME);

    // A workgroup computer trusts nothing.
    qvsim::setWorkgroup("WORKGROUP");
    EXPECT_EQ(controllerDomain("CORP", DS_RETURN_DNS_NAME), (Answer{ERROR_NO_SUCH_DOMAIN, ""}));
}

// ---- TranslateNameW / TranslateNameA ------------------------------------------------------------

struct Translation {
    // Kept next to error so that a test can tell a failed translation from one that succeeded with
    // an unexpected name.
    BOOLEAN ok = FALSE;
    DWORD error = 0;
    std::string name;
};

Translation translateW(const std::string& name, EXTENDED_NAME_FORMAT from, EXTENDED_NAME_FORMAT to)
{
    const std::u16string wide = toWide(name);
    ULONG size = 0;
    // Success without a buffer would be wrong. The name "?" matches no expected result, so a test
    // that compares names fails on it.
    if (TranslateNameW(wide.c_str(), from, to, nullptr, &size)) return {TRUE, 0, "?"};
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {FALSE, GetLastError(), ""};
    std::u16string out(size, u'\0');
    if (!TranslateNameW(wide.c_str(), from, to, out.data(), &size))
        return {FALSE, GetLastError(), ""};
    // Here the size still counts the null after success, unlike the lengths of LookupAccountNameW.
    // CORP\jdoe gives 10, the last character must be the null, and 9 are kept.
    EXPECT_EQ(out[size - 1], u'\0');
    out.resize(size - 1);
    return {TRUE, 0, toUtf8(out)};
}

TEST_F(Names, TranslateNameGoesBetweenSamUpnAndDn)
{
    struct Case {
        std::string name;
        EXTENDED_NAME_FORMAT from;
        EXTENDED_NAME_FORMAT to;
        std::string expected;
    };
    const Case cases[] = {
        {"CORP\\jdoe", NameSamCompatible, NameUserPrincipal, corp::kJdoeUpn},
        {"corp\\ASMITH", NameSamCompatible, NameUserPrincipal, "asmith@corp.example.com"},
        {"EMEA\\lena", NameSamCompatible, NameUserPrincipal, corp::kLenaUpn},
        {"CORP\\jdoe", NameSamCompatible, NameFullyQualifiedDN, corp::kJdoeDn},
        {"JDOE@corp.example.com", NameUserPrincipal, NameSamCompatible, "CORP\\jdoe"},
        {"asmith@corp.example.com", NameUserPrincipal, NameSamCompatible, "CORP\\asmith"},
        {"jdoe@corp.example.com", NameUserPrincipal, NameFullyQualifiedDN, corp::kJdoeDn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " to " + std::to_string(c.to));
        const Translation t = translateW(c.name, c.from, c.to);
        EXPECT_TRUE(t.ok) << t.error;
        EXPECT_EQ(t.name, c.expected);
    }

    // The narrow form is called once with a buffer that is large enough. The size is then replaced
    // by the length used, null included, and no longer reads 64.
    ULONG size = 64;
    char dn[64] = {};
    ASSERT_TRUE(TranslateNameA(corp::kJdoeUpn, NameUserPrincipal, NameFullyQualifiedDN, dn, &size));
    EXPECT_STREQ(dn, corp::kJdoeDn);
    EXPECT_EQ(size, std::string(corp::kJdoeDn).size() + 1);
    // In the record, offered is the format the name was given in and desired the one asked for.
    EXPECT_EQ(qvsim::nameCalls("TranslateNameA").at(0).offered, NameUserPrincipal);
    EXPECT_EQ(qvsim::nameCalls("TranslateNameA").at(0).desired, NameFullyQualifiedDN);
}

TEST_F(Names, TranslateNameFailuresAndTheSizeTheyLeave)
{
    // A short buffer gives the size needed.
    ULONG size = 5;
    // Five characters cannot hold the principal name. This path passes a real buffer, while
    // translateW reaches the same error with a null one.
    WCHAR small[5] = {};
    EXPECT_FALSE(TranslateNameW(u"CORP\\jdoe", NameSamCompatible, NameUserPrincipal, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, std::string(corp::kJdoeUpn).size() + 1);

    // Unknown names, local and Azure AD accounts are no directory's: the size stays.
    for (const char* name : {"CORP\\ghost", "QV-WKS01\\demo", "OTHER\\jdoe"}) {
        SCOPED_TRACE(name);
        // Set again for each name, so that a 7 afterwards proves the failed call did not write to
        // it.
        size = 7;
        EXPECT_FALSE(TranslateNameW(toWide(name).c_str(), NameSamCompatible, NameUserPrincipal,
                                    nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
        EXPECT_EQ(size, 7u);
    }
    EXPECT_EQ(translateW(corp::kBobUpn, NameUserPrincipal, NameSamCompatible).error,
              ERROR_NONE_MAPPED);

    // Without a second argument the domain answers ERROR_NO_SUCH_DOMAIN. The trusted EMEA goes on
    // translating while the computer's own domain is away.
    qvsim::setDomainUnreachable("CORP");
    EXPECT_EQ(translateW("CORP\\jdoe", NameSamCompatible, NameUserPrincipal).error,
              ERROR_NO_SUCH_DOMAIN);
    EXPECT_TRUE(translateW("EMEA\\lena", NameSamCompatible, NameUserPrincipal).ok);

    // An injected failure after the size call.
    qvsim::setDomainUnreachable("CORP", 0);
    // The size call of translateW succeeds and its second call gets this error, which tests the
    // failure path that the cases above do not reach.
    qvsim::injectFailure("TranslateNameW", ERROR_NO_SUCH_DOMAIN, 1, 1);
    EXPECT_EQ(translateW("CORP\\jdoe", NameSamCompatible, NameUserPrincipal).error,
              ERROR_NO_SUCH_DOMAIN);
    // Each failure ends its translation at the size call, except the injected one.
    EXPECT_EQ(qvsim::callCount("TranslateNameW"), 1u + 3u + 1u + 1u + 2u + 2u);
}

// ---- DsBindW / DsCrackNamesA --------------------------------------------------------------------

TEST_F(Names, DsCrackNamesGivesAnItemPerName)
{
    // With no controller and no domain given, the bind goes to the domain the computer has joined.
    HANDLE binding = nullptr;
    ASSERT_EQ(DsBindW(nullptr, nullptr, &binding), ERROR_SUCCESS);
    EXPECT_EQ(qvsim::liveDsBindings(), 1u);

    // The unknown name stands between two known ones, to show that it neither stops the call nor
    // shifts the items after it.
    const LPCSTR names[] = {"CORP\\jdoe", "CORP\\ghost", "EMEA\\lena"};
    PDS_NAME_RESULTA result = nullptr;
    // The call succeeds as a whole although one name is not found. A caller has to read the status
    // of each item before it uses pName, which is null for CORP\ghost.
    ASSERT_EQ(DsCrackNamesA(binding, DS_NAME_FLAG_TRUST_REFERRAL, DS_NT4_ACCOUNT_NAME,
                            DS_USER_PRINCIPAL_NAME, 3, names, &result),
              ERROR_SUCCESS);
    ASSERT_EQ(result->cItems, 3u);
    EXPECT_EQ(result->rItems[0].status, DWORD{DS_NAME_NO_ERROR});
    EXPECT_STREQ(result->rItems[0].pName, corp::kJdoeUpn);
    EXPECT_STREQ(result->rItems[0].pDomain, corp::kDns);
    EXPECT_EQ(result->rItems[1].status, DWORD{DS_NAME_ERROR_NOT_FOUND});
    EXPECT_EQ(result->rItems[1].pName, nullptr);
    EXPECT_STREQ(result->rItems[2].pName, corp::kLenaUpn);
    EXPECT_EQ(qvsim::liveDsNameResults(), 1u);
    DsFreeNameResultA(result);

    // One call leaves one record that holds all three names, unlike the lookups above, which
    // record one name per call.
    const qvsim::NameCall call = qvsim::nameCalls("DsCrackNamesA").at(0);
    EXPECT_EQ(call.names, (std::vector<std::string>{"CORP\\jdoe", "CORP\\ghost", "EMEA\\lena"}));
    EXPECT_EQ(call.flags, DWORD{DS_NAME_FLAG_TRUST_REFERRAL});
    EXPECT_EQ(call.offered, DWORD{DS_NT4_ACCOUNT_NAME});
    EXPECT_EQ(call.desired, DWORD{DS_USER_PRINCIPAL_NAME});

    EXPECT_EQ(DsUnBindW(&binding), ERROR_SUCCESS);
    // After the unbind, the value left in binding is no longer accepted, even with names that were
    // cracked before.
    EXPECT_EQ(DsCrackNamesA(binding, DS_NAME_NO_FLAGS, DS_NT4_ACCOUNT_NAME,
                            DS_USER_PRINCIPAL_NAME, 1, names, &result),
              ERROR_INVALID_HANDLE);
}

TEST_F(Names, DsBindNeedsAReachableDomainOfTheComputer)
{
    HANDLE binding = nullptr;
    qvsim::setDomainUnreachable("corp.example.com", RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(DsBindW(nullptr, nullptr, &binding), RPC_S_SERVER_UNAVAILABLE);
    // The domain is still marked unreachable at this point, but a workgroup computer has no domain
    // to bind to, so the answer changes to ERROR_NO_SUCH_DOMAIN.
    qvsim::setWorkgroup("WORKGROUP");
    EXPECT_EQ(DsBindW(nullptr, nullptr, &binding), ERROR_NO_SUCH_DOMAIN);
    // The computer joins again so that the injected error is tried on a domain member.
    qvsim::joinDomain(corp::kFlat, corp::kDns);
    qvsim::injectFailure("DsBindW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(DsBindW(nullptr, nullptr, &binding), ERROR_ACCESS_DENIED);
    // Three failed binds leave the handle null, so there is nothing to unbind. They still count as
    // calls, the injected failure among them.
    EXPECT_EQ(binding, nullptr);
    EXPECT_EQ(qvsim::callCount("DsBindW"), 3u);
}

// ---- NetUserGetLocalGroups ----------------------------------------------------------------------

struct Groups {
    NET_API_STATUS status = 0;
    std::vector<std::string> names;
};

Groups localGroups(const std::string& account)
{
    // Buffer and counts start at null and zero, so after a failed call the loop below runs over
    // nothing.
    LPBYTE buffer = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    Groups groups;
    groups.status = NetUserGetLocalGroups(nullptr, toWide(account).c_str(), 0, 0, &buffer,
                                          MAX_PREFERRED_LENGTH, &read, &total);
    // MAX_PREFERRED_LENGTH asks for all entries at once, so none may be left for a further call.
    EXPECT_EQ(read, total);
    const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
    // The entries point to strings inside the buffer, so the names are converted to owned strings
    // before it is freed.
    for (DWORD i = 0; i < read; ++i) groups.names.push_back(toUtf8(entries[i].lgrui0_name));
    if (buffer != nullptr) {
        EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    }
    return groups;
}

TEST_F(Names, LocalGroupsPerAccountName)
{
    using Names_ = std::vector<std::string>;
    EXPECT_EQ(localGroups("DEMO").names, (Names_{"Administrators", "Users"}));
    EXPECT_EQ(localGroups("corp\\jdoe").names, (Names_{"Remote Desktop Users"}));
    // An empty list with NERR_Success is a different answer from NERR_UserNotFound, which the
    // unknown ghost gets below.
    const Groups none = localGroups("CORP\\asmith");  // known, in no local group
    EXPECT_EQ(none.status, NERR_Success);
    EXPECT_TRUE(none.names.empty());
    EXPECT_EQ(localGroups("ghost").status, NERR_UserNotFound);

    qvsim::injectFailure("NetUserGetLocalGroups", RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(localGroups("CORP\\jdoe").status, RPC_S_SERVER_UNAVAILABLE);
    // localGroups makes one call each time, so index 1 is the second account above, recorded in
    // the lower case it was passed in.
    EXPECT_EQ(qvsim::nameCalls("NetUserGetLocalGroups").at(1).names[0], "corp\\jdoe");
}

// ---- System texts -------------------------------------------------------------------------------

TEST_F(Names, SystemTextsOfTheDomainErrorsKeepTheirLineEnds)
{
    const std::pair<DWORD, std::string> texts[] = {
        {1355, "The specified domain either does not exist or could not be contacted.\r\n"},
        {1722, "The RPC server is unavailable.\r\n"},
    };
    for (const auto& [code, expected] : texts) {
        char buffer[1024] = {};
        const DWORD length = FormatMessageA(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x0400,
            buffer, sizeof buffer, nullptr);
        // The string is built from the returned length and not up to the null. A length that
        // counted the null, or a text without its line end, would fail here.
        EXPECT_EQ(std::string(buffer, length), expected);
    }
}

// ---- Record and hold ----------------------------------------------------------------------------

TEST_F(Names, AHeldCallWaitsUntilReleasedAndAResetLetsItGo)
{
    // The hold is set before the thread starts, since otherwise its first call could slip through.
    // The future's destructor waits for its thread, so a held call must be let go before the
    // future leaves scope.
    qvsim::holdCalls("TranslateNameW");
    auto held = std::async(std::launch::async, [] {
        return translateW("CORP\\jdoe", NameSamCompatible, NameUserPrincipal).name;
    });
    ASSERT_TRUE(qvsim::waitUntilHeld("TranslateNameW"));
    // A call is counted when it arrives and is ended only when it returns, so a held one shows as
    // 1 and 0.
    EXPECT_EQ(qvsim::callCount("TranslateNameW"), 1u);
    EXPECT_EQ(qvsim::endedCalls("TranslateNameW"), 0u);
    // Other functions are not held.
    EXPECT_EQ(localGroups("demo").status, NERR_Success);
    // A wait of zero only asks for the state. With std::launch::async, timeout means the thread is
    // still running.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    qvsim::releaseCalls("TranslateNameW");
    // get() waits until translateW has made both its calls, so the count of 2 ended calls below
    // cannot come too early.
    EXPECT_EQ(held.get(), corp::kJdoeUpn);
    EXPECT_EQ(qvsim::endedCalls("TranslateNameW"), 2u);

    qvsim::holdCalls("LookupAccountNameW");
    auto second = std::async(std::launch::async, [] { return lookUpName("QV-WKS01").error; });
    ASSERT_TRUE(qvsim::waitUntilHeld("LookupAccountNameW"));
    qvsim::reset();
    // The point is that get() returns at all. What the lookup finds on a machine just reset is
    // left open, except that its size call must not have succeeded.
    EXPECT_NE(second.get(), ERROR_INTERNAL_ERROR);
    // TranslateNameW is asked about, because the released lookUpName can still make a
    // LookupAccountNameW call after the reset.
    EXPECT_EQ(qvsim::nameCalls("TranslateNameW").size(), 0u);
    EXPECT_EQ(qvsim::callCount("TranslateNameW"), 0u);
}

}  // namespace
