// What the module and LogonUI's threads hand each other through the simulated machine at the same
// time: task memory, texts, bitmaps, events, debugger texts and logons.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "platform/sim/accounts.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/wingdi.h"
#include "tests/support/cotaskmem_check.h"

namespace {

// The totals at the end follow from these numbers. kRounds has to stay a multiple of kEventEvery:
// 200 / 20 gives 10 events per thread and 80 in all, while 210 rounds would give 11 per thread, 88
// in all, against an expected 84.
constexpr int kThreads = 8;
constexpr int kRounds = 200;
constexpr int kEventEvery = 20;

TEST(PlatformConcurrency, ThreadsShareTheMachinesRecordsSafely)
{
    qvsim::reset();
    qvsim::addLocalAccount({"alice", "pw", 0, true});
    // Taken before the threads start, because the final comparison is with this count and not with
    // zero.
    const std::size_t bitmaps = qvsim::liveBitmaps();
    {
        // Declared before the threads and joined within the same scope, so the check ends after
        // the last free and before the reset below.
        const qvtest::CoTaskMemCheck check;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value, since the loop goes on changing it while the thread runs.
            threads.emplace_back([t] {
                HANDLE source = RegisterEventSourceW(nullptr, u"S");
                for (int i = 0; i < kRounds; ++i) {
                    LPWSTR text = nullptr;
                    if (SHStrDupW(u"text", &text) == S_OK) CoTaskMemFree(text);
                    HBITMAP bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
                    DeleteObject(bitmap);
                    OutputDebugStringW(u"line");
                    // Events go to syslog too: a few are enough.
                    LPCWSTR strings[] = {u"event"};
                    if (i % kEventEvery == 0)
                        ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings,
                                     nullptr);
                    HANDLE token = nullptr;
                    // The parity of i + t makes neighbouring threads try the right and the wrong
                    // password in the same round. Only a successful logon hands out a token to
                    // close, but both kinds count as attempts: 8 * 200 = 1600.
                    if (LogonUserW(u"alice", nullptr, (i + t) % 2 ? u"pw" : u"no", 3, 0, &token))
                        CloseHandle(token);
                }
                DeregisterEventSource(source);
            });
        }
        // Destroying a joinable std::thread terminates the process, and the counts below are final
        // only once every thread has ended.
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(qvsim::debugOutput().size(), std::size_t{kThreads} * kRounds);
    EXPECT_EQ(qvsim::eventLog().size(), std::size_t{kThreads} * kRounds / kEventEvery);
    EXPECT_EQ(qvsim::logonAttempts().size(), std::size_t{kThreads} * kRounds);
    EXPECT_EQ(qvsim::openEventSources(), 0u);
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    EXPECT_EQ(qvsim::liveBitmaps(), bitmaps);
    qvsim::reset();
}

}  // namespace
