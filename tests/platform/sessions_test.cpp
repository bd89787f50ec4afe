// The simulated machine's one session: GetSystemMetrics, the Terminal Services queries with their
// buffers, and the client's address record that the real "winsta" stand-in library reports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/text.h"
#include "platform/user32.h"
#include "platform/winsta.h"
#include "platform/wtsapi32.h"

namespace {

// Checks that the session a test sets on the simulated machine comes back unchanged through
// GetSystemMetrics, WTSQuerySessionInformationW and the function looked up in the winsta library.
// The fixture resets the machine around each test, so a session or an injected failure does not
// reach the next one. Its query helper copies a buffer and frees it at once, and TearDown counts
// the live buffers before its reset. The derived fixture opens the library after the base set-up
// and closes it before the base tear-down; its helper prefills the record, so written and
// untouched bytes can be told apart.
class SimSessionTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveWtsBuffers(), 0u) << "a WTSFreeMemory is missing";
        qvsim::reset();
    }

    // One query of the current session: the bytes of its buffer (freed again), or nothing with
    // the last error when it fails.
    struct Answer {
        bool ok = false;
        std::vector<std::uint8_t> bytes;
        DWORD error = 0;
    };
    static Answer query(WTS_INFO_CLASS infoClass, HANDLE server = WTS_CURRENT_SERVER_HANDLE,
                        DWORD sessionId = WTS_CURRENT_SESSION)
    {
        Answer answer;
        LPWSTR buffer = nullptr;
        DWORD size = 0;
        SetLastError(0);
        answer.ok = WTSQuerySessionInformationW(server, sessionId, infoClass, &buffer, &size) != 0;
        answer.error = GetLastError();
        if (answer.ok) {
            // The size is a count of bytes although the buffer is typed as wide text. Adding it to
            // the LPWSTR itself would step two bytes per unit and read past the end.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
            answer.bytes.assign(bytes, bytes + size);
            WTSFreeMemory(buffer);
        } else {
            EXPECT_EQ(buffer, nullptr) << "a failed query wrote its output";
            EXPECT_EQ(size, 0u);
        }
        return answer;
    }

    // The UTF-16 text with its terminator, as a WTS text buffer holds it.
    static std::vector<std::uint8_t> wtsText(const std::string& text)
    {
        const std::u16string wide = qvplatform::toWide(text);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(wide.c_str());
        // c_str() guarantees a zero unit after the text, and the + 1 takes it in: "alice" gives (5
        // + 1) * 2 = 12 bytes, an empty text 2.
        return {bytes, bytes + (wide.size() + 1) * sizeof(char16_t)};
    }
};

TEST_F(SimSessionTest, TheDefaultSessionIsLocalActiveAndWithoutUser)
{
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
    const Answer state = query(WTSConnectState);
    ASSERT_TRUE(state.ok);
    // WTSActive is 0, so the 32-bit state is four zero bytes.
    EXPECT_EQ(state.bytes, std::vector<std::uint8_t>(4, 0));
    // A missing domain is an empty text, not a failure: two zero bytes are its terminator, where a
    // failed query would have left no bytes at all.
    EXPECT_EQ(query(WTSDomainName).bytes, std::vector<std::uint8_t>(2, 0));
    EXPECT_EQ(query(WTSUserName).bytes, std::vector<std::uint8_t>(2, 0));
}

TEST_F(SimSessionTest, TheQueriesReportTheSessionATestSets)
{
    const struct {
        const char* what;
        qvsim::Session session;
    } cases[] = {
        {"remote, disconnected", {true, WTSDisconnected, "CORP", "alice", 2, "10.0.0.7"}},
        {"local, active, non-ASCII", {false, WTSActive, "corp.example", "Åsa Öberg", 0, ""}},
        {"remote, idle, no user", {true, WTSIdle, "", "", 23, "::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No reset runs between the cases, so each session has to replace the whole of the one
        // before, such as the domain and user name that the last case leaves empty.
        qvsim::setSession(c.session);
        EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), c.session.remote ? 1 : 0);
        EXPECT_EQ(GetSystemMetrics(0), 0) << "other metrics are not part of the session";

        const Answer state = query(WTSConnectState);
        ASSERT_TRUE(state.ok);
        // Asserted, not just expected: the memcpy below takes four bytes and would read past the
        // end of a shorter vector.
        ASSERT_EQ(state.bytes.size(), sizeof(WTS_CONNECTSTATE_CLASS));
        std::int32_t value = -1;
        std::memcpy(&value, state.bytes.data(), sizeof(value));
        EXPECT_EQ(value, c.session.connectState);

        EXPECT_EQ(query(WTSDomainName).bytes, wtsText(c.session.domain));
        // "Åsa Öberg" shows the conversion: nine characters become nine UTF-16 units and the
        // terminator, 20 bytes, although the UTF-8 source takes eleven.
        EXPECT_EQ(query(WTSUserName).bytes, wtsText(c.session.userName));
        EXPECT_EQ(qvsim::session().userName, c.session.userName);
    }
}

TEST_F(SimSessionTest, QueriesAreRecordedByClassAndBuffersCountedUntilFreed)
{
    LPWSTR first = nullptr;
    LPWSTR second = nullptr;
    DWORD size = 0;
    // Called directly because the query helper frees its buffer before returning, which would
    // leave nothing to count.
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                            WTSDomainName, &first, &size));
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                            WTSUserName, &second, &size));
    EXPECT_EQ(qvsim::liveWtsBuffers(), 2u);
    WTSFreeMemory(first);
    EXPECT_EQ(qvsim::liveWtsBuffers(), 1u);

    // A pointer freed already, one never handed out and null are left alone.
    WTSFreeMemory(first);
    int foreign = 0;
    WTSFreeMemory(&foreign);
    WTSFreeMemory(nullptr);
    EXPECT_EQ(qvsim::liveWtsBuffers(), 1u);
    WTSFreeMemory(second);

    query(WTSConnectState);
    EXPECT_EQ(qvsim::sessionQueries(),
              (std::vector<int>{WTSDomainName, WTSUserName, WTSConnectState}));
    EXPECT_EQ(qvsim::sessionQueryCount(WTSUserName), 1u);
    EXPECT_EQ(qvsim::sessionQueryCount(WTSConnectState), 1u);
    qvsim::reset();
    EXPECT_TRUE(qvsim::sessionQueries().empty());
}

TEST_F(SimSessionTest, OnlyTheCurrentSessionOfTheLocalServerIsKnown)
{
    int otherServer = 0;
    const struct {
        const char* what;
        HANDLE server;
        DWORD session;
        WTS_INFO_CLASS infoClass;
        DWORD error;
    } cases[] = {
        {"another server", &otherServer, WTS_CURRENT_SESSION, WTSUserName, ERROR_INVALID_HANDLE},
        {"another session", WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, ERROR_INVALID_PARAMETER},
        {"another class", WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
         static_cast<WTS_INFO_CLASS>(6), ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = query(c.infoClass, c.server, c.session);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.error);
    }
    DWORD size = 0;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                             WTSUserName, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimSessionTest, InjectedFailuresHitTheFunctionTheyName)
{
    // A remote session, so that the 0 of a failing GetSystemMetrics below differs from the true
    // answer 1.
    qvsim::setSession({true, WTSActive, "CORP", "alice", 0, ""});
    // The second query fails, the others answer.
    qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED, 1, 1);
    EXPECT_TRUE(query(WTSConnectState).ok);
    const Answer failed = query(WTSDomainName);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(query(WTSUserName).bytes, wtsText("alice"));
    EXPECT_EQ(qvsim::sessionQueryCount(WTSDomainName), 1u) << "a failed query is recorded too";

    // Without the two counts the failure hits the next call alone. GetSystemMetrics shows it here
    // as 0, the same value a local session gives.
    qvsim::injectFailure("GetSystemMetrics", ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
}

// ---- The client's address through "winsta" --------------------------------------------------------

class SimWinstaTest : public SimSessionTest {
protected:
    void SetUp() override
    {
        SimSessionTest::SetUp();
        // Comes after the base reset, which makes a library switched off earlier loadable again.
        library_ = dlopen("libwinsta.so", RTLD_NOW);
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks the handle for null.
        ASSERT_NE(library_, nullptr) << dlerror();
        query_ = reinterpret_cast<WinStationQueryInformationWFunction>(
            dlsym(library_, "WinStationQueryInformationW"));
        ASSERT_NE(query_, nullptr);
    }
    void TearDown() override
    {
        if (library_ != nullptr) dlclose(library_);
        SimSessionTest::TearDown();
    }

    // The record of the current session, filled with 0xAA first so that untouched bytes show.
    bool queryRecord(std::array<std::uint8_t, 32>& record, ULONG length = 32,
                     ULONG infoClass = WinStationRemoteAddress, ULONG session = 0xFFFFFFFF)
    {
        record.fill(0xAA);
        ULONG returned = 0;
        SetLastError(0);
        const bool ok = query_(nullptr, session, infoClass, record.data(), length, &returned) != 0;
        // Checked for each query made through this helper: a success reports the full 32 bytes, a
        // refusal leaves the 0 it started with.
        EXPECT_EQ(returned, ok ? 32u : 0u);
        return ok;
    }

    void* library_ = nullptr;
    // Points into the library, so it is valid just until TearDown closes library_.
    WinStationQueryInformationWFunction query_ = nullptr;
};

TEST_F(SimWinstaTest, ClassTwentyNineFillsTheRecordOfTheClientsFamily)
{
    // The expected layout: the family in bytes 0 and 1, low byte first, an IPv4 address in bytes 8
    // to 11, the rest zero.
    std::array<std::uint8_t, 32> ipv4{};
    ipv4[0] = 2;
    ipv4[8] = 192, ipv4[9] = 168, ipv4[10] = 7, ipv4[11] = 21;
    std::array<std::uint8_t, 32> ipv6{};
    ipv6[0] = 23;
    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                 0,    0,    0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34};
    // An IPv6 address starts at byte 12 instead and fills 16 bytes, up to byte 27.
    std::memcpy(ipv6.data() + 12, v6, 16);
    std::array<std::uint8_t, 32> other{};
    other[0] = 5;
    std::array<std::uint8_t, 32> high{};
    high[0] = 0x34, high[1] = 0x12;

    const struct {
        const char* what;
        std::uint16_t family;
        const char* address;
        const std::array<std::uint8_t, 32>& record;
    } cases[] = {
        {"IPv4", 2, "192.168.7.21", ipv4},
        {"IPv6", 23, "2001:0db8:0000:0000:0000:8a2e:0370:7334", ipv6},
        {"another family", 5, "", other},
        {"a family in both bytes", 0x1234, "", high},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::setSession({true, WTSActive, "CORP", "alice", c.family, c.address});
        std::array<std::uint8_t, 32> record{};
        ASSERT_TRUE(queryRecord(record));
        // Compares all 32 bytes. The helper filled them with 0xAA, so the zeros around the address
        // must have been written too.
        EXPECT_EQ(record, c.record);
    }
    const std::vector<qvsim::WinStationQuery> queries = qvsim::winStationQueries();
    ASSERT_EQ(queries.size(), std::size(cases));
    EXPECT_EQ(queries[0].server, nullptr);
    EXPECT_EQ(queries[0].sessionId, 0xFFFFFFFFu);
    EXPECT_EQ(queries[0].infoClass, 29u);
    EXPECT_EQ(queries[0].length, 32u);
}

TEST_F(SimWinstaTest, AnAddressThatDoesNotFitItsFamilyIsRefused)
{
    // Sets remote to true while the refused sessions carry false, so a session applied in spite of
    // its exception would show.
    qvsim::setSession({true, WTSActive, "", "", 2, "10.1.2.3"});
    // Each pair breaks one rule: a text of the other family, no text where family 2 needs one, a
    // digit that is not hexadecimal, or a text for a family that takes none.
    const struct {
        std::uint16_t family;
        const char* address;
    } refused[] = {{2, "::1"}, {2, ""}, {23, "10.1.2.3"}, {23, "2001:db8::g"}, {5, "10.1.2.3"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.address);
        EXPECT_THROW(qvsim::setSession({false, WTSActive, "", "", r.family, r.address}),
                     std::invalid_argument);
    }
    EXPECT_TRUE(qvsim::session().remote) << "a refused session changes nothing";
    std::array<std::uint8_t, 32> record{};
    ASSERT_TRUE(queryRecord(record));
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record[11], 3);
}

TEST_F(SimWinstaTest, FailingAndRefusedQueriesWriteNothing)
{
    std::array<std::uint8_t, 32> record{};
    const std::array<std::uint8_t, 32> untouched = [] {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(0xAA);
        return bytes;
    }();

    qvsim::injectFailure("WinStationQueryInformationW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(queryRecord(record));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(record, untouched);

    // One byte less than the record needs is already too short; nothing is written in part.
    EXPECT_FALSE(queryRecord(record, 31));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(queryRecord(record, 32, 28));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(queryRecord(record, 32, WinStationRemoteAddress, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(record, untouched);

    EXPECT_TRUE(queryRecord(record)) << "the injected failure was for one call";
    // The default session has no client address, so zeros overwrite the 0xAA fill and even the
    // family is 0.
    EXPECT_EQ(record, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
