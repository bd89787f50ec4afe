// The event log and the debugger output of the simulated machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/machine.h"
#include "tests/support/sim_printers.h"

namespace {

// Drives the simulated machine through its Windows-style calls and reads the results back through
// the qvsim accessors. That state is shared by the whole process, so it is reset before a test, to
// drop leftovers, and after it, to leave none behind.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

TEST_F(Diagnostics, EventsAreRecordedWithEveryField)
{
    HANDLE source = RegisterEventSourceW(nullptr, u"VelkoraForWindows");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(qvsim::openEventSources(), 1u);

    // Both reports share this array, and the string count decides how much is read: the first
    // passes 1 and logs one string, the second passes 2 and logs both.
    LPCWSTR strings[] = {u"first line\nsecond line", u"caf\u00e9"};
    BYTE data[] = {1, 2, 3};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &system));
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 7, 4711, system, 2, sizeof data,
                             strings, data));
    // The SID is freed and the source closed before the log is read, so an entry must hold its own
    // copy of the SID as text and outlive its source.
    FreeSid(system);
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_EQ(qvsim::openEventSources(), 0u);

    const std::string first = "first line\nsecond line";
    // Authority 5 and the local system RID 18 give "S-1-5-18", while a null SID gives an empty
    // string. The line break inside a string is kept, and the three data bytes come back as
    // numbers.
    EXPECT_EQ(qvsim::eventLog(),
              (std::vector<qvsim::EventLogEntry>{
                  {"VelkoraForWindows", EVENTLOG_SUCCESS, 0, 0, "", {first}, {}},
                  {"VelkoraForWindows", EVENTLOG_ERROR_TYPE, 7, 4711, "S-1-5-18",
                   {first, "caf\u00e9"}, {1, 2, 3}}}));

    qvsim::clearEventLog();
    EXPECT_TRUE(qvsim::eventLog().empty());
}

TEST_F(Diagnostics, EventLogFailures)
{
    struct Case {
        const char* name;
        LPCWSTR server;
        LPCWSTR source;
    };
    for (const Case& c : {Case{"remote server", u"\\\\other", u"S"}, Case{"no source", nullptr, nullptr},
                          Case{"empty source", u"", u""}}) {
        SCOPED_TRACE(c.name);
        // Clears the error left by the previous row, so the check below sees a value set by this
        // call.
        SetLastError(0);
        EXPECT_EQ(RegisterEventSourceW(c.server, c.source), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    qvsim::injectFailure("RegisterEventSourceW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"S"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // An empty server name means the local machine, just as null does. The call also succeeds
    // because the failure injected above was used up by one call.
    HANDLE source = RegisterEventSourceW(u"", u"S");
    ASSERT_NE(source, nullptr);
    // One string is announced in both calls below, but first the array itself is null and then its
    // single element is. Both are refused.
    LPCWSTR none[] = {nullptr};
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, none, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    qvsim::injectFailure("ReportEventW", ERROR_NOT_ENOUGH_MEMORY);
    LPCWSTR text[] = {u"t"};
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, text, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // None of the refused reports, including the injected failure, may leave a partial entry.
    EXPECT_TRUE(qvsim::eventLog().empty());

    EXPECT_TRUE(DeregisterEventSource(source));
    // Closing is not repeatable: the first call ends the handle's life, and from then on closing
    // and reporting both give ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, text, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Diagnostics, ResetClosesSourcesAndForgetsEvents)
{
    HANDLE source = RegisterEventSourceW(nullptr, u"S");
    LPCWSTR text[] = {u"t"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, text, nullptr));
    OutputDebugStringW(u"x");
    // The source is deliberately still open here, so the reset has to close it as well as empty
    // both logs. The old handle is then refused like a closed one.
    qvsim::reset();
    EXPECT_EQ(qvsim::openEventSources(), 0u);
    EXPECT_TRUE(qvsim::eventLog().empty());
    EXPECT_TRUE(qvsim::debugOutput().empty());
    EXPECT_FALSE(DeregisterEventSource(source));
}

TEST_F(Diagnostics, DebuggerTextsAreKeptInOrder)
{
    OutputDebugStringW(u"** DLL -> Counter after DllAddRef: 1");
    // A null text still takes its place in the list as an empty string, so three calls give three
    // entries.
    OutputDebugStringW(nullptr);
    OutputDebugStringW(u"\u00e4\n");
    EXPECT_EQ(qvsim::debugOutput(),
              (std::vector<std::string>{"** DLL -> Counter after DllAddRef: 1", "", "\u00e4\n"}));
    qvsim::clearDebugOutput();
    EXPECT_TRUE(qvsim::debugOutput().empty());
}

}  // namespace
