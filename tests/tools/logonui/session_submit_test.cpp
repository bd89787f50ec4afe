// The submit step and the remote logon of the LogonUI stand-in's session, against the sample
// module's serializing tile and remote filter, in the test's process: what reaches the module
// (its debugger output), what reaches the simulated LSA (its record), what the host frees, and
// the cases in which nothing goes to the LSA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/tools/logonui/sample_session_fixture.h"
#include "tests/tools/logonui/session_log_reads.h"
#include "tools/logonui/lsa_handoff.h"
#include "tools/logonui/session.h"

namespace {

using qvlogonui::RemoteLogon;
using qvlogonui::RemoteLogonKind;
using qvlogonui::RemoteOutcome;
using qvlogonui::Session;
using qvlogonui::SessionOptions;
using qvlogonui::SubmitOutcome;
using qvtest::position;

// Used both as the field id passed to type() and, in the masking test, as an index into a tile's
// fields, so the id and the position in that vector have to stay the same number.
constexpr DWORD kPasswordField = 2;
// NTSTATUS is signed and failure codes have the top bit set, so the codes are written as unsigned
// literals and cast. They are cast back to std::uint32_t where they are compared with the
// simulated LSA's record.
constexpr NTSTATUS kLogonFailure = static_cast<NTSTATUS>(0xC000006Du);
// Expected as the sub-status beside kLogonFailure: the main status says only that the logon
// failed, and the sub-status says that the password was the reason.
constexpr NTSTATUS kWrongPassword = static_cast<NTSTATUS>(0xC000006Au);
constexpr NTSTATUS kMustChange = static_cast<NTSTATUS>(0xC0000224u);

class SessionSubmitTest : public qvtest::SampleSessionTest {
protected:
    // Sets the module and the scenario and leaves the other options at their defaults. The remote
    // tests build on the result, so a change here reaches them as well.
    static SessionOptions sample(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON)
    {
        SessionOptions options{QV_SAMPLE_MODULE};
        options.scenario = scenario;
        return options;
    }

    // Starts the session and selects the serializing tile.
    static void toSerializingTile(Session& session)
    {
        // start() gives something that tests false when the session came up, hence ASSERT_FALSE.
        // The ASSERT macros need a function returning void, and a failure here leaves this helper
        // but not the test that called it.
        ASSERT_FALSE(session.start());
        ASSERT_TRUE(session.select(kSerializingTile));
    }
};

// The module's debugger lines that start with `prefix` ("sample module: ").
std::vector<std::string> moduleSaid(const std::string& prefix = "sample module: ")
{
    // Lines without the prefix are dropped and the prefix is cut off the rest, in the order they
    // were written. So "sample module: Connect: QueryContinue answered S_OK" comes back as
    // "Connect: QueryContinue answered S_OK".
    std::vector<std::string> lines;
    for (const auto& line : qvsim::debugOutput())
        if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    return lines;
}

// Both names must match in full: "tile 2" does not match records of "tile 2 connect status".
bool logged(const Session& session, const std::string& object, const std::string& method)
{
    // Kept in a local so that begin() and end() below belong to one and the same sequence.
    const auto records = session.log().records();
    return std::any_of(records.begin(), records.end(), [&](const auto& record) {
        return record.object == object && record.method == method;
    });
}

// The position of the first record of object.method; -1 when there is none.
long position(const Session& session, const std::string& object, const std::string& method)
{
    // An overload beside qvtest::position, which takes "object.method" as one string. The -1 for a
    // missing call is lower than any real position, so a comparison of two positions says
    // something only once the lower one is known to be there.
    const auto records = session.log().records();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].object == object && records[i].method == method)
            return static_cast<long>(i);
    return -1;
}

// Joins what went into and came out of the recorded calls, so that one search covers both. The
// line break after each part keeps the end of one text and the start of the next from forming a
// match that neither holds.
std::string allArguments(const Session& session)
{
    std::string text;
    for (const auto& record : session.log().records())
        text += record.arguments + "\n" + record.output + "\n";
    return text;
}

// ---- The submit step ----------------------------------------------------------------------------

struct LogonCase {
    // Becomes the last part of the test's name through the generator below, so it must be unique
    // in the suite and made of letters and digits only.
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    // What the module is told to hand out from GetSerialization. Entries are parted by ';' and
    // used up one per call; "logon . demo" is a logon with domain "." and user "demo", as the
    // LSA's record shows at the end.
    const char* entry;
    const char16_t* typed;
    // The number at the start of the packed logon: 2 for an interactive logon, 7 for an unlock.
    std::uint32_t messageType;
    NTSTATUS status;
    // Passed on to the tile's ReportResult together with the status, and checked there through the
    // module's own debugger line.
    NTSTATUS subStatus;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LogonCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.name; }

class SessionLogon : public SessionSubmitTest, public ::testing::WithParamInterface<LogonCase> {};

// Follows one submit through all its steps and checks it from three sides: the outcome the host
// returns, the lines the module wrote, and the calls the simulated LSA recorded. The order is
// Connect, GetSerialization, the LSA call, then ReportResult with the LSA's answer.
TEST_P(SessionLogon, TypedPasswordGoesToTheLsaAndItsAnswerToReportResult)
{
    const LogonCase& c = GetParam();
    serializations(c.entry);
    // Declared before the session, so it is destroyed after it and also covers what the host frees
    // during the teardown.
    qvtest::CoTaskMemCheck memory;
    {
        Session session(sample(c.scenario));
        toSerializingTile(session);
        ASSERT_TRUE(session.type(kPasswordField, c.typed));
        const auto outcome = session.submit();
        // An ASSERT, because the lines below read through the optional; the same holds for the
        // serialization and the lsa member further down.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->tile, kSerializingTile);
        EXPECT_TRUE(outcome->connectable);
        EXPECT_EQ(outcome->connect, S_OK);
        EXPECT_EQ(outcome->statusMessages,
                  (std::vector<std::string>{"Checking the sign-in", "QueryContinue answered S_OK"}));
        EXPECT_EQ(outcome->getSerialization, S_OK);
        EXPECT_EQ(outcome->response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        ASSERT_TRUE(outcome->serialization);
        EXPECT_EQ(outcome->serialization->package, qvsim::kNegotiatePackageId);
        EXPECT_EQ(outcome->serialization->clsid, qvlogonui::CLSID_QuorvaneProvider);
        EXPECT_TRUE(outcome->serialization->hex.empty());  // bytes only on request
        ASSERT_TRUE(outcome->lsa);
        EXPECT_EQ(outcome->lsa->function, "LsaLogonUser");
        EXPECT_EQ(outcome->lsa->status, c.status);
        EXPECT_EQ(outcome->lsa->subStatus, c.subStatus);
        EXPECT_EQ(outcome->reportResult, S_OK);
        EXPECT_EQ(outcome->resultText,
                  "Logon result " + qvlogonui::ntStatusText(c.status));
        EXPECT_EQ(outcome->resultIcon, c.icon);

        // The module got the typed text and the LSA's answer; nothing the host recorded holds
        // the password.
        const std::u16string typed = c.typed;
        // Compared as a whole list, so an extra line, such as a second ReportResult, fails the
        // case as surely as a missing one.
        EXPECT_EQ(moduleSaid(),
                  (std::vector<std::string>{
                      "SetStringValue(field 2, " + std::to_string(typed.size()) + " characters)",
                      "Connect: QueryContinue answered S_OK",
                      "ReportResult(" + qvlogonui::ntStatusText(c.status) + ", " +
                          qvlogonui::ntStatusText(c.subStatus) + ")"}));
        EXPECT_EQ(allArguments(session).find("Passw0rd"), std::string::npos);
        // The report is the end-of-session check, so the module is unloaded before it is read.
        session.unload();
        // problems().front() is evaluated only when the expectation fails, which means there is a
        // problem to show; with an empty list it is not reached. The other tests use the same
        // pattern.
        EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
    }
    // Exactly one call is allowed. The statuses are cast because the record holds them unsigned,
    // and a braced list does not accept the narrowing from a signed variable.
    EXPECT_EQ(qvsim::lsaCalls(),
              (std::vector<qvsim::LsaCall>{{"LsaLogonUser", qvsim::kNegotiatePackageId,
                                            c.messageType, ".", "demo",
                                            static_cast<std::uint32_t>(c.status),
                                            static_cast<std::uint32_t>(c.subStatus)}}));
    // A caller of the LSA has to close its connection and give back the buffers a logon returned.
    // Both counts must be down to zero, also in the case where the logon was refused.
    EXPECT_EQ(qvsim::openLsaHandles(), 0u);
    EXPECT_EQ(qvsim::liveLsaReturnBuffers(), 0u);
}

// The wrong password differs from the right one in its last letter only, so both have 13
// characters and the module's line about the typed text is the same; just the LSA's answer and the
// icon tell the two cases apart.
INSTANTIATE_TEST_SUITE_P(
    Logons, SessionLogon,
    ::testing::Values(
        LogonCase{"RightPassword", CPUS_LOGON, "logon . demo", u"Demo-Passw0rd", 2, 0, 0,
                  CPSI_SUCCESS},
        LogonCase{"WrongPassword", CPUS_LOGON, "logon . demo", u"Demo-Passw0rt", 2,
                  kLogonFailure, kWrongPassword, CPSI_ERROR},
        LogonCase{"ProtectedPassword", CPUS_LOGON, "logon-protected . demo", u"Demo-Passw0rd", 2,
                  0, 0, CPSI_SUCCESS},
        // An unlock logon shares the change-password request's message type 7 and still goes
        // to LsaLogonUser.
        LogonCase{"Unlock", CPUS_UNLOCK_WORKSTATION, "logon . demo", u"Demo-Passw0rd", 7, 0, 0,
                  CPSI_SUCCESS}),
    [](const ::testing::TestParamInfo<LogonCase>& info) { return info.param.name; });

TEST_F(SessionSubmitTest, ChangedPasswordIsTheOneThatLogsOnAfterwards)
{
    // Sets up the account so that a logon with the right password is refused until the password
    // has been changed.
    qvsim::addLocalAccount({"demo", "Demo-Passw0rd", 0, true, qvsim::PasswordState::MustChange});
    // Four entries for the four submits below. The new password comes from the second entry, not
    // from the tile: the text typed for that submit is the old one.
    serializations("logon . demo;change . demo N3w-Pass;logon . demo;logon . demo");
    qvtest::CoTaskMemCheck memory;
    Session session(sample());
    toSerializingTile(session);
    // An outcome that is missing becomes an empty SubmitOutcome, whose lsa has no value. EXPECT is
    // used because a lambda that returns a value cannot hold an ASSERT.
    const auto submitWith = [&](const std::u16string& typed) {
        EXPECT_TRUE(session.type(kPasswordField, typed));
        return session.submit().value_or(SubmitOutcome{});
    };

    // The password is right, yet the LSA answers that it must be changed first. The account still
    // has its old password after this step.
    const auto first = submitWith(u"Demo-Passw0rd");
    EXPECT_EQ(first.lsa->status, kMustChange);
    const auto change = submitWith(u"Demo-Passw0rd");
    ASSERT_TRUE(change.lsa);
    // The change goes through the authentication package call instead of a logon, and its answer
    // still reaches the tile's ReportResult.
    EXPECT_EQ(change.lsa->function, "LsaCallAuthenticationPackage");
    EXPECT_EQ(change.lsa->status, 0);
    EXPECT_EQ(change.reportResult, S_OK);
    const auto withNew = submitWith(u"N3w-Pass");
    EXPECT_EQ(withNew.lsa->function, "LsaLogonUser");
    EXPECT_EQ(withNew.lsa->status, 0);
    // The proof that the change replaced the password: the text that was right at the start now
    // fails as an ordinary wrong password.
    const auto withOld = submitWith(u"Demo-Passw0rd");
    EXPECT_EQ(withOld.lsa->status, kLogonFailure);

    const auto calls = qvsim::lsaCalls();
    // Must hold before calls[1] is read. The change is the second call, with message type 7 like
    // an unlock logon, so the function name is what tells them apart in this record.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].function, "LsaCallAuthenticationPackage");
    EXPECT_EQ(calls[1].messageType, 7u);
    EXPECT_EQ(calls[1].user, "demo");
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

struct NoLsaCase {
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    const char* entry;
    // Handed to submit(): true makes the host answer the tile's QueryContinue with S_FALSE.
    bool cancel;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
    bool serialization;  // GetSerialization handed one back
};

void PrintTo(const NoLsaCase& c, std::ostream* os) { *os << c.name; }

class SessionWithoutLsa : public SessionSubmitTest,
                          public ::testing::WithParamInterface<NoLsaCase> {};

// The absence of an LSA call is checked in the outcome and in the LSA's own record, and the
// absence of ReportResult in the outcome and in the session's log, so a call that one of them
// missed would still show in the other.
TEST_P(SessionWithoutLsa, NothingGoesToTheLsaAndNoResultIsReported)
{
    const NoLsaCase& c = GetParam();
    serializations(c.entry);
    qvtest::CoTaskMemCheck memory;
    Session session(sample(c.scenario));
    toSerializingTile(session);
    // Typed in all the cases, so that an empty password cannot be the reason why nothing reaches
    // the LSA.
    ASSERT_TRUE(session.type(kPasswordField, u"Demo-Passw0rd"));
    const auto outcome = session.submit(c.cancel);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->getSerialization, S_OK);
    EXPECT_EQ(outcome->response, c.response);
    EXPECT_EQ(outcome->serialization.has_value(), c.serialization);
    EXPECT_FALSE(outcome->lsa);
    EXPECT_FALSE(outcome->reportResult);
    EXPECT_FALSE(logged(session, "tile 2", "ReportResult"));
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// The three ways to end without the LSA: a credential dialog gets a finished credential but does
// not log on with it, a tile has nothing to hand out yet, and a cancelled Connect leaves no
// credential although the entry would have made one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionWithoutLsa,
    ::testing::Values(
        NoLsaCase{"CredentialDialog", CPUS_CREDUI, "logon . demo", false,
                  CPGSR_RETURN_CREDENTIAL_FINISHED, true},
        NoLsaCase{"NoCredentialNotFinished", CPUS_LOGON, "none", false,
                  CPGSR_NO_CREDENTIAL_NOT_FINISHED, false},
        NoLsaCase{"Cancelled", CPUS_LOGON, "logon . demo", true, CPGSR_NO_CREDENTIAL_FINISHED,
                  false}),
    [](const ::testing::TestParamInfo<NoLsaCase>& info) { return info.param.name; });

// The sign-in clock times the host's calls in their phases: within a sign-in's span for those
// after its selection, the enumeration before it counted towards it, none twice.
TEST_F(SessionSubmitTest, TheSignInClockTimesEachPhaseAroundTheHostsCallsOnce)
{
    using qvlogonui::SignInPhase;
    // One entry for each of the two submits; selecting the tile again uses none.
    serializations("logon . demo;logon . demo");
    Session session(sample());
    toSerializingTile(session);
    ASSERT_TRUE(session.type(kPasswordField, u"Demo-Passw0rd"));
    ASSERT_TRUE(session.submit());
    // Opens the second sign-in on the tiles that are already there. No enumeration runs in
    // between, which is why that phase must be zero in the second span.
    ASSERT_TRUE(session.select(kSerializingTile));
    ASSERT_TRUE(session.submit());

    ASSERT_TRUE(session.firstTileShown());
    const auto spans = session.signInSpans();
    ASSERT_EQ(spans.size(), 2u);
    // Phases are stored in an array indexed by the enum's value.
    const auto phase = [&](std::size_t span, SignInPhase which) {
        return spans[span].phases[static_cast<std::size_t>(which)];
    };
    for (const auto which : {SignInPhase::Enumeration, SignInPhase::Load, SignInPhase::Connect,
                             SignInPhase::GetSerialization, SignInPhase::ReportResult})
        EXPECT_GT(phase(0, which).count(), 0) << qvlogonui::signInPhaseName(which);
    EXPECT_EQ(phase(1, SignInPhase::Enumeration).count(), 0) << "no enumeration since the first";
    EXPECT_GT(phase(1, SignInPhase::ReportResult).count(), 0);
    // Enumeration is left out of the sum because it ran before the tile was selected and so lies
    // outside the span. The other four run one after another inside it; a call counted twice could
    // push their sum above the elapsed time.
    for (std::size_t span = 0; span < spans.size(); ++span)
        EXPECT_LE(phase(span, SignInPhase::Load) + phase(span, SignInPhase::Connect) +
                      phase(span, SignInPhase::GetSerialization) +
                      phase(span, SignInPhase::ReportResult),
                  spans[span].elapsed)
            << "sign-in " << span + 1;
    session.unload();
}

TEST_F(SessionSubmitTest, CancelIsWhatTheTilesQueryContinueAnswers)
{
    serializations("logon . demo");
    Session session(sample());
    toSerializingTile(session);
    // No text is typed here, so the module's only line is the one from Connect: there is no
    // SetStringValue before it and no ReportResult after it.
    const auto outcome = session.submit(true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->statusMessages, (std::vector<std::string>{
                                           "Checking the sign-in",
                                           "QueryContinue answered S_FALSE"}));
    EXPECT_EQ(outcome->statusText, "Sign-in cancelled");
    EXPECT_EQ(outcome->statusIcon, CPSI_WARNING);
    EXPECT_EQ(moduleSaid(), (std::vector<std::string>{"Connect: QueryContinue answered S_FALSE"}));
    const auto records = session.log().records();
    // The iterator points into the local copy of the records, which must outlive the checks below.
    const auto asked = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.method == "QueryContinue";
    });
    ASSERT_NE(asked, records.end());
    EXPECT_EQ(asked->object, "tile 2 connect status");
    // QueryContinue runs from the module into the host, on the status object the host passed to
    // Connect, so its direction is the reverse of the Connect call around it.
    EXPECT_EQ(asked->direction, qvlogonui::CallDirection::ToHost);
    EXPECT_EQ(*asked->result, S_FALSE);
}

// A tile's GetSerialization tells the user why its Connect failed: the host asks for it after a
// failing Connect too.
TEST_F(SessionSubmitTest, FailingConnectIsFollowedByGetSerializationAndATileWithoutConnectIsAskedDirectly)
{
    serializations("none");
    setenv(kBehaviour, "refuse-connect", 1);
    Session session(sample());
    // Without a selected tile submit() has no outcome and type() is refused. Neither is an error
    // of the session, which is started just after this and works as usual.
    EXPECT_FALSE(session.submit());  // nothing selected yet
    EXPECT_FALSE(session.type(kPasswordField, u"x"));
    toSerializingTile(session);
    const auto refused = session.submit();
    ASSERT_TRUE(refused);
    // The failure stays in the outcome while GetSerialization is still asked and answers S_OK,
    // with a response that means no credential and not finished.
    EXPECT_EQ(refused->connect, E_FAIL);
    EXPECT_EQ(refused->getSerialization, S_OK);
    EXPECT_EQ(refused->response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_LT(position(session, "tile 2", "Connect"), position(session, "tile 2", "GetSerialization"));

    // Tile 1 offers no Connect: GetSerialization is asked at once (the sample answers
    // E_NOTIMPL), and nothing goes further.
    ASSERT_TRUE(session.select(1));
    const auto plain = session.submit();
    ASSERT_TRUE(plain);
    // connectable is false and connect has no value, which keeps "there was no Connect to call"
    // apart from a Connect that failed, as on the other tile above.
    EXPECT_FALSE(plain->connectable);
    EXPECT_FALSE(plain->connect);
    EXPECT_EQ(plain->getSerialization, E_NOTIMPL);
    EXPECT_FALSE(plain->lsa);
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// A host that calls the halves apart: GetSerialization without Connect, then Connect alone, then
// GetSerialization twice; each GetSerialization's credential goes to the LSA and ReportResult.
TEST_F(SessionSubmitTest, TheHalvesOfASubmitCanBeCalledApart)
{
    // Three entries for three GetSerialization calls. connect() uses none, so the "none" in the
    // middle meets the first call after it.
    serializations("logon . demo;none;logon . demo");
    qvtest::CoTaskMemCheck memory;
    Session session(sample());
    EXPECT_FALSE(session.connect());  // nothing selected yet
    EXPECT_FALSE(session.getSerialization());
    toSerializingTile(session);
    ASSERT_TRUE(session.type(kPasswordField, u"Demo-Passw0rd"));

    const auto withoutConnect = session.getSerialization();
    ASSERT_TRUE(withoutConnect);
    // Tells whether this step used Connect, not whether the tile offers it: the same tile gives
    // true in the connect() step below.
    EXPECT_FALSE(withoutConnect->connectable);
    EXPECT_FALSE(withoutConnect->connect);
    EXPECT_EQ(withoutConnect->response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(withoutConnect->lsa);
    EXPECT_EQ(withoutConnect->lsa->status, 0);
    EXPECT_EQ(withoutConnect->reportResult, S_OK);

    const auto connected = session.connect();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->connectable);
    EXPECT_EQ(connected->connect, S_OK);
    EXPECT_FALSE(connected->getSerialization);
    EXPECT_FALSE(connected->lsa);

    // The calls take the second and third entries. The first gets "none" and stops before the LSA;
    // the second gets a credential and goes all the way to ReportResult.
    const auto first = session.getSerialization();
    const auto second = session.getSerialization();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(first->lsa);
    EXPECT_FALSE(first->reportResult);
    ASSERT_TRUE(second->lsa);
    EXPECT_EQ(second->reportResult, S_OK);

    std::vector<std::string> calls;
    for (const auto& record : session.log().records())
        if (record.object == "tile 2" &&
            (record.method == "Connect" || record.method == "GetSerialization" ||
             record.method == "ReportResult"))
            calls.push_back(record.method);
    EXPECT_EQ(calls, (std::vector<std::string>{"GetSerialization", "ReportResult", "Connect",
                                               "GetSerialization", "GetSerialization",
                                               "ReportResult"}));
    // One connect() and three getSerialization() calls make four. The two attempts before a tile
    // was selected are not counted, and only two of the four led to the LSA.
    EXPECT_EQ(session.submits().size(), 4u);
    EXPECT_EQ(qvsim::lsaCalls().size(), 2u);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

TEST_F(SessionSubmitTest, PasswordTextIsMaskedWhereverTheHostShowsIt)
{
    serializations("none");
    Session session(sample());
    toSerializingTile(session);
    // The mask keeps the length: "secret" becomes six asterisks. The title goes through unchanged,
    // and a field id without a descriptor is treated like a password, so "unknown" is logged as
    // seven asterisks.
    ASSERT_TRUE(session.type(kPasswordField, u"secret"));
    ASSERT_TRUE(session.type(1, u"shown title"));
    ASSERT_TRUE(session.type(99, u"unknown"));  // the sample accepts any field
    const auto records = session.log().records();
    std::vector<std::string> typed;
    for (const auto& record : records)
        if (record.method == "SetStringValue") typed.push_back(record.arguments);
    EXPECT_EQ(typed, (std::vector<std::string>{"\"******\"", "\"shown title\"", "\"*******\""}));
    const auto fields = session.tiles()[kSerializingTile].fields;
    EXPECT_EQ(fields[kPasswordField].text, "******");
    EXPECT_EQ(fields[1].text, "shown title");
}

TEST(ChangePasswordRequest, IsToldFromAnUnlockLogonByItsFirstString)
{
    // An empty request is 80 bytes long. With four texts of one UTF-16 letter each it grows by 4 *
    // 2 bytes, which is the 88 in the table below.
    const auto request = qvtest::changePasswordRequest(u"", u"", u"", u"");
    const auto unlock = qvtest::interactiveLogon(7, u"", u"demo", u"p");
    const auto logon = qvtest::interactiveLogon(2, u"CORP", u"demo", u"p");
    auto requestAsLogon = request;
    // Overwrites the message type at offset 0 and leaves the rest a change request, to show that
    // the shape alone is not enough and the type has to be 7.
    qvtest::putUlong(requestAsLogon, 0, 2);
    struct Case {
        const char* name;
        qvtest::Bytes bytes;
        // Kept apart from the bytes so that a case can pass a shortened length. The first string's
        // header takes bytes 8 to 23, so with 23 bytes its last one is missing and the answer must
        // be false.
        std::size_t size;
        bool isRequest;
    };
    const Case cases[] = {
        {"empty request", request, request.size(), true},
        {"request with texts", qvtest::changePasswordRequest(u"D", u"a", u"o", u"n"), 88, true},
        {"unlock logon", unlock, unlock.size(), false},
        {"logon", logon, logon.size(), false},
        {"message type 2 at 80", requestAsLogon, requestAsLogon.size(), false},
        {"first string cut off", request, 23, false},
        {"message type alone", request, 4, false},
    };
    for (const auto& c : cases) {
        qvtest::ExactBlock block(c.bytes, c.size);
        EXPECT_EQ(qvlogonui::isChangePasswordRequest(block.data(), block.size()), c.isRequest)
            << c.name;
    }
    // A null pointer is answered with false even though the length given beside it would be enough
    // for a request.
    EXPECT_FALSE(qvlogonui::isChangePasswordRequest(nullptr, 80));
}

// ---- The remote logon ---------------------------------------------------------------------------

RemoteLogon remoteInteractive()
{
    // The three texts take 8, 10 and 16 bytes in UTF-16, 34 together. Behind a fixed part of 64
    // bytes this gives the 98 bytes the tests below expect.
    RemoteLogon logon;
    logon.kind = RemoteLogonKind::Interactive;
    logon.domain = u"CORP";
    logon.user = u"alice";
    logon.password = u"Pa55w0rd";
    return logon;
}

// Registers the sample provider, because the filter step needs at least one entry under the
// providers' key; the key's name is the CLSID that the filter writes into its out.
class SessionRemoteTest : public SessionSubmitTest {
protected:
    void SetUp() override
    {
        SessionSubmitTest::SetUp();
        qvsim::setRegistryString(std::string(qvsim::CREDENTIAL_PROVIDERS_KEY) +
                                     "\\{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}",
                                 "", "Sample");
    }

    static SessionOptions remote(bool keepBytes = false)
    {
        SessionOptions options = sample();
        options.remoteLogon = remoteInteractive();
        // Off unless asked for, since the kept bytes contain the logon's password.
        options.keepSerializationBytes = keepBytes;
        return options;
    }
};

TEST_F(SessionRemoteTest, FiltersOutGoesToSetSerializationBetweenScenarioAndAdvise)
{
    setenv(kBehaviour, "remote-filter", 1);
    // A number other than the simulation's default, so that 77 in the records shows the host asked
    // the LSA for the package instead of using a constant.
    qvsim::setNegotiatePackageId(77);
    qvtest::CoTaskMemCheck memory;
    Session session(remote());
    ASSERT_FALSE(session.start());

    const long filter = position(session, "filter.Filter");
    const long update = position(session, "filter.UpdateRemoteCredential");
    const long scenario = position(session, "provider.SetUsageScenario");
    const long set = position(session, "provider.SetSerialization");
    const long advise = position(session, "provider.Advise");
    // filter >= 0 is checked first because a missing call has position -1 and would otherwise pass
    // as coming earlier. The filter is released only after the update, and the provider gets its
    // scenario before the serialization.
    EXPECT_TRUE(filter >= 0 && filter < update && update < position(session, "filter.Release") &&
                update < scenario && scenario < set && set < advise)
        << filter << " " << update << " " << scenario << " " << set << " " << advise;
    const auto records = session.log().records();
    // The logon goes in under another provider's CLSID, and the filter's out carries this
    // provider's. Package and length are unchanged, so the CLSID is what directs it to this
    // module.
    EXPECT_EQ(records[update].arguments,
              "package 77, {2F6C1B7E-8D43-4A95-B0E1-7C9A3D5E2F61}, 98 bytes, empty out");
    EXPECT_EQ(records[update].output,
              "out: package 77, {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, 98 bytes");
    EXPECT_EQ(records[set].arguments,
              "the filter's out: package 77, {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, 98 bytes");
    EXPECT_EQ(moduleSaid(), (std::vector<std::string>{"SetSerialization(package 77, 98 bytes)"}));

    const auto outcome = session.remoteOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->error.empty());
    EXPECT_EQ(outcome->package, 77u);
    EXPECT_EQ(outcome->updateRemoteCredential, S_OK);
    ASSERT_TRUE(outcome->out);
    EXPECT_EQ(qvlogonui::serializationLine(*outcome->out),
              "serialization UpdateRemoteCredential package=77 "
              "clsid={5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} size=98");
    EXPECT_EQ(outcome->handed, RemoteOutcome::Handed::Out);
    EXPECT_EQ(outcome->setSerialization, S_OK);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

TEST_F(SessionRemoteTest, BytesAreKeptOnlyWhenAskedFor)
{
    setenv(kBehaviour, "remote-filter", 1);
    // Two sessions that differ in one option only, so the empty text in the first comes from that
    // option and not from a serialization without bytes.
    for (const bool keep : {false, true}) {
        Session session(remote(keep));
        ASSERT_FALSE(session.start());
        const auto outcome = session.remoteOutcome();
        ASSERT_TRUE(outcome && outcome->out);
        EXPECT_EQ(outcome->out->hex,
                  keep ? "020000000000000008000a000000000040000000000000000a000c000000000048000000"
                         "0000000010001200000000005200000000000000000000000000000043004f00520050"
                         "0061006c0069006300650050006100350035007700300072006400"
                       : "");
    }
}

struct HandedCase {
    const char* name;
    // Several behaviours can be joined with commas, as the last case does.
    const char* behaviour;
    bool remoteNamesProduct;  // the logon handed in names the provider itself
    RemoteOutcome::Handed handed;
    bool problem;  // the out cannot be read
};

void PrintTo(const HandedCase& c, std::ostream* os) { *os << c.name; }

class SessionRemoteHanded : public SessionRemoteTest,
                            public ::testing::WithParamInterface<HandedCase> {};

TEST_P(SessionRemoteHanded, SetSerializationGetsTheOutTheLogonOrNothing)
{
    const HandedCase& c = GetParam();
    setenv(kBehaviour, c.behaviour, 1);
    qvtest::CoTaskMemCheck memory;
    // Bytes are asked for here, so the empty hex checked at the end means that they were not read,
    // not that keeping them was switched off.
    SessionOptions options = remote(true);
    if (c.remoteNamesProduct) options.remoteClsid = qvlogonui::CLSID_QuorvaneProvider;
    Session session(options);
    ASSERT_FALSE(session.start());
    const auto outcome = session.remoteOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->handed, c.handed);
    EXPECT_EQ(outcome->setSerialization.has_value(), c.handed != RemoteOutcome::Handed::None);
    // The outcome and the log have to agree: if nothing was handed over, there must be no
    // SetSerialization call at all, not one with an empty argument.
    EXPECT_EQ(position(session, "provider.SetSerialization") >= 0,
              c.handed != RemoteOutcome::Handed::None);
    session.unload();
    const auto problems = session.report().problems();
    EXPECT_EQ(problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
        // The filter claims 99 bytes for a block of 98. The host notices this by comparing the
        // claim with the block's real size, reports it once and hands the provider nothing.
        EXPECT_EQ(problems.front(), "UpdateRemoteCredential handed a serialization that cannot be "
                                    "read: cbSerialization is 99 but its block has 98 bytes");
        // The out's block is freed all the same (the check above), and its bytes were not read.
        EXPECT_TRUE(outcome->out && outcome->out->hex.empty());
    }
}

// Without a filter the logon is passed on only when its CLSID is this provider's; with one, the
// filter's out decides. An out that cannot be read does not fall back to the original logon.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRemoteHanded,
    ::testing::Values(
        HandedCase{"NoFilterLogonForAnotherProvider", "", false, RemoteOutcome::Handed::None,
                   false},
        HandedCase{"NoFilterLogonForThisProvider", "", true, RemoteOutcome::Handed::In, false},
        HandedCase{"FilterOut", "remote-filter", false, RemoteOutcome::Handed::Out, false},
        HandedCase{"OutClaimingMoreThanItsBlock", "remote-filter,short-out", false,
                   RemoteOutcome::Handed::None, true}),
    [](const ::testing::TestParamInfo<HandedCase>& info) { return info.param.name; });

TEST_F(SessionRemoteTest, LogonThatCannotBeMadeIsNotHandedIn)
{
    setenv(kBehaviour, "remote-filter", 1);
    // Without a package number no serialization can be built, so the filter is not asked to update
    // one and the provider gets none. The session still starts, and the reason is kept in the
    // outcome.
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    Session session(remote());
    ASSERT_FALSE(session.start());
    const auto outcome = session.remoteOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error, "the LSA gave no Negotiate package: 0xC00000FE");
    EXPECT_FALSE(outcome->updateRemoteCredential);
    EXPECT_EQ(position(session, "filter.UpdateRemoteCredential"), -1);
    EXPECT_EQ(position(session, "provider.SetSerialization"), -1);
    // The connection to the LSA has to be closed on this failing path too.
    EXPECT_EQ(qvsim::openLsaHandles(), 0u);
}

}  // namespace
