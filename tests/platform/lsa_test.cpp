// The simulated LSA: connections and the Negotiate package's look-up, logons with packed
// Kerberos and certificate logon buffers against the machine's accounts and smart cards, the
// change-password request, the checks of malformed buffers, and the record of calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "platform/sim/accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/sim/smartcard.h"
#include "platform/wincred.h"
#include "tests/platform/simulated_lsa_fixture.h"
#include "tests/support/corp_machine.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using qvtest::Bytes;
using qvtest::ExactBlock;
using qvtest::kOk;
using qvtest::kPin;
using qvtest::kReader;
using qvtest::kTestPackageId;
using qvtest::lsaString;
using qvtest::Result;
using qvtest::SimulatedLsa;

// One connection is followed from opening to closing: the look-up answers through its out
// parameter, leaves it alone when it refuses, and the count of open handles goes 0, 1, 2 and back
// to 0.
TEST(LsaPackages, NegotiateIsTheOnlyPackageAndConnectionsAreCounted)
{
    // No fixture stands behind this test, so it puts the simulation into its starting state
    // itself; the counts of handles below would otherwise depend on the tests run before.
    qvsim::reset();
    EXPECT_NE(qvsim::negotiatePackageId(), 0u);
    qvsim::setNegotiatePackageId(kTestPackageId);

    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    EXPECT_EQ(qvsim::openLsaHandles(), 1u);
    ULONG package = 0;
    LSA_STRING negotiate = lsaString("Negotiate");
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &package), STATUS_SUCCESS);
    EXPECT_EQ(package, kTestPackageId);
    // The record keeps the string as the caller packed it, sizes included: nine characters give a
    // Length of 9, and the terminator makes the MaximumLength 10.
    EXPECT_EQ(qvsim::lastLookedUpPackage(), (qvsim::LsaStringRecord{"Negotiate", 9, 10}));

    // Only the Length bytes count: a longer text behind them names the same package.
    LSA_STRING longer{9, 9, const_cast<char*>("NegotiateX")};
    package = 0;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &longer, &package), STATUS_SUCCESS);
    EXPECT_EQ(package, kTestPackageId);

    // The comparison is exact: "negotiate" differs from the known name in one letter's case and is
    // refused like a name that does not exist.
    for (const char* other : {"NoSuchPackage", "negotiate", "Kerberos", ""}) {
        SCOPED_TRACE(other);
        LSA_STRING name = lsaString(other);
        package = 7;
        EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &name, &package), STATUS_NO_SUCH_PACKAGE);
        // The 7 set before the call is a marker: a refused look-up must not write the caller's
        // variable, not even a zero.
        EXPECT_EQ(package, 7u);
    }
    // Refused names are recorded as well, so the record now holds the loop's last name and no
    // longer the "Negotiate" that was found earlier.
    EXPECT_EQ(qvsim::lastLookedUpPackage()->text, "");
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, nullptr, &package), STATUS_INVALID_PARAMETER);
    // Both null arguments are tried on an open connection and with the other arguments in order,
    // so the refusal can come from nothing but the missing pointer.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, nullptr), STATUS_INVALID_PARAMETER);

    HANDLE second = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&second), STATUS_SUCCESS);
    // Two connections open at once need different handles, or closing the first would close the
    // second too and the count could not go down one by one.
    EXPECT_NE(second, lsa);
    EXPECT_EQ(qvsim::openLsaHandles(), 2u);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
    EXPECT_EQ(LsaDeregisterLogonProcess(second), STATUS_SUCCESS);
    EXPECT_EQ(qvsim::openLsaHandles(), 0u);
    // A closed connection is refused everywhere.
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
    // Name and output are the ones that worked before; the closed handle alone decides the answer.
    // This needs the handle's value to stay refused after both connections are gone.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &package), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaConnectUntrusted(nullptr), STATUS_INVALID_PARAMETER);

    qvsim::reset();
    // A reset gives back the default package ID in place of kTestPackageId and forgets the last
    // look-up, so neither leaks into a later test.
    EXPECT_EQ(qvsim::negotiatePackageId(), qvsim::kNegotiatePackageId);
    EXPECT_FALSE(qvsim::lastLookedUpPackage());
}

// An injected failure is spent by the next call of the named function: the same call made again
// goes through. The test relies on this throughout, as it injects a failure, checks that the call
// had no effect, and then repeats the call for real.
TEST(LsaPackages, FailuresCanBeInjectedIntoEveryFunction)
{
    qvsim::reset();
    // The injection takes the status as an unsigned number while NTSTATUS is signed, so the same
    // bits are cast once here for the comparisons.
    constexpr NTSTATUS kInjected = static_cast<NTSTATUS>(0xC0000017u);
    HANDLE lsa = nullptr;
    qvsim::injectFailure("LsaConnectUntrusted", 0xC0000017u);
    EXPECT_EQ(LsaConnectUntrusted(&lsa), kInjected);
    // A connection that failed to open must not be counted, as the caller has no handle to close
    // it with.
    EXPECT_EQ(qvsim::openLsaHandles(), 0u);
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);

    ULONG package = 0;
    LSA_STRING negotiate = lsaString("Negotiate");
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &package), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(package, 0u);

    qvsim::addLocalAccount({"alice", "Pa55w0rd"});
    ExactBlock logon(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd"));
    // Starts at -1 so that the 0 expected after the injected failure proves that the call wrote
    // it; a variable starting at 0 would prove nothing.
    NTSTATUS subStatus = -1;
    PVOID profile = nullptr;
    ULONG profileSize = 0;
    qvsim::injectFailure("LsaLogonUser", 0xC0000017u);
    EXPECT_EQ(LsaLogonUser(lsa, nullptr, Interactive, qvsim::negotiatePackageId(), logon.data(),
                           logon.size(), nullptr, nullptr, &profile, &profileSize, nullptr,
                           nullptr, nullptr, &subStatus),
              kInjected);
    // The caller frees what it finds in the profile pointer, so a failed logon must leave no
    // buffer behind in it.
    EXPECT_EQ(profile, nullptr);
    EXPECT_EQ(subStatus, 0);

    ExactBlock request(qvtest::changePasswordRequest(u"", u"alice", u"Pa55w0rd", u"N3w"));
    NTSTATUS protocolStatus = 0;
    qvsim::injectFailure("LsaCallAuthenticationPackage", 0xC0000017u);
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, qvsim::negotiatePackageId(), request.data(),
                                           request.size(), nullptr, nullptr, &protocolStatus),
              kInjected);
    // The injected status arrives twice, as the return value and as the protocol status, so a
    // caller that looks at either one sees the failure.
    EXPECT_EQ(protocolStatus, kInjected);

    // The old password still works here, which shows two things: the injected logon failure is
    // used up, and the password change that failed above changed nothing.
    ASSERT_EQ(LsaLogonUser(lsa, nullptr, Interactive, qvsim::negotiatePackageId(), logon.data(),
                           logon.size(), nullptr, nullptr, &profile, &profileSize, nullptr,
                           nullptr, nullptr, &subStatus),
              STATUS_SUCCESS);
    qvsim::injectFailure("LsaFreeReturnBuffer", 0xC0000008u);
    EXPECT_EQ(LsaFreeReturnBuffer(profile), STATUS_INVALID_HANDLE);
    // A failed release keeps the buffer alive and counted, so the caller may try again; the second
    // try brings the count to 0.
    EXPECT_EQ(qvsim::liveLsaReturnBuffers(), 1u);
    EXPECT_EQ(LsaFreeReturnBuffer(profile), STATUS_SUCCESS);
    EXPECT_EQ(LsaFreeReturnBuffer(profile), STATUS_INVALID_PARAMETER);  // freed already
    EXPECT_EQ(qvsim::liveLsaReturnBuffers(), 0u);

    qvsim::injectFailure("LsaDeregisterLogonProcess", 0xC0000008u);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
    // The same holds for the connection: after a failed close the handle is still open and counts
    // until a close succeeds.
    EXPECT_EQ(qvsim::openLsaHandles(), 1u);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
    // Cleans up for tests without a fixture, since the account of alice added above would
    // otherwise outlive this test.
    qvsim::reset();
}

// The statuses the LSA answers, as a caller turns them into system texts.
TEST(LsaStatuses, EveryStatusHasItsWin32ErrorAndText)
{
    // The mapping is not one to one: STATUS_WRONG_PASSWORD and STATUS_LOGON_FAILURE both become
    // 1326, so a caller that must tell them apart has to do so before converting. The smart card
    // statuses become 0x8010.... codes of the smart card service instead of small Win32 numbers,
    // and the system has texts for those too.
    const struct {
        NTSTATUS status;
        ULONG error;
    } cases[] = {
        {STATUS_NO_SUCH_USER, 1317},
        {STATUS_WRONG_PASSWORD, 1326},
        {STATUS_PASSWORD_RESTRICTION, 1325},
        {STATUS_LOGON_FAILURE, 1326},
        {STATUS_ACCOUNT_RESTRICTION, 1327},
        {STATUS_PASSWORD_EXPIRED, 1330},
        {STATUS_ACCOUNT_DISABLED, 1331},
        {STATUS_NO_SUCH_PACKAGE, 1364},
        {STATUS_PASSWORD_MUST_CHANGE, 1907},
        {STATUS_PASSWORD_CHANGE_REQUIRED, 1938},
        {STATUS_SMARTCARD_WRONG_PIN, 0x8010006Bu},
        {STATUS_SMARTCARD_CARD_BLOCKED, 0x8010006Cu},
        {STATUS_SMARTCARD_NO_CARD, 0x8010000Cu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(LsaNtStatusToWinError(c.status), c.error);
        WCHAR text[512] = {};
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.error, 0, text,
                                            512, nullptr);
        // Must stop the test, not just report: with a length of 0 the check below would read from
        // before the buffer. More than 2 also means that there is text besides the line end.
        ASSERT_GT(length, 2u);
        // System texts end in a carriage return and a line feed, which a caller has to cut off
        // before showing the text.
        EXPECT_EQ(std::u16string(text + length - 2), u"\r\n");
    }
}


// The table shows how an answer is split in two. A bad name or password is a general status with
// the reason in the sub-status, and so are a disabled account and an expired password; a password
// that has to be changed is told by the status itself, with a sub-status of 0.
TEST_F(SimulatedLsa, PasswordLogonsAnswerAsWindowsDoes)
{
    // The false disables carol's account. The other three are enabled and differ just in the state
    // of their password, so their right password leads to three different answers.
    qvsim::addLocalAccount({"carol", "Pa55w0rd", 0, false});
    qvsim::addLocalAccount({"mia", "Pa55w0rd", 0, true, qvsim::PasswordState::MustChange});
    qvsim::addLocalAccount({"cora", "Pa55w0rd", 0, true, qvsim::PasswordState::ChangeRequired});
    qvsim::addLocalAccount({"eve", "Pa55w0rd", 0, true, qvsim::PasswordState::Expired});
    struct Case {
        const char* name;
        Bytes buffer;
        ULONG package;
        // Status first, then sub-status, as the logon returned them.
        Result expected;
    };
    const std::u16string pw = u"Pa55w0rd";
    // The first number of a buffer is its message type: 2 is an interactive logon and 7 the
    // unlocking of a workstation. The "change required" case uses 7, so a password state is also
    // reported when unlocking.
    const Case cases[] = {
        {"logon", qvtest::interactiveLogon(2, u"", u"alice", pw), kTestPackageId, {kOk, 0}},
        {"unlock", qvtest::interactiveLogon(7, u"", u"alice", pw), kTestPackageId, {kOk, 0}},
        {"logon without LogonId", qvtest::interactiveLogon(2, u".", u"alice", pw, false),
         kTestPackageId, {kOk, 0}},
        {"wrong password", qvtest::interactiveLogon(2, u"", u"alice", u"pa55w0rd"),
         kTestPackageId, {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}},
        {"unknown account", qvtest::interactiveLogon(2, u"", u"nobody", pw), kTestPackageId,
         {STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER}},
        {"disabled", qvtest::interactiveLogon(2, u"", u"carol", pw), kTestPackageId,
         {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED}},
        {"must change", qvtest::interactiveLogon(2, u"", u"mia", pw), kTestPackageId,
         {STATUS_PASSWORD_MUST_CHANGE, 0}},
        {"change required", qvtest::interactiveLogon(7, u"", u"cora", pw), kTestPackageId,
         {STATUS_PASSWORD_CHANGE_REQUIRED, 0}},
        {"expired", qvtest::interactiveLogon(2, u"", u"eve", pw), kTestPackageId,
         {STATUS_ACCOUNT_RESTRICTION, STATUS_PASSWORD_EXPIRED}},
        {"a state is told only with the right password",
         qvtest::interactiveLogon(2, u"", u"eve", u"x"), kTestPackageId,
         {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}},
        {"another package", qvtest::interactiveLogon(2, u"", u"alice", pw), kTestPackageId + 1,
         {STATUS_NO_SUCH_PACKAGE, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sid;
        EXPECT_EQ(logOn(c.buffer, c.package, &sid), c.expected);
        // Success alone is not enough: the SID shows that it was alice who was logged on. The
        // refused cases have no account to compare.
        if (c.expected.status == kOk) { EXPECT_EQ(sid, aliceSid_); }
    }
    // One byte short: the password's characters end past the block.
    const Bytes whole = qvtest::interactiveLogon(2, u"", u"alice", pw);
    EXPECT_EQ(logOnBlock(ExactBlock(whole, whole.size() - 1)), (Result{STATUS_INVALID_PARAMETER, 0}));
}

// The first table pairs name forms with the account they must reach, the second holds forms that
// must reach none. Local accounts answer to an empty domain, "." or the machine's name, and domain
// accounts to the short or DNS domain name or a UPN. Case does not matter in these names, but it
// does in "AzureAD".
TEST_F(SimulatedLsa, AccountsAreFoundByEachOfTheirNames)
{
    const std::u16string alicePw = u"Pa55w0rd";
    const std::u16string jdoePw = u"Jd0e-Passw0rd";
    const std::u16string bobPw = u"B0b-Passw0rd";
    const struct {
        std::u16string domain;
        std::u16string user;
        std::u16string password;
        std::string sid;
    } accepted[] = {
        {u"", u"alice", alicePw, aliceSid_},
        {u".", u"ALICE", alicePw, aliceSid_},
        {u"qv-wks01", u"alice", alicePw, aliceSid_},
        {u"CORP", u"jdoe", jdoePw, qvtest::corp::kJdoeSid},
        {u"corp.example.com", u"JDoe", jdoePw, qvtest::corp::kJdoeSid},
        {u"", u"jdoe@corp.example.com", jdoePw, qvtest::corp::kJdoeSid},
        {u"CORP", u"jdoe@corp.example.com", jdoePw, qvtest::corp::kJdoeSid},
        {u"AzureAD", u"bob@contoso.com", bobPw, qvtest::corp::kBobSid},
        {u"", u"bob@contoso.com", bobPw, qvtest::corp::kBobSid},
    };
    for (const auto& c : accepted) {
        // Copying character by character narrows UTF-16 to char, which is enough for a trace as
        // long as the names in the tables are plain ASCII.
        SCOPED_TRACE(std::string(c.domain.begin(), c.domain.end()) + "\\" +
                     std::string(c.user.begin(), c.user.end()));
        std::string sid;
        EXPECT_EQ(logOn(qvtest::interactiveLogon(2, c.domain, c.user, c.password),
                        kTestPackageId, &sid),
                  (Result{kOk, 0}));
        // Comparing SIDs catches a look-up that finds the wrong account, which the status by
        // itself would not show.
        EXPECT_EQ(sid, c.sid);
    }
    // The passwords are right for the accounts meant, so the sub-status expected below,
    // STATUS_NO_SUCH_USER, can come from the name alone. A look-up that ignored the domain would
    // log these users on.
    const struct {
        std::u16string domain;
        std::u16string user;
        std::u16string password;
    } unknown[] = {
        {u"CORP", u"alice", alicePw},      // a local account is no domain account
        {u"", u"jdoe", jdoePw},            // nor a domain account a local one
        {u"EMEA", u"jdoe", jdoePw},        // another domain
        {u"NOWHERE", u"jdoe", jdoePw},     // an unknown domain
        {u"azuread", u"bob@contoso.com", bobPw},  // "AzureAD" in exactly this case
        {u"CORP", u"bob@contoso.com", bobPw},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(std::string(c.domain.begin(), c.domain.end()) + "\\" +
                     std::string(c.user.begin(), c.user.end()));
        EXPECT_EQ(logOn(qvtest::interactiveLogon(2, c.domain, c.user, c.password)),
                  (Result{STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER}));
    }
    // The counterpart to the table above: the name is found but the password is that of alice, and
    // the sub-status changes from an unknown user to a wrong password.
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"CORP", u"jdoe", alicePw)),
              (Result{STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}));

    // Domain and Azure AD accounts have states and can be disabled too.
    qvsim::addDomainAccount({"CORP", "kim", "", "S-1-5-21-1-2-3-1201", "", "K1m-pw",
                             qvsim::PasswordState::Expired});
    // The last argument disables zoe's account, while kim's is enabled with an expired password.
    // Both log on with the right password below, because a wrong one would hide the account's
    // state behind STATUS_WRONG_PASSWORD.
    qvsim::addAzureAdAccount({"zoe@contoso.com", "zoe", "S-1-12-1-1-2-3-4", "Z0e-pw",
                              qvsim::PasswordState::Normal, false});
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"CORP", u"kim", u"K1m-pw")),
              (Result{STATUS_ACCOUNT_RESTRICTION, STATUS_PASSWORD_EXPIRED}));
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"AzureAD", u"zoe@contoso.com", u"Z0e-pw")),
              (Result{STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED}));
}

// A password may arrive in clear or protected, and the logon has to find out which. Protected text
// goes through the same comparison once it is unprotected, so a wrong password stays wrong in
// either form.
TEST_F(SimulatedLsa, ProtectedPasswordsAreUnprotectedFirst)
{
    const std::u16string protectedPassword = protect(u"Pa55w0rd");
    // Without this the test could pass for nothing: if protect() gave its argument back, the
    // logons below would succeed with the clear password and no unprotecting would have been
    // tested.
    ASSERT_EQ(protectedPassword.find(u"Pa55w0rd"), std::u16string::npos);
    EXPECT_EQ(logOn(qvtest::interactiveLogon(7, u"", u"alice", protectedPassword)),
              (Result{kOk, 0}));
    // As a packer that counts the terminator in the text's Length writes it.
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", protectedPassword + u'\0')),
              (Result{kOk, 0}));
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"CORP", u"jdoe", protect(u"Jd0e-Passw0rd"))),
              (Result{kOk, 0}));
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", protect(u"wrong"))),
              (Result{STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}));

    // A protected text this machine cannot read matches no password.
    std::u16string altered = protectedPassword;
    // Changes one character near the end for certain: an 'A' becomes 'B' and anything else becomes
    // 'A'. Writing a fixed letter would leave the text as it was whenever that letter stood there
    // already.
    altered[altered.size() - 3] = altered[altered.size() - 3] == u'A' ? u'B' : u'A';
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", altered)),
              (Result{STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}));
}

// The account comes from the UPN in the certificate, not from a name in the buffer. The checks on
// the way to it each have their answer: no card, a wrong PIN, no usable certificate in the named
// container, or no account for the UPN.
TEST_F(SimulatedLsa, CertificateLogonsNeedTheCardsPinAndACertificateOfAnEnabledAccount)
{
    insertJdoesCard();
    std::string sid;
    EXPECT_EQ(logOn(certificateLogon(u"1234", u"ctr-1"), kTestPackageId, &sid), (Result{kOk, 0}));
    EXPECT_EQ(sid, qvtest::corp::kJdoeSid);
    // Failures at the card or its certificate carry a sub-status of 0. The two wrong PINs come one
    // after the other, and the try that uses up a card's last one answers
    // STATUS_SMARTCARD_CARD_BLOCKED instead, so the card needs at least three tries left here.
    // More wrong PINs in this table may block it for the cases that follow.
    const struct {
        const char* name;
        Bytes buffer;
        Result expected;
    } cases[] = {
        {"unlock", certificateLogon(u"1234", u"ctr-1", 15), {kOk, 0}},
        {"protected PIN", certificateLogon(protect(u"1234"), u"ctr-1"), {kOk, 0}},
        {"wrong PIN", certificateLogon(u"4321", u"ctr-1"), {STATUS_SMARTCARD_WRONG_PIN, 0}},
        {"PIN prefix", certificateLogon(u"123", u"ctr-1"), {STATUS_SMARTCARD_WRONG_PIN, 0}},
        {"unknown container", certificateLogon(u"1234", u"ctr-9"), {STATUS_LOGON_FAILURE, 0}},
        {"certificate without UPN", certificateLogon(u"1234", u"ctr-2"),
         {STATUS_LOGON_FAILURE, 0}},
        {"no CSP information", qvtest::certificateLogon(13, u"1234", nullptr),
         {STATUS_LOGON_FAILURE, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logOn(c.buffer), c.expected);
    }

    // The account behind the certificate must be one the machine knows and lets log on.
    qvsim::removeSmartCard(kReader);
    // PIN and container are those that worked before; with the card gone there is nothing to check
    // them against.
    EXPECT_EQ(logOn(certificateLogon(u"1234", u"ctr-1")), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
    // This card is in order and its certificate has a UPN, but no account bears that name. Here
    // the failure does have a sub-status, unlike the certificate without a UPN above.
    qvsim::SmartCard card;
    card.atr = {0x3B, 0x02, 0x43, 0x43};
    card.certificates.push_back(
        {qvtestcerts::makeUserCertificateDer("ghost", "ghost@corp.example.com"), "ctr-1"});
    // Has to be the "1234" which the logon below presents, as the account is what is tested and
    // not the PIN.
    card.pin = kPin;
    qvsim::insertSmartCard(kReader, card);
    EXPECT_EQ(logOn(certificateLogon(u"1234", u"ctr-1")),
              (Result{STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER}));
}

// As on Windows, only the account of the machine's (locked) session may unlock it, whatever right
// credential another account brings; a logon of another account is no unlock and stays open.
TEST_F(SimulatedLsa, OnlyTheSessionsOwnAccountUnlocksIt)
{
    // Message types 7 and 15 ask to unlock, with a password and with a card; 2 is a plain logon.
    // The credentials are checked before the owner: frank's wrong password gives the usual logon
    // failure, and STATUS_ACCESS_DENIED appears just when his password is right.
    insertJdoesCard();
    qvsim::addLocalAccount({"frank", "Fr4nk-pw"});
    qvsim::addLocalAccount({"jdoe", "L0cal-jd0e"});  // another person than CORP\jdoe
    const std::u16string alicePw = u"Pa55w0rd";
    const std::u16string jdoePw = u"Jd0e-Passw0rd";
    // Owners are compared as accounts and not as text. A session of "ALICE" without a domain is
    // unlocked by qv-wks01\alice, and one of CORP\jdoe by the UPN, whereas the local jdoe is
    // refused there although the user name is the same.
    const struct {
        const char* name;
        std::string sessionDomain;
        std::string sessionUser;
        Bytes buffer;
        Result expected;
    } cases[] = {
        {"the owner", "QV-WKS01", "alice", qvtest::interactiveLogon(7, u".", u"alice", alicePw),
         {kOk, 0}},
        {"the owner, named otherwise", "", "ALICE",
         qvtest::interactiveLogon(7, u"qv-wks01", u"alice", alicePw), {kOk, 0}},
        {"another local account", "QV-WKS01", "alice",
         qvtest::interactiveLogon(7, u"", u"frank", u"Fr4nk-pw"), {STATUS_ACCESS_DENIED, 0}},
        {"another account's wrong password fails as a logon does", "QV-WKS01", "alice",
         qvtest::interactiveLogon(7, u"", u"frank", u"wrong"),
         {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}},
        {"a logon of another account is no unlock", "QV-WKS01", "alice",
         qvtest::interactiveLogon(2, u"", u"frank", u"Fr4nk-pw"), {kOk, 0}},
        {"a domain account on a local account's session", "QV-WKS01", "alice",
         qvtest::interactiveLogon(7, u"CORP", u"jdoe", jdoePw), {STATUS_ACCESS_DENIED, 0}},
        {"another account's card", "QV-WKS01", "alice", certificateLogon(u"1234", u"ctr-1", 15),
         {STATUS_ACCESS_DENIED, 0}},
        {"the owner's card", "CORP", "jdoe", certificateLogon(u"1234", u"ctr-1", 15), {kOk, 0}},
        {"the owner by UPN", "CORP", "jdoe",
         qvtest::interactiveLogon(7, u"", u"jdoe@corp.example.com", jdoePw), {kOk, 0}},
        {"a local account of the domain owner's name", "CORP", "jdoe",
         qvtest::interactiveLogon(7, u"", u"jdoe", u"L0cal-jd0e"), {STATUS_ACCESS_DENIED, 0}},
        {"a session without a user has no owner to refuse for", "", "",
         qvtest::interactiveLogon(7, u"", u"frank", u"Fr4nk-pw"), {kOk, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::Session session;
        session.domain = c.sessionDomain;
        session.userName = c.sessionUser;
        // The session is set anew for each case, so no case depends on the owner that the one
        // before it left.
        qvsim::setSession(session);
        // Emptied right before the logon, so that the one call expected below is this case's own.
        qvsim::clearLsaCalls();
        EXPECT_EQ(logOn(c.buffer), c.expected);
        const auto calls = qvsim::lsaCalls();
        ASSERT_EQ(calls.size(), 1u);
        // The record must show the refusal that the caller got, even though the credentials
        // themselves were right. It holds the status unsigned, hence the cast.
        EXPECT_EQ(calls[0].status, static_cast<std::uint32_t>(c.expected.status));
    }
}

TEST_F(SimulatedLsa, APasswordChangeNeedsTheOldPasswordAndMeetsTheRule)
{
    // Takes the place of the fixture's alice, with the same password but in a state that demands a
    // change; the logon below confirms it.
    qvsim::addLocalAccount({"alice", "Pa55w0rd", 0, true, qvsim::PasswordState::MustChange});
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd")),
              (Result{STATUS_PASSWORD_MUST_CHANGE, 0}));

    EXPECT_EQ(changePassword(qvtest::changePasswordRequest(u"", u"alice", u"wrong", u"N3w-Pass")),
              STATUS_WRONG_PASSWORD);
    // An unknown account gets the same answer as a wrong old password. The two cannot be told
    // apart here, while a logon reports them with different sub-statuses.
    EXPECT_EQ(changePassword(qvtest::changePasswordRequest(u"", u"nobody", u"Pa55w0rd", u"N3w")),
              STATUS_WRONG_PASSWORD);
    // "N3w-Pass" has 8 characters, so a minimum of 9 refuses it and the minimum of 8 set
    // afterwards accepts it: a password of exactly the minimum length is enough.
    qvsim::setMinimumPasswordLength(9);
    EXPECT_EQ(changePassword(
                  qvtest::changePasswordRequest(u"", u"alice", u"Pa55w0rd", u"N3w-Pass")),
              STATUS_PASSWORD_RESTRICTION);
    qvsim::setMinimumPasswordLength(8);
    // The old password comes protected, as the module packs it.
    EXPECT_EQ(changePassword(qvtest::changePasswordRequest(u"QV-WKS01", u"alice",
                                                           protect(u"Pa55w0rd") + u'\0',
                                                           u"N3w-Pass")),
              kOk);
    // The change also clears the state: the same account answered STATUS_PASSWORD_MUST_CHANGE at
    // the start and now logs on.
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", u"N3w-Pass")), (Result{kOk, 0}));
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd")),
              (Result{STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD}));
    // LogonUserW must see the new password too, which shows that both ways to log on work on the
    // same accounts.
    HANDLE token = nullptr;
    EXPECT_TRUE(LogonUserW(u"alice", u".", u"N3w-Pass", LOGON32_LOGON_NETWORK,
                           LOGON32_PROVIDER_DEFAULT, &token));
    CloseHandle(token);

    // A domain account's password changes as well.
    qvsim::addDomainAccount({"CORP", "kim", "", "S-1-5-21-1-2-3-1201", "", "K1m-pw",
                             qvsim::PasswordState::ChangeRequired});
    // The request names the domain by its DNS name and the logon after it by "CORP", so both must
    // lead to one account. The minimum length of 8 still applies, and "K1m-new-pw" meets it with
    // 10 characters.
    EXPECT_EQ(changePassword(qvtest::changePasswordRequest(u"corp.example.com", u"kim",
                                                           u"K1m-pw", u"K1m-new-pw")),
              kOk);
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"CORP", u"kim", u"K1m-new-pw")),
              (Result{kOk, 0}));
}

// Starts from a request that is in order and spoils one thing at a time: the package, the
// connection, the size or the kind of message.
TEST_F(SimulatedLsa, PackageCallsRefuseWhatIsNoChangePasswordRequest)
{
    const Bytes request = qvtest::changePasswordRequest(u"", u"alice", u"Pa55w0rd", u"N3w");
    // Takes the block as a temporary, so that it lives until the call is over. The protocol status
    // starts at -1, which matches none of the expected statuses, so the comparison fails if the
    // call does not write it.
    const auto call = [&](ExactBlock&& block, ULONG package, HANDLE lsa) {
        NTSTATUS protocolStatus = -1;
        const NTSTATUS status = LsaCallAuthenticationPackage(
            lsa, package, block.data(), block.size(), nullptr, nullptr, &protocolStatus);
        EXPECT_EQ(protocolStatus, status);
        return status;
    };
    EXPECT_EQ(call(ExactBlock(request), kTestPackageId + 1, lsa_), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(call(ExactBlock(request), kTestPackageId, nullptr), STATUS_INVALID_HANDLE);
    // The fixed part of the request takes 80 bytes on a 64-bit system: 8 up to the first string,
    // four strings of 16 bytes, and 8 for the flag with its padding. One byte less must be refused
    // before the strings are looked at.
    EXPECT_EQ(call(ExactBlock(request, 79), kTestPackageId, lsa_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call(ExactBlock(request, request.size() - 1), kTestPackageId, lsa_),
              STATUS_INVALID_PARAMETER);
    // Too short even for the 4-byte message type, which therefore must not be read.
    EXPECT_EQ(call(ExactBlock(request, 3), kTestPackageId, lsa_), STATUS_INVALID_PARAMETER);
    // A well-formed buffer of another kind: its message type is 2, while a change-password request
    // has 7.
    EXPECT_EQ(call(ExactBlock(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd")),
                   kTestPackageId, lsa_),
              STATUS_INVALID_PARAMETER);
    // Nothing was changed.
    EXPECT_EQ(logOn(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd")), (Result{kOk, 0}));
}

// The numbers written into the buffers are offsets in the 64-bit structures. A string takes 16
// bytes, with Length at 0, MaximumLength at 2 and the text's offset at 8; domain, user name and
// password or PIN start at 8, 24 and 40. In a certificate logon the size of the CSP information is
// at 60 and its offset at 64.
TEST_F(SimulatedLsa, MalformedBuffersAreRefusedBeforeAnythingPastThemIsRead)
{
    insertJdoesCard();
    const Bytes good = qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd");
    const Bytes card = certificateLogon(u"1234", u"ctr-1");
    const std::size_t csp = 72 + 16;  // the CSP information after the padded PIN
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t size;  // the block's size
    };
    std::vector<Case> cases;
    // Works on its own copy, so good and card stay intact for the cases that follow.
    const auto changed = [](Bytes bytes, const std::function<void(Bytes&)>& change) {
        change(bytes);
        return bytes;
    };
    cases.push_back({"no message type", good, 3});
    cases.push_back({"another message type", changed(good, [](Bytes& b) { qvtest::putUlong(b, 0, 5); }),
                     good.size()});
    // One byte less than the 56 that the type and the three strings take: 8 + 3 * 16.
    cases.push_back({"55 bytes", good, 55});
    cases.push_back({"user name ending 2 bytes past the end",
                     changed(good, [&](Bytes& b) { qvtest::putUshort(b, 24, 12); }), good.size() - 16});
    // UTF-16 characters take 2 bytes, so a Length of 9 would end in the middle of one.
    cases.push_back({"user name of odd Length",
                     changed(good, [](Bytes& b) { qvtest::putUshort(b, 24, 9); }), good.size()});
    // The end of this text is 0xFFFFFFFFFFFFFFF0 + 32, which wraps around to 16 and so seems to
    // lie inside the block. A check that adds first and compares afterwards would let it through.
    cases.push_back({"password offset that wraps",
                     changed(good,
                             [](Bytes& b) {
                                 qvtest::putUlonglong(b, 48, 0xFFFFFFFFFFFFFFF0u);
                                 qvtest::putUshort(b, 40, 32);
                             }),
                     good.size()});
    // The fixed part of a certificate logon is 72 bytes, ending with the offset of the CSP
    // information at 64.
    cases.push_back({"71 bytes of a certificate logon", card, 71});
    cases.push_back({"PIN ending past the end",
                     changed(card, [&](Bytes& b) { qvtest::putUlonglong(b, 48, b.size() - 2); }),
                     card.size()});
    // The information is the last thing in the block. Starting one byte later with its size
    // unchanged, it ends one byte past the end.
    cases.push_back({"CSP information one past the end",
                     changed(card, [&](Bytes& b) { qvtest::putUlonglong(b, 64, csp + 1); }), card.size()});
    // The head is 40 bytes: its last field, the offset of the CSP name, is at 36, and the names
    // follow from 40.
    cases.push_back({"CSP information shorter than its head",
                     changed(card, [](Bytes& b) { qvtest::putUlong(b, 60, 39); }), card.size()});
    cases.push_back({"reader name starting at the information's end",
                     changed(card,
                             [&](Bytes& b) {
                                 std::uint32_t length = 0;
                                 std::memcpy(&length, b.data() + 60, 4);
                                 // Name offsets count characters from the end of the 40-byte head.
                                 // With a size of 100, for example, (100 - 40) / 2 is 30, and 40 +
                                 // 2 * 30 is 100, exactly the end, where not even a terminator has
                                 // room.
                                 qvtest::putUlong(b, csp + 28, (length - 40) / 2);
                             }),
                     card.size()});
    cases.push_back({"CSP name without its NUL inside the information",
                     changed(card,
                             [&](Bytes& b) {
                                 std::uint32_t name = 0;
                                 std::memcpy(&name, b.data() + csp + 36, 4);
                                 // Fills each zero byte from the start of the CSP name to the end
                                 // of the block. A search for the terminator then finds none and
                                 // would run on past the block unless it stops at the end of the
                                 // information.
                                 for (std::size_t at = csp + 40 + 2 * name; at < b.size(); ++at)
                                     if (b[at] == 0) b[at] = 'x';
                             }),
                     card.size()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logOnBlock(ExactBlock(c.bytes, c.size)), (Result{STATUS_INVALID_PARAMETER, 0}));
    }

    // What the checks let pass: a MaximumLength reaching past the block, a string of Length 0
    // pointing anywhere, characters at an odd offset.
    EXPECT_EQ(logOn(changed(good, [](Bytes& b) { qvtest::putUshort(b, 42, 0xFFFF); })),
              (Result{kOk, 0}));
    // Sets the offset of the domain, which is empty: with no characters to read, an offset of 1000
    // does no harm.
    EXPECT_EQ(logOn(changed(good, [](Bytes& b) { qvtest::putUlonglong(b, 16, 1000); })),
              (Result{kOk, 0}));
    // The fixed part with its LogonId is 64 bytes; the extra one makes the appended texts start at
    // 65. The user name then takes bytes 65 to 74 and the password starts at 75, so both have to
    // be read without assuming alignment.
    Bytes odd(65, 0);
    qvtest::putUlong(odd, 0, 2);
    qvtest::appendString(odd, 8, u"");
    qvtest::appendString(odd, 24, u"alice");
    qvtest::appendString(odd, 40, u"Pa55w0rd");
    EXPECT_EQ(logOn(odd), (Result{kOk, 0}));
}

// The six calls cover a success, a wrong password, a card, an unknown package, a password change
// and a cut-off buffer. Their results are not looked at here, since the record compared below
// contains the statuses.
TEST_F(SimulatedLsa, EveryCallIsRecordedWithoutAPasswordOrPin)
{
    insertJdoesCard();
    qvsim::clearLsaCalls();
    logOn(qvtest::interactiveLogon(2, u"CORP", u"jdoe", u"Jd0e-Passw0rd"));
    logOn(qvtest::interactiveLogon(7, u"", u"alice", u"Wr0ng-Pa55"));
    logOn(certificateLogon(u"1234", u"ctr-1"));
    logOn(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd"), kTestPackageId + 1);
    changePassword(qvtest::changePasswordRequest(u"", u"alice", u"Pa55w0rd", u"N3w-Pa55"));
    logOnBlock(ExactBlock(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd"), 3));

    // Calls refused for their package or their size are recorded with message type 0 and no names,
    // as nothing was taken from the buffer. For the card the UPN from its certificate stands as
    // the user, with reader and container behind it. The 7 of the password change is that
    // function's own message type, not an unlock.
    const std::vector<qvsim::LsaCall> expected = {
        {"LsaLogonUser", kTestPackageId, 2, "CORP", "jdoe", 0, 0},
        {"LsaLogonUser", kTestPackageId, 7, "", "alice", 0xC000006D, 0xC000006A},
        {"LsaLogonUser", kTestPackageId, 13, "", "jdoe@corp.example.com", 0, 0, kReader, "ctr-1"},
        {"LsaLogonUser", kTestPackageId + 1, 0, "", "", 0xC00000FE, 0},
        {"LsaCallAuthenticationPackage", kTestPackageId, 7, "", "alice", 0, 0},
        {"LsaLogonUser", kTestPackageId, 0, "", "", 0xC000000D, 0},
    };
    const auto calls = qvsim::lsaCalls();
    EXPECT_EQ(calls, expected);
    // Fragments are searched for instead of whole passwords, so that a part of one would be
    // noticed too. "Jd0e" is written with a zero and therefore does not match the user name jdoe.
    for (const auto& call : calls)
        for (const std::string& text : {call.domain, call.user})
            for (const char* secret : {"Jd0e", "Wr0ng", "1234", "Pa55", "N3w"})
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
    qvsim::clearLsaCalls();
    EXPECT_TRUE(qvsim::lsaCalls().empty());
}

TEST_F(SimulatedLsa, OutputsNotAskedForMayBeNull)
{
    ExactBlock block(qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd"));
    EXPECT_EQ(LsaLogonUser(lsa_, nullptr, Interactive, kTestPackageId, block.data(), block.size(),
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
              STATUS_SUCCESS);
    // Without a place to return the profile, the logon must not leave a buffer allocated, because
    // the caller could not free it.
    EXPECT_EQ(qvsim::liveLsaReturnBuffers(), 0u);
    // A missing buffer is refused by the return value alone, as there is no sub-status to write to
    // either.
    EXPECT_EQ(LsaLogonUser(lsa_, nullptr, Interactive, kTestPackageId, nullptr, 0, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
