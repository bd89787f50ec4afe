// The Kerberos password logon LogonUI hands Windows: the packed block against one built from the
// public x64 layout, the name and domain chosen by the computer's join, the failures that leave
// the serialization as it was, texts too long for a counted string, and the block logging on at
// the simulated LSA. The join type is kept once per process; CTest runs every test in a process
// of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "directory/domain/domain.h"
#include "identity/security/kerberos_serialization.h"
#include "identity/security/negotiate_package.h"
#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "tests/identity/security/logon_packing_fixture.h"

namespace {

using kestrov::security::GetNegotiateAuthPackage;
using kestrov::security::SerializeUsingKerberosStructure;
using qvtest::Bytes;
using qvtest::LogLine;
using qvtest::secure;
namespace corp = qvtest::corp;

using KerberosSerializationTest = qvtest::LogonPackingTest;

// The level and the text must both match, after qvtest::unindented has been applied, so the
// nesting depth of the logging call does not matter.
bool hasLine(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    for (const LogLine& line : qvtest::unindented(lines))
        if (line == wanted) return true;
    return false;
}

// Packs `password` for `user` and returns the block (freed); fails the test when packing fails.
Bytes pack(const std::shared_ptr<kestrov::User>& user, const std::u16string& password,
           CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON)
{
    // Zeroed rather than marked, so a failed packing leaves rgbSerialization null and the check
    // below returns an empty block instead of reading one that does not exist.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    EXPECT_EQ(SerializeUsingKerberosStructure(secure(password), scenario, user, &serialization),
              S_OK);
    if (serialization.rgbSerialization == nullptr) return {};
    // takeBlock copies the bytes and frees the block; without that, the fixture's TearDown would
    // report it as still live.
    return qvtest::takeBlock(serialization);
}

// The three strings of a packed block: (Length, MaximumLength, offset) and the text.
struct PackedString {
    // Both lengths count bytes, not characters: "alice" has Length 10.
    std::uint16_t length;
    std::uint16_t maximumLength;
    // Counted from the start of the block, not an address in memory.
    std::uint64_t offset;
    std::u16string text;
};
// `record` is where the counted string starts in the block: 8 for the domain, 24 for the user
// name, 40 for the password. Length lies at +0, MaximumLength at +2 and the offset at +8, after
// four bytes of padding.
PackedString stringAt(const Bytes& block, std::size_t record)
{
    PackedString s{qvtest::ushortAt(block, record), qvtest::ushortAt(block, record + 2),
                   qvtest::ulonglongAt(block, record + 8), {}};
    // Copies Length bytes, not MaximumLength, which counts two more than the text occupies.
    s.text = qvtest::textAt(block, s.offset, s.length);
    return s;
}

TEST_F(KerberosSerializationTest, TheBlockIsThePublicLayoutByteForByte)
{
    aliceMachine();
    // The protected form is longer than the 8 clear characters, so its size is asked of
    // CredProtectW instead of being written down here; P is the same size in bytes.
    const std::size_t n = qvtest::protectedChars(8);
    const std::size_t P = 2 * n;
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        std::uint32_t messageType;
    } cases[] = {{CPUS_UNLOCK_WORKSTATION, 7}, {CPUS_LOGON, 2}, {CPUS_CREDUI, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageType);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
        // Kept so that the first 20 bytes, 4 of package number and 16 of CLSID, can be compared
        // with the marks after the call.
        const auto given = serialization;
        // A start value other than S_OK, so the assertion below passes only when the packer itself
        // reported success.
        HRESULT result = E_UNEXPECTED;
        const auto lines = qvtest::logged([&] {
            result = SerializeUsingKerberosStructure(secure(u"Pa55w0rd"), c.scenario, alice(),
                                                     &serialization);
        });
        ASSERT_EQ(result, S_OK);
        EXPECT_TRUE(hasLine(lines, {"INFO", "Preparing sign-in credentials for user 'alice' (Kerberos)"}));
        // Package and CLSID are the caller's to set.
        EXPECT_EQ(std::memcmp(&serialization, &given, 20), 0);
        // 64 bytes of fixed part, 8 for "CORP", 10 for "alice" and P for the password. This is an
        // assertion because the reads below rely on the size.
        ASSERT_EQ(serialization.cbSerialization, 82 + P);
        // Has to come before takeBlock, which frees the block and sets the pointer to null.
        const auto blocks = qvsim::liveCoTaskMemBlockList();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back().address, serialization.rgbSerialization) << "a CoTaskMemAlloc block";
        EXPECT_EQ(blocks.back().size, 82 + P);
        const Bytes block = qvtest::takeBlock(serialization);

        // T, the protected password, is the one part the test cannot know in advance: it is
        // checked on its own, then the whole block against the layout built around it.
        const std::u16string T = qvtest::textAt(block, 82, P);
        EXPECT_EQ(T.find(u"Pa55w0rd"), std::u16string::npos);
        EXPECT_EQ(T.find(u'\0'), std::u16string::npos) << "no terminator inside the block";
        // A round trip: T is put into a small logon of its own and unpacked with decryption, which
        // shows that it still holds the typed password.
        EXPECT_EQ(qvtest::unprotectedText(T), u"Pa55w0rd");
        // T is taken from the block under test, so the comparison proves everything around the
        // password, while the checks above prove the password.
        const Bytes expected = qvtest::interactiveLogon({c.messageType, u"CORP", u"alice", T});
        EXPECT_EQ(block, expected);
        // The fixed part, spelt out once more as the bytes Windows reads.
        const Bytes head = {0x08, 0x00, 0x0a, 0x00, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0,
                            0x0a, 0x00, 0x0c, 0x00, 0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0};
        // Compares bytes 8 to 39, the domain and user name records. Domain: Length 8,
        // MaximumLength 10, offset 0x40 = 64. Name: Length 10, MaximumLength 12, offset 0x48 = 72,
        // right behind the 8 bytes of "CORP".
        EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin() + 8));
        EXPECT_EQ(qvtest::ulongAt(block, 0), c.messageType);
        EXPECT_EQ(qvtest::ushortAt(block, 40), P);
        // MaximumLength allows for a terminator that the block does not contain: its total size is
        // 82 + P, not 82 + P + 2.
        EXPECT_EQ(qvtest::ushortAt(block, 42), P + 2);
        // 72 + 10: the password follows the user name without a gap.
        EXPECT_EQ(qvtest::ulonglongAt(block, 48), 82u);
        EXPECT_EQ(qvtest::ulonglongAt(block, 56), 0u) << "LogonId";
    }
}

TEST_F(KerberosSerializationTest, AUserWithoutFlatDomainPacksAnEmptyDomainAtTheTextsStart)
{
    aliceMachine();
    const auto user = alice();
    // Replaces the CORP domain given by alice() with one whose names are both empty.
    user->domain = nc::domain::Domain("", "");
    const Bytes block = pack(user, u"Pa55w0rd");
    const PackedString domain = stringAt(block, 8);
    const PackedString name = stringAt(block, 24);
    EXPECT_EQ(domain.length, 0);
    // Even an empty text gets Length + 2, here 0 + 2.
    EXPECT_EQ(domain.maximumLength, 2);
    EXPECT_EQ(domain.offset, 64u);
    // The empty domain takes no bytes, so the name starts at the same offset, 64.
    EXPECT_EQ(name.offset, 64u);
    EXPECT_EQ(name.text, u"alice");
    EXPECT_EQ(block.size(), 64 + 0 + 10 + 2 * qvtest::protectedChars(8));
}

TEST_F(KerberosSerializationTest, OnAnAzureADOnlyComputerAccountsNotOfTheComputerGoByTheirUpn)
{
    qvsim::setComputerName(corp::kComputer);
    // Set before the first packing, because the join type stays as first read for the whole
    // process.
    qvtest::setMembership(qvtest::Membership::kAzureOnly);
    const std::string bobSid = "S-1-12-1-1513214390-1158729012-2853151640-3049832442";
    qvsim::addAzureAdAccount({"bob@contoso.example", "bob", bobSid, "B0b-Passw0rd"});
    // Gives the SID a cached name, the UPN; the user object below is built with the plain name
    // "bob", so the UPN in the block cannot come from that object's name.
    cacheAzureName("Sid2Name", bobSid, "bob@contoso.example");
    const std::string adminSid = qvsim::addLocalAccount({"admin", "Adm1n-Passw0rd"});

    const struct {
        std::shared_ptr<kestrov::User> user;
        std::u16string name;
        std::u16string domain;
    } cases[] = {
        {std::make_shared<kestrov::User>("bob", "AzureAD", bobSid), u"bob@contoso.example",
         u"AzureAD"},
        {std::make_shared<kestrov::User>("admin", ".", adminSid), u"admin", u"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const Bytes block = pack(c.user, u"Pa55w0rd");
        EXPECT_EQ(stringAt(block, 8).text, c.domain);
        EXPECT_EQ(stringAt(block, 24).text, c.name);
        // Two bytes per character. For bob that is 19 + 7 characters, so 64 + 52 bytes before the
        // password; for the local admin 5 + 1, so 64 + 12.
        EXPECT_EQ(block.size(),
                  64 + 2 * (c.name.size() + c.domain.size() + qvtest::protectedChars(8)));
    }
}

// Being known to Azure AD as well does not switch a domain account to its UPN: name and domain are
// the same as on a computer joined to the domain alone.
TEST_F(KerberosSerializationTest, OnAHybridComputerADomainAccountGoesByItsName)
{
    aliceMachine();
    qvtest::setMembership(qvtest::Membership::kHybrid);
    const Bytes block = pack(alice(), u"Pa55w0rd");
    EXPECT_EQ(stringAt(block, 8).text, u"CORP");
    EXPECT_EQ(stringAt(block, 24).text, u"alice");
    EXPECT_EQ(block.size(), 64 + 8 + 10 + 2 * qvtest::protectedChars(8));
}

TEST_F(KerberosSerializationTest, FailuresLeaveTheSerializationAsGivenAndNoBlock)
{
    aliceMachine();
    const struct {
        const char* what;
        const char* inject;  // the function failing, or null
        std::uint32_t error;
        // Calls let through before the failure strikes. With 1, the first CredProtectW call
        // succeeds and the second fails.
        int skip;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool noUser;
        // For the protection case this is the Win32 error as an HRESULT: ERROR_ACCESS_DENIED is 5,
        // which becomes 0x80070005.
        HRESULT expected;
    } cases[] = {
        {"change-password scenario", nullptr, 0, 0, CPUS_CHANGE_PASSWORD, false, E_FAIL},
        {"PLAP scenario", nullptr, 0, 0, CPUS_PLAP, false, E_FAIL},
        {"no user", nullptr, 0, 0, CPUS_LOGON, true, E_INVALIDARG},
        {"allocation fails", "CoTaskMemAlloc", 8, 0, CPUS_LOGON, false, E_OUTOFMEMORY},
        {"protection fails", "CredProtectW", ERROR_ACCESS_DENIED, 1, CPUS_LOGON, false,
         static_cast<HRESULT>(0x80070005u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The user is made first: its construction allocates task memory of its own.
        const std::shared_ptr<kestrov::User> user = c.noUser ? nullptr : alice();
        // Blocks are counted from here on, so the user's own allocations are left out and whatever
        // remains live belongs to the packer.
        const std::uint64_t start = qvsim::coTaskMemSerial();
        if (c.inject != nullptr) qvsim::injectFailure(c.inject, c.error, 1, c.skip);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
        const auto given = serialization;
        EXPECT_EQ(SerializeUsingKerberosStructure(secure(u"Pa55w0rd"), c.scenario, user,
                                                  &serialization),
                  c.expected);
        EXPECT_TRUE(qvtest::sameBytes(serialization, given));
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty()) << qvsim::coTaskMemReport(start);
        // Disarms the failure in case the packer never reached it; otherwise it could strike in a
        // later case.
        if (c.inject != nullptr) qvsim::clearFailure(c.inject);
    }
    const auto user = alice();
    const std::uint64_t start = qvsim::coTaskMemSerial();
    // A missing serialization is tried apart from the table, since the loop always passes one and
    // compares it afterwards.
    EXPECT_EQ(SerializeUsingKerberosStructure(secure(u"Pa55w0rd"), CPUS_LOGON, user, nullptr),
              E_INVALIDARG);
    EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty());
}

TEST_F(KerberosSerializationTest, TextsACountedStringCannotHoldAreRefusedNotCut)
{
    aliceMachine();
    // The longest text: Length 65532 and MaximumLength 65534 still fit 16 bits.
    const std::string longest(32766, 'a');
    for (const bool inDomain : {false, true}) {
        SCOPED_TRACE(inDomain ? "domain" : "user name");
        // One character more, 32767, makes Length 65534 and MaximumLength 65536, which no longer
        // fits 16 bits and would be cut to 0.
        for (const std::size_t size : {longest.size(), longest.size() + 1}) {
            // A fresh user each round, because its domain or name is overwritten below.
            const auto user = alice();
            const std::string text(size, 'a');
            if (inDomain)
                user->domain = nc::domain::Domain(text, "");
            else
                user->name = text;
            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
            const auto given = serialization;
            const HRESULT result = SerializeUsingKerberosStructure(secure(u"Pa55w0rd"), CPUS_LOGON,
                                                                   user, &serialization);
            if (size == longest.size()) {
                ASSERT_EQ(result, S_OK);
                const Bytes block = qvtest::takeBlock(serialization);
                const PackedString packed = stringAt(block, inDomain ? 8 : 24);
                EXPECT_EQ(packed.length, 65532);
                EXPECT_EQ(packed.maximumLength, 65534);
            } else {
                EXPECT_EQ(result, E_INVALIDARG);
                EXPECT_TRUE(qvtest::sameBytes(serialization, given));
            }
        }
    }

    // The password counts as protected: the longest clear text whose protected form still fits,
    // and the next one.
    std::size_t low = 1, high = 40000;
    // Bisection: low is a length whose protected form fits, high one whose form does not, and each
    // round halves the gap until they are neighbours. This relies on the protected size never
    // shrinking as the clear text grows.
    while (low + 1 < high) {
        const std::size_t mid = (low + high) / 2;
        (qvtest::protectedChars(mid) <= 32766 ? low : high) = mid;
    }
    // These two assertions also check the starting bounds. Had 40000 characters still fitted, low
    // would end at 39999 and the second one would fail.
    ASSERT_LE(qvtest::protectedChars(low), 32766u);
    ASSERT_GT(qvtest::protectedChars(low + 1), 32766u);
    const Bytes fits = pack(alice(), std::u16string(low, u'p'));
    EXPECT_EQ(qvtest::ushortAt(fits, 40), 2 * qvtest::protectedChars(low));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
    EXPECT_EQ(SerializeUsingKerberosStructure(secure(std::u16string(low + 1, u'p')), CPUS_LOGON,
                                              alice(), &serialization),
              E_INVALIDARG);
}

TEST_F(KerberosSerializationTest, ThePackedLogonLogsOnAtTheLsa)
{
    aliceMachine();
    ULONG package = 0;
    // The packer leaves the package number to its caller, so the test fetches the one to log on
    // with.
    ASSERT_EQ(GetNegotiateAuthPackage(&package), S_OK);
    const struct {
        const char* what;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        std::u16string password;
        // Status first, then substatus: the status says that the logon failed, the substatus that
        // the password was the reason.
        qvtest::LogonResult expected;
    } cases[] = {
        {"logon", CPUS_LOGON, u"Pa55w0rd", {STATUS_SUCCESS, 0}},
        {"unlock", CPUS_UNLOCK_WORKSTATION, u"Pa55w0rd", {STATUS_SUCCESS, 0}},
        {"wrong password", CPUS_LOGON, u"pa55w0rd", {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}},
        {"empty password", CPUS_LOGON, u"", {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // pack also expects S_OK, so a wrong or empty password must pack normally and be turned
        // down by the LSA. "pa55w0rd" differs from the real password in case alone.
        EXPECT_EQ(qvtest::logOnWith(pack(alice(), c.password, c.scenario), package), c.expected);
    }
}

}  // namespace
