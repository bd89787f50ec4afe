// The machine domain name for typed names, and the translations of account names between SAM
// form, UPN and DN, against the simulated machine's domains and accounts. Each test runs in a
// process of its own under CTest, so the kept machine domain name starts empty in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "directory/domain/domain_join.h"
#include "directory/domain/name_translation.h"
#include "platform/kernel32.h"
#include "platform/netapi32.h"
#include "platform/ntdsapi.h"
#include "platform/secext.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain_accounts.h"
#include "runtime/module_thread.h"
#include "tests/directory/machine_test.h"
#include "tests/support/corp_machine.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using namespace nc::domain;
using qvtest::LogLine;
using qvtest::Membership;
namespace corp = qvtest::corp;

bool contains(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The position of `line` in `lines`, or lines.size().
std::size_t positionOf(const std::vector<LogLine>& lines, const LogLine& line)
{
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Lookups run on threads that can outlive the call that started them, so the teardown first waits
// for the module's reference count to fall to zero and only then counts what is still held.
class NameTest : public qvtest::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The base has just reset the machine, so the domains and accounts have to be added after
        // it.
        corp::setUp();
    }
    void TearDown() override
    {
        // Every lookup thread has ended and given back what it took.
        EXPECT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 0; }));
        // Reliable only after the wait above, since a lookup still running may rightly hold a
        // binding or a result.
        EXPECT_EQ(qvsim::liveDsBindings(), 0u) << "a DsUnBindW is missing";
        EXPECT_EQ(qvsim::liveDsNameResults(), 0u) << "a DsFreeNameResultA is missing";
        // Last, because it resets the simulated machine whose counts were just read.
        MachineTest::TearDown();
    }
};

// ---- GetMachineDomainName -----------------------------------------------------------------------

struct MachineDomainCase {
    const char* name;
    Membership membership;
    // Which of the two questions is asked first, to show that neither answer is stored as the
    // other's.
    bool flagFirst;
    // The expected answer for a true flag; with a false flag it is the computer's name in each
    // row.
    const char* withFlag;
};

// Makes a failing test print the row's name in place of the raw bytes of the struct.
void PrintTo(const MachineDomainCase& c, std::ostream* os) { *os << c.name; }

class MachineDomainNameTest : public NameTest,
                              public ::testing::WithParamInterface<MachineDomainCase> {};

// The answer is kept for the life of the process, separately for each flag. With a single kept
// value the second question would return the first one's answer, which is why rows exist for both
// orders.
TEST_P(MachineDomainNameTest, EachFlagKeepsItsOwnAnswer)
{
    const MachineDomainCase& c = GetParam();
    qvtest::setMembership(c.membership);
    const auto ask = [](bool flag) { return GetMachineDomainName(flag); };
    if (c.flagFirst) {
        EXPECT_EQ(ask(true), c.withFlag);
        EXPECT_EQ(ask(false), corp::kComputer);
    } else {
        EXPECT_EQ(ask(false), corp::kComputer);
        EXPECT_EQ(ask(true), c.withFlag);
    }
    // Kept: the machine's later changes do not reach the answers.
    qvsim::setComputerName("OTHER");
    // Leaving the domain and renaming the computer would change both answers if they were worked
    // out again.
    qvsim::setWorkgroup("WORKGROUP");
    EXPECT_EQ(ask(true), c.withFlag);
    EXPECT_EQ(ask(false), corp::kComputer);
}

// The domain's flat name CORP comes back in lower case, while "AzureAD" keeps its capitals. A
// hybrid machine answers with its domain, not with AzureAD.
INSTANTIATE_TEST_SUITE_P(
    Machines, MachineDomainNameTest,
    ::testing::Values(MachineDomainCase{"DomainFlagFirst", Membership::kDomain, true, "corp"},
                      MachineDomainCase{"DomainFlagLast", Membership::kDomain, false, "corp"},
                      MachineDomainCase{"HybridFlagFirst", Membership::kHybrid, true, "corp"},
                      MachineDomainCase{"AzureOnlyFlagFirst", Membership::kAzureOnly, true,
                                        "AzureAD"},
                      MachineDomainCase{"AzureOnlyFlagLast", Membership::kAzureOnly, false,
                                        "AzureAD"},
                      MachineDomainCase{"Workgroup", Membership::kWorkgroup, true, "qv-wks01"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed lookup gives an empty string, and keeping that would leave the process without a name
// after one passing error. Each flag is therefore asked again once its failure is over.
TEST_F(NameTest, AnEmptyMachineDomainNameIsNotKept)
{
    qvtest::setMembership(Membership::kDomain);
    qvsim::injectFailure("NetGetJoinInformation", ERROR_ACCESS_DENIED, -1);
    EXPECT_EQ(GetMachineDomainName(true), "");
    qvsim::clearFailure("NetGetJoinInformation");
    EXPECT_EQ(GetMachineDomainName(true), "corp");

    // Fails a single call, so the second question succeeds without clearing anything.
    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(GetMachineDomainName(false), "");
    EXPECT_EQ(GetMachineDomainName(false), corp::kComputer);
}

// ---- TranslateSamToUpnCompatible ----------------------------------------------------------------

const LogLine kLaunchTranslateName{"DEBUG",
                                   "Launching background task: getUpnFromSamUsingTranslateName"};
const LogLine kLaunchDsCrackNames{"DEBUG",
                                  "Launching background task: getUpnFromSamUsingDsCrackNames"};
const LogLine kTranslateNameFailed{"DEBUG", "Unable to get UPN from SAM using TranslateName"};
const LogLine kDsCrackNamesFailed{"DEBUG", "Unable to get UPN from SAM using DsCrackNames"};

TEST_F(NameTest, SamToUpnTakesDsCrackNamesWhenTranslateNameFailsAtOnce)
{
    // One lookup fails at once and the other is held, so the test fixes the order in which they
    // end without relying on timing.
    qvsim::injectFailure("TranslateNameW", ERROR_NO_SUCH_DOMAIN);
    qvsim::holdCalls("DsCrackNamesA");
    std::vector<LogLine> lines;
    // The call blocks until a lookup answers, so it runs on a thread of its own while the test
    // controls the held function. That thread writes `lines`, which may be read only after
    // upn.get().
    auto upn = std::async(std::launch::async, [&] {
        std::string answer;
        lines = qvtest::logged([&] { answer = TranslateSamToUpnCompatible("CORP\\jdoe"); });
        return answer;
    });
    ASSERT_TRUE(qvsim::waitUntilHeld("DsCrackNamesA"));
    // The TranslateName lookup has failed and its thread ended; the answer waits for DsCrackNames.
    ASSERT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 1; }));
    EXPECT_EQ(qvsim::endedCalls("TranslateNameW"), 1u);
    // One failure is not yet the answer: the call must go on waiting while the other lookup may
    // still succeed.
    EXPECT_FALSE(qvtest::isReady(upn));
    qvsim::releaseCalls("DsCrackNamesA");
    EXPECT_EQ(upn.get(), corp::kJdoeUpn);

    EXPECT_LT(positionOf(lines, kLaunchTranslateName), positionOf(lines, kLaunchDsCrackNames));
    // positionOf gives lines.size() for a missing line, so this proves that the second launch was
    // logged, and with the comparison above, the first as well.
    EXPECT_LT(positionOf(lines, kLaunchDsCrackNames), lines.size());
    EXPECT_TRUE(contains(lines, kTranslateNameFailed));
    EXPECT_FALSE(contains(lines, kDsCrackNamesFailed));

    const qvsim::NameCall crack = qvsim::nameCalls("DsCrackNamesA").at(0);
    EXPECT_EQ(crack.names, std::vector<std::string>{"CORP\\jdoe"});
    EXPECT_EQ(crack.flags, DWORD{DS_NAME_FLAG_TRUST_REFERRAL});
    EXPECT_EQ(crack.offered, DWORD{DS_NT4_ACCOUNT_NAME});
    EXPECT_EQ(crack.desired, DWORD{DS_USER_PRINCIPAL_NAME});
}

TEST_F(NameTest, SamToUpnAnswersWithTranslateNameWhileDsCrackNamesIsHeld)
{
    qvsim::holdCalls("DsCrackNamesA");
    // Returns although the other lookup is stuck: the first name found is the answer, and the
    // slower thread is not waited for.
    EXPECT_EQ(TranslateSamToUpnCompatible("CORP\\jdoe"), corp::kJdoeUpn);
    // The losing lookup is still under way; let go, it ends and releases what it holds (the
    // fixture checks the bindings, the results and the module's threads).
    EXPECT_EQ(qvsim::endedCalls("DsCrackNamesA"), 0u);
    // The losing thread may not have reached the call yet, so wait for it before counting its
    // binding.
    ASSERT_TRUE(qvsim::waitUntilHeld("DsCrackNamesA"));
    EXPECT_EQ(qvsim::liveDsBindings(), 1u);
    // Without the release the thread would never end, and the fixture's wait for the module's
    // threads would fail.
    qvsim::releaseCalls("DsCrackNamesA");
}

TEST_F(NameTest, SamToUpnIsEmptyWhenBothLookupsFail)
{
    struct Case {
        const char* name;
        const char* sam;
        void (*setUp)();
    };
    // The "ghost" account is unknown, so TranslateName finds nothing while DsCrackNames fails in
    // the way the row names. The last row uses the known account "jdoe", so only the unreachable
    // domain can be the cause.
    const Case cases[] = {
        {"unknown name", "CORP\\ghost", [] {}},
        {"DsBindW fails", "CORP\\ghost", [] { qvsim::injectFailure("DsBindW", 5); }},
        {"DsCrackNamesA fails", "CORP\\ghost",
         [] { qvsim::injectFailure("DsCrackNamesA", ERROR_INVALID_PARAMETER); }},
        {"domain unreachable", "CORP\\jdoe", [] { qvsim::setDomainUnreachable("CORP"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh machine; otherwise the failures and call counts of the row
        // before would carry over.
        qvsim::reset();
        corp::setUp();
        c.setUp();
        std::vector<LogLine> lines;
        // A value that no lookup returns, so the empty result below must come from the call
        // itself.
        std::string upn = "?";
        lines = qvtest::logged([&] { upn = TranslateSamToUpnCompatible(c.sam); });
        EXPECT_EQ(upn, "");
        // Both lookups ended before the answer came.
        EXPECT_EQ(qvsim::endedCalls("TranslateNameW"), qvsim::callCount("TranslateNameW"));
        // Counted even where the bind itself fails: the lookup ran once and did not retry.
        EXPECT_EQ(qvsim::endedCalls("DsBindW"), 1u);
        EXPECT_TRUE(contains(lines, kTranslateNameFailed));
        EXPECT_TRUE(contains(lines, kDsCrackNamesFailed));
        // Checked for each row, because the fixture looks only after the last one.
        EXPECT_EQ(qvsim::liveDsBindings(), 0u);
        EXPECT_EQ(qvsim::liveDsNameResults(), 0u);
    }
}

// ---- TranslateUpnToSamCompatible ----------------------------------------------------------------

// The log's own text of what `body` wrote.
template <typename F>
std::string loggedText(F body)
{
    // Captures the raw text, since the check of the doubled line end needs the exact characters.
    qvtest::StderrCapture capture;
    body();
    return capture.text();
}

TEST_F(NameTest, UpnToSamAndItsWarnings)
{
    EXPECT_EQ(TranslateUpnToSamCompatible(corp::kJdoeUpn), "CORP\\jdoe");
    // The SAM name is looked up, not cut from the UPN: "Lena.Berg" is "lena" in the domain EMEA.
    EXPECT_EQ(TranslateUpnToSamCompatible("Lena.Berg@emea.example.org"), "EMEA\\lena");

    // The system text keeps its line end, before the one that ends the log line.
    std::string text = loggedText([] {
        EXPECT_EQ(TranslateUpnToSamCompatible("ghost@corp.example.com"), "");
    });
    EXPECT_EQ(qvtest::logLineLevel(text, "Unable to find SAM name or check memory for function "
                                         "TranslateNameW:     error: 0x534 - No mapping between "
                                         "account names and security IDs was done."),
              "WARN");
    EXPECT_NE(text.find("security IDs was done.\r\n\r\n"), std::string::npos) << text;

    // Lets one call pass and fails the next, which reaches the second of the two warnings; the
    // unknown name above failed on its first call.
    qvsim::injectFailure("TranslateNameW", ERROR_NO_SUCH_DOMAIN, 1, 1);
    text = loggedText([] { EXPECT_EQ(TranslateUpnToSamCompatible(corp::kJdoeUpn), ""); });
    EXPECT_EQ(qvtest::logLineLevel(text, "Unable to translate name using TranslateNameW:     "
                                         "error: 0x54b - The specified domain either does not "
                                         "exist or could not be contacted."),
              "WARN");
    EXPECT_NE(text.find("could not be contacted.\r\n\r\n"), std::string::npos) << text;
    // A translation that succeeds takes two calls, the unknown name stops after one, and the
    // injected failure hits the second of two: 2 + 2 + 1 + 2 = 7.
    EXPECT_EQ(qvsim::callCount("TranslateNameW"), 2u + 2u + 1u + 2u);
}

TEST_F(NameTest, FullyQualifiedDnByUpnOrSamName)
{
    EXPECT_EQ(getNameFullyQualifiedDN(corp::kJdoeUpn, true), corp::kJdoeDn);
    EXPECT_EQ(getNameFullyQualifiedDN("CORP\\jdoe", false), corp::kJdoeDn);
    EXPECT_EQ(qvsim::nameCalls("TranslateNameA").at(0).offered, DWORD{NameUserPrincipal});
    // Each lookup makes two calls, so index 0 is the first call of the UPN lookup and index 2 that
    // of the SAM lookup.
    EXPECT_EQ(qvsim::nameCalls("TranslateNameA").at(2).offered, DWORD{NameSamCompatible});

    // The second row names an existing account but offers it as a UPN, so it is not found: the
    // flag decides the format and the text is not examined.
    for (const auto& row : {std::pair{"ghost@corp.example.com", true},
                            std::pair{"CORP\\jdoe", true}}) {
        const auto& name = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& isUpn = row.second;
        SCOPED_TRACE(name);
        const auto lines = logged([&] { EXPECT_EQ(getNameFullyQualifiedDN(name, isUpn), ""); });
        EXPECT_TRUE(contains(
            lines, {"DEBUG", "Unable to get fully qualified DN name using TranslateName"}));
    }
    // The first call succeeds and the second fails; the result must then be empty, not a partly
    // filled name.
    qvsim::injectFailure("TranslateNameA", ERROR_NO_SUCH_DOMAIN, 1, 1);
    EXPECT_EQ(getNameFullyQualifiedDN(corp::kJdoeUpn, true), "");
}

TEST_F(NameTest, LastErrorTextHasTheCodeInHexAndTheSystemText)
{
    // Set directly before the call that reads it, because other system calls may overwrite the
    // thread's last error.
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(getLastErrorText(), "    error: 0x6ba - The RPC server is unavailable.\r\n");
    // A code without a system message still gives the prefix and the hex code, but then no text
    // and no line end.
    SetLastError(0x12345);
    EXPECT_EQ(getLastErrorText(), "    error: 0x12345 - ");
}

}  // namespace
