// The LogonUI stand-in's session against the sample module, in the test's process: the user
// array handed over before Advise, the user's list, check-box and link steps, a cancel after the
// N-th QueryContinue, the host's own submit on auto-logon, and what the session keeps of every
// submit for tests (status texts, the last serialization's bytes, the LSA's answers, who is
// signed in).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/domain.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/seams.h"
#include "platform/sim/system_info.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/tools/logonui/sample_session_fixture.h"
#include "tests/tools/logonui/session_log_reads.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/sinks.h"
#include "tools/logonui/session.h"

namespace {

using qvlogonui::Session;
using qvlogonui::SessionOptions;
using qvlogonui::SubmitOutcome;
using qvtest::moduleCalls;

constexpr const char16_t* kPassword = u"Demo-Passw0rd";

// The sample module's fields.
enum Field : DWORD { kImage, kTitle, kPasswordField, kSubmit, kStatus, kRemember, kDomain, kHelp };

class SessionStepsTest : public qvtest::SampleSessionTest {
protected:
    static SessionOptions sample() { return SessionOptions{QV_SAMPLE_MODULE}; }
};

// What the sample module reported it received ("sample module: " lines).
std::vector<std::string> moduleSaid()
{
    const std::string prefix = "sample module: ";
    std::vector<std::string> lines;
    for (const auto& line : qvsim::debugOutput())
        if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    return lines;
}

long position(const std::vector<std::string>& calls, const std::string& call)
{
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == call) return static_cast<long>(i);
    return -1;
}

// ---- The user array -----------------------------------------------------------------------------

struct ArrayCase {
    const char* name;
    DWORD major;
    DWORD minor;
    bool play;                                           // SessionOptions::playUserArray
    std::optional<std::vector<qvlogonui::LogonUser>> given;  // SessionOptions::arrayUsers
    std::optional<std::size_t> held;  // the users the array held; none: no array
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class UserArrayStep : public SessionStepsTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(UserArrayStep, ArrayGoesToTheProviderBeforeAdviseFromWindows8On)
{
    const ArrayCase& c = GetParam();
    qvsim::addLocalAccount({"alice", "Alice-Passw0rd"});
    qvsim::OsVersionRecord version;
    version.majorVersion = c.major;
    version.minorVersion = c.minor;
    qvsim::setOsVersionRecord(version);
    SessionOptions options = sample();
    options.playUserArray = c.play;
    options.arrayUsers = c.given;
    Session session(options);
    ASSERT_TRUE(session.play());

    const auto calls = moduleCalls(session);
    const auto records = session.log().records();
    const auto setRecord = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.method == "SetUserArray";
    });
    const bool asked = std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.object == "user array" && record.method == "GetCount";
    });
    if (c.held) {
        ASSERT_NE(setRecord, records.end());
        EXPECT_EQ(setRecord->arguments, "user array, " + std::to_string(*c.held) + " user(s)");
        EXPECT_EQ(*setRecord->result, S_OK);
        EXPECT_TRUE(asked);  // the module read it
        const long set = position(calls, "provider.SetUserArray");
        EXPECT_LT(position(calls, "provider.SetUsageScenario"), set);
        EXPECT_LT(set, position(calls, "provider.Advise"));
        ASSERT_NE(session.playedUserArray(), nullptr);
        EXPECT_EQ(session.playedUserArray()->size(), *c.held);
    } else {
        EXPECT_EQ(setRecord, records.end());
        EXPECT_FALSE(asked);
        EXPECT_EQ(session.playedUserArray(), nullptr);
    }
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserArrayStep,
    ::testing::Values(
        // The machine's enabled local accounts.
        ArrayCase{"MachineUsers", 10, 0, true, std::nullopt, 2},
        ArrayCase{"Windows8", 6, 2, true, std::nullopt, 2},
        ArrayCase{"GivenUsers", 10, 0, true,
                  std::vector<qvlogonui::LogonUser>{{"CORP\\jdoe", "S-1-5-21-1-2-3-1104"}},
                  1},
        ArrayCase{"NoneAskedFor", 10, 0, false, std::nullopt, std::nullopt},
        // Windows 7's LogonUI has no user array.
        ArrayCase{"Windows7", 6, 1, true, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ArrayCase>& info) { return info.param.name; });

TEST_F(SessionStepsTest, ArrayUsersNameTheMachineAndTheirSids)
{
    Session session(sample());
    ASSERT_TRUE(session.play());
    const auto* array = session.playedUserArray();
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->size(), 1u);
    EXPECT_EQ(array->at(0).user().qualifiedName, qvsim::computerName() + "\\demo");
    EXPECT_EQ(array->at(0).user().sid, qvsim::localAccounts().front().sid);
}

TEST_F(SessionStepsTest, ArrayTheModuleKeepsIsReported)
{
    behave("keep-user-array");
    Session session(sample());
    ASSERT_TRUE(session.play());
    session.unload();
    const auto problems = session.report().problems();
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(problems.front().starts_with("the module did not give the user array back: "))
        << problems.front();
}

// ---- The user's steps on the selected tile ------------------------------------------------------

TEST_F(SessionStepsTest, ListCheckBoxAndLinkReachTheSelectedTile)
{
    Session session(sample());
    EXPECT_FALSE(session.choose(kDomain, 0));  // nothing selected yet
    ASSERT_TRUE(session.play());
    const std::size_t selected = *session.selectedTile();

    EXPECT_TRUE(session.choose(kDomain, 0));
    EXPECT_TRUE(session.check(kRemember, false));
    // The tile refuses an item it does not list and a field that is no check box; the screen
    // keeps what it showed.
    EXPECT_FALSE(session.choose(kDomain, 2));
    EXPECT_FALSE(session.check(kDomain, true));
    EXPECT_FALSE(session.click(kTitle));

    const auto fields = session.tiles()[selected].fields;
    EXPECT_EQ(fields[kDomain].selectedItem, 0u);
    EXPECT_EQ(fields[kRemember].checked, false);
    EXPECT_EQ(moduleSaid(), (std::vector<std::string>{"SetComboBoxSelectedValue(field 6, item 0)",
                                                      "SetCheckboxValue(field 5, unchecked)"}));

    // The link asks for a new enumeration from a thread of the provider: the host waits for it
    // and enumerates on its own thread.
    ASSERT_TRUE(session.click(kHelp));
    ASSERT_TRUE(session.waitForCredentialsChanged(std::chrono::seconds(30)));
    EXPECT_TRUE(session.processEvents());
    const auto calls = moduleCalls(session);
    const long clicked = position(calls, "tile 1.CommandLinkClicked");
    ASSERT_GE(clicked, 0);
    EXPECT_EQ(std::count(calls.begin() + clicked, calls.end(), "provider.GetCredentialCount"), 1);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// LogonUI's two threads selecting two tiles at the same moment: the tile selected before is
// deselected first, the two SetSelected calls come on two threads, and LogonUI shows one tile
// selected after, the one whose SetSelected returned last, whichever of the two that is; the next
// selection deselects that one. Twice the same tile, or one that is not there, is no such step.
TEST_F(SessionStepsTest, OfTwoSelectionsAtOnceTheOneThatReturnedLastStaysSelected)
{
    serializations("logon . demo");  // the serializing tile makes a third
    struct Case {
        std::size_t last;  // the tile whose SetSelected is held until the other's returned
        const char* seam;  // where the sample module holds it
    };
    for (const Case& held : {Case{1, "sample: Tile B selected"}, Case{2, "sample: Tile C selected"}}) {
        SCOPED_TRACE("tile " + std::to_string(held.last) + " returns last");
        Session session(sample());
        ASSERT_FALSE(session.start());
        ASSERT_GE(session.tiles().size(), 3u);
        ASSERT_TRUE(session.select(0));
        EXPECT_FALSE(session.selectTwoAtOnce(1, 1));
        EXPECT_FALSE(session.selectTwoAtOnce(1, session.tiles().size()));

        const std::size_t other = held.last == 1 ? 2 : 1;
        qvsim::holdSeam(held.seam, 1);
        auto both = std::async(std::launch::async, [&] { return session.selectTwoAtOnce(1, 2); });
        const bool wasHeld = qvsim::waitUntilSeamHeld(held.seam, 1, std::chrono::seconds(30));
        // The other tile's SetSelected has returned once its record has a result.
        const std::string otherCall = "tile " + std::to_string(other) + ".SetSelected";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool otherReturned = false;
        while (wasHeld && !otherReturned && std::chrono::steady_clock::now() < until) {
            const long at = qvtest::position(session, otherCall);
            otherReturned = at >= 0 && session.log().records()[static_cast<std::size_t>(at)].result;
            if (!otherReturned) std::this_thread::yield();
        }
        qvsim::releaseSeam(held.seam);
        ASSERT_TRUE(both.get());
        ASSERT_TRUE(wasHeld) << "tile " << held.last << "'s SetSelected never reached the seam";
        ASSERT_TRUE(otherReturned) << otherCall << " did not return within 30 s";

        const auto tiles = session.tiles();
        EXPECT_FALSE(tiles[0].selected);
        EXPECT_TRUE(tiles[held.last].selected);
        EXPECT_FALSE(tiles[other].selected);
        EXPECT_EQ(session.selectedTile(), held.last);
        const auto records = session.log().records();
        const long deselected = qvtest::position(session, "tile 0.SetDeselected");
        const long first = qvtest::position(session, "tile 1.SetSelected");
        const long second = qvtest::position(session, "tile 2.SetSelected");
        ASSERT_GE(deselected, 0);
        ASSERT_GT(first, deselected);
        ASSERT_GT(second, deselected);
        EXPECT_NE(records[static_cast<std::size_t>(first)].threadId,
                  records[static_cast<std::size_t>(second)].threadId);

        // LogonUI deselects the tile it shows selected, and only that one.
        ASSERT_TRUE(session.select(0));
        EXPECT_GT(qvtest::position(session, "tile " + std::to_string(held.last) + ".SetDeselected"),
                  second);
        EXPECT_EQ(qvtest::position(session, "tile " + std::to_string(other) + ".SetDeselected"), -1);
        EXPECT_EQ(session.selectedTile(), 0u);
        session.unload();
        EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
    }
}

// A tile that loads in the background shows its fields through its events: the host waits for
// a field to show in the selected tile.
TEST_F(SessionStepsTest, WaitForFieldEndsWhenTheFieldShowsInTheSelectedTile)
{
    Session session(sample());
    EXPECT_FALSE(session.waitForField(kStatus, std::chrono::milliseconds(0)));  // no selection
    ASSERT_TRUE(session.play());
    // The sample shows its status text when selected; its list shows with two items.
    EXPECT_TRUE(session.waitForField(kStatus, std::chrono::seconds(30)));
    EXPECT_TRUE(session.waitForField(kDomain, std::chrono::seconds(30)));
    // The link shows only in a deselected tile, and no such field exists.
    EXPECT_FALSE(session.waitForField(kHelp, std::chrono::milliseconds(1)));
    EXPECT_FALSE(session.waitForField(99, std::chrono::milliseconds(1)));
}

// QueryContinue answers S_OK to the first N calls and S_FALSE from then on; without a cancel it
// never answers S_FALSE.
TEST(ConnectStatusCancel, QueryContinueTurnsAfterTheNthCall)
{
    struct Case {
        std::optional<unsigned> cancelAfter;
        std::vector<HRESULT> answers;
    };
    const Case cases[] = {
        {std::nullopt, {S_OK, S_OK, S_OK, S_OK}},
        {0u, {S_FALSE, S_FALSE, S_FALSE, S_FALSE}},
        {1u, {S_OK, S_FALSE, S_FALSE, S_FALSE}},
        {3u, {S_OK, S_OK, S_OK, S_FALSE}},
    };
    for (const auto& c : cases) {
        qvlogonui::CallLog log;
        qvlogonui::ConnectStatus status(log, "tile 0 connect status", c.cancelAfter);
        std::vector<HRESULT> answers;
        for (int i = 0; i < 4; ++i) answers.push_back(status.QueryContinue());
        EXPECT_EQ(answers, c.answers) << c.cancelAfter.value_or(99);
    }
}

TEST_F(SessionStepsTest, CancelAfterTheFirstQueryContinueLetsTheTileGoOn)
{
    serializations("logon . demo");
    Session session(sample());
    ASSERT_FALSE(session.start());
    ASSERT_TRUE(session.select(kSerializingTile));
    ASSERT_TRUE(session.type(kPasswordField, kPassword));
    // The sample's Connect asks once: the user cancels only after that.
    const auto late = session.submitCancellingAfter(1);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->cancelAfter, 1u);
    EXPECT_EQ(late->statusMessages.back(), "QueryContinue answered S_OK");
    EXPECT_TRUE(late->lsa);
    const auto early = session.submitCancellingAfter(0);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->statusMessages.back(), "QueryContinue answered S_FALSE");
    EXPECT_FALSE(early->lsa);
}

// ---- Auto-logon ---------------------------------------------------------------------------------

struct AutoCase {
    const char* name;
    const char* behaviour;
    bool selectFirst;  // the user selects the serializing tile; else LogonUI's own play
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoLogon : public SessionStepsTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoLogon, HostSubmitsTheTileAtOnce)
{
    const AutoCase& c = GetParam();
    behave(c.behaviour);
    serializations("logon . demo");
    Session session(sample());
    if (c.selectFirst) {
        ASSERT_FALSE(session.start());
        EXPECT_TRUE(session.submits().empty());
        ASSERT_TRUE(session.select(kSerializingTile));
    } else {
        ASSERT_TRUE(session.play());
    }

    const auto submits = session.submits();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_TRUE(submits[0].automatic);
    EXPECT_EQ(submits[0].tile, kSerializingTile);
    EXPECT_EQ(submits[0].connect, S_OK);
    EXPECT_EQ(submits[0].response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    // Nothing was typed: the LSA refuses the empty password, and the tile hears it.
    ASSERT_TRUE(submits[0].lsa);
    EXPECT_EQ(submits[0].reportResult, S_OK);
    EXPECT_EQ(session.selectedTile(), kSerializingTile);
    // One selection: LogonUI does not select again what the auto-logon selected.
    const auto calls = moduleCalls(session);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tile 2.SetSelected"), 1);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoLogon,
    ::testing::Values(AutoCase{"FromTheEnumeration", "auto-logon", false},
                      AutoCase{"FromSetSelected", "auto-on-select", true}),
    [](const ::testing::TestParamInfo<AutoCase>& info) { return info.param.name; });

TEST_F(SessionStepsTest, WithoutAutoLogonNothingIsSubmittedUnasked)
{
    serializations("logon . demo");
    Session session(sample());
    ASSERT_FALSE(session.start());
    ASSERT_TRUE(session.select(kSerializingTile));
    EXPECT_TRUE(session.submits().empty());
    EXPECT_TRUE(qvsim::lsaCalls().empty());
}

// ---- What the session keeps for tests -----------------------------------------------------------

TEST_F(SessionStepsTest, SubmitsStatusTextsBytesAndLsaAnswersAreKept)
{
    serializations("logon . demo;none;logon . demo");
    Session session(sample());
    ASSERT_FALSE(session.start());
    ASSERT_TRUE(session.select(kSerializingTile));
    EXPECT_TRUE(session.lastSerializationBytes().empty());
    EXPECT_FALSE(session.signedInUser());

    ASSERT_TRUE(session.type(kPasswordField, u"Wrong-Passw0rd"));
    ASSERT_TRUE(session.submit());
    EXPECT_FALSE(session.signedInUser());
    ASSERT_TRUE(session.submit());  // no serialization: the last one's bytes stay
    ASSERT_TRUE(session.type(kPasswordField, kPassword));
    ASSERT_TRUE(session.submit());

    const auto submits = session.submits();
    ASSERT_EQ(submits.size(), 3u);
    for (const auto& submit : submits) EXPECT_FALSE(submit.automatic);
    EXPECT_FALSE(submits[1].serialization);
    EXPECT_EQ(session.statusTexts(),
              (std::vector<std::string>{"Checking the sign-in", "QueryContinue answered S_OK",
                                        "Checking the sign-in", "QueryContinue answered S_OK",
                                        "Checking the sign-in", "QueryContinue answered S_OK"}));

    const auto answers = session.lsaAnswers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, static_cast<NTSTATUS>(0xC000006Du));
    EXPECT_EQ(answers[1].status, STATUS_SUCCESS);
    EXPECT_EQ(answers[1].domain, ".");
    EXPECT_EQ(answers[1].user, "demo");
    EXPECT_EQ(session.signedInUser(), ".\\demo");

    const auto& bytes = session.lastSerializationBytes();
    const auto expected = qvtest::interactiveLogon(2, u".", u"demo", kPassword);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()),
              std::vector<std::uint8_t>(expected.begin(), expected.end()));
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

}  // namespace
