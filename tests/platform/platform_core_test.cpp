/*
 * Exercises the simulated kernel32 layer through real calls: last error, clocks, system message
 * texts, local memory, thread-library notes and the HRESULT macros. The qvsim functions set up or
 * inspect the state behind those calls, such as a frozen clock or a failure to be injected, and
 * the Windows function is then expected to answer from it. That state outlives a single call, so
 * the fixture resets it around each of its tests. The HRESULT test works on constants alone and
 * needs no fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"

namespace {

class PlatformCore : public ::testing::Test {
protected:
    // Resetting on both sides keeps a frozen clock or a pending failure from reaching the next
    // test, even when an assertion ended this one early.
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

std::int64_t fileTimeTicks(const FILETIME& ft)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 4294967298.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                     ft.dwLowDateTime);
}

TEST_F(PlatformCore, LastErrorIsPerThread)
{
    SetLastError(87);
    // Starts at 1 so that the 0 expected below can only have come from the new thread. The join
    // makes the read of it well ordered, and the 5 set in that thread must not replace the 87
    // here.
    DWORD other = 1;
    std::thread([&] {
        other = GetLastError();
        SetLastError(5);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(PlatformCore, SystemTimeCanBeFrozenAndAdvanced)
{
    // 2024-03-05 09:07:03.007 UTC
    const std::int64_t ticks = 17096296230070000LL;
    // The simulated time counts 100 ns units from 1970, here 1709629623.007 seconds, while a
    // FILETIME counts them from 1601. The constant added in the checks is the distance between the
    // two epochs.
    qvsim::setSystemTime(ticks);
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    EXPECT_EQ(fileTimeTicks(ft), ticks + 116444736000000000LL);
    qvsim::advanceSystemTime(10);
    GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(fileTimeTicks(ft), ticks + 10 + 116444736000000000LL);

    qvsim::useRealSystemTime();
    GetSystemTimeAsFileTime(&ft);
    EXPECT_GT(fileTimeTicks(ft), ticks + 116444736000000000LL);
}

TEST_F(PlatformCore, UptimeAndSteadyClocks)
{
    const ULONGLONG realUptime = GetTickCount64();
    EXPECT_GT(realUptime, 0u);
    qvsim::setUptime(5000);
    qvsim::setSteadyClock(1'000);
    // Given in nanoseconds, it moves both clocks: the uptime from 5000 to 5002 ms and the counter
    // from 1,000 to 2,001,000, as a frequency of 1,000,000,000 makes one count a nanosecond.
    qvsim::advanceAllClocks(2'000'000);  // 2 ms
    EXPECT_EQ(GetTickCount64(), 5002u);
    LARGE_INTEGER counter{}, frequency{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1'000'000'000);
    EXPECT_EQ(counter.QuadPart, 2'001'000);

    // A clock that follows the real one still moves by an advance.
    qvsim::useRealSteadyClock();
    LARGE_INTEGER before{}, after{};
    QueryPerformanceCounter(&before);
    // One hour in nanoseconds. The difference may be larger, since the real clock also runs
    // between the two reads.
    qvsim::advanceSteadyClock(3'600'000'000'000LL);
    QueryPerformanceCounter(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, 3'600'000'000'000LL);
}

TEST_F(PlatformCore, FormatMessageReturnsSystemTextsWithCrLf)
{
    char buffer[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, 5, 0, buffer, sizeof buffer, nullptr);
    EXPECT_EQ(std::string(buffer, n), "Access is denied.\r\n");

    // An HRESULT of the Win32 facility reads as its Win32 code.
    char* allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
    // receives the block, hence the cast, and the caller must release it with LocalFree. The low
    // word of 0x80070057 is 0x57, or 87.
    const DWORD m = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, 0x80070057u, 0, reinterpret_cast<LPSTR>(&allocated), 0,
                                   nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, m), "The parameter is incorrect.\r\n");
    LocalFree(allocated);
}

TEST_F(PlatformCore, FormatMessageFailures)
{
    // The text for code 5 has 19 characters with its line end, so four bytes cannot hold it.
    char small[4];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, sizeof small,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    char buffer[256];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 999999, 0, buffer,
                             sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

    qvsim::injectFailure("FormatMessageA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, sizeof buffer,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // The injected failure was for one call only.
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, sizeof buffer,
                             nullptr),
              0u);
}

TEST_F(PlatformCore, InjectedFailuresCountDownAndReset)
{
    // A count of 2 serves two calls to takeFailure, and the third finds nothing.
    qvsim::injectFailure("Anything", 5, 2);
    EXPECT_EQ(qvsim::takeFailure("Anything"), 5u);
    EXPECT_EQ(qvsim::takeFailure("Anything"), 5u);
    EXPECT_FALSE(qvsim::takeFailure("Anything"));

    // A negative count does not run down; only the reset ends it.
    qvsim::injectFailure("Always", 87, -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(qvsim::takeFailure("Always"), 87u);
    qvsim::reset();
    EXPECT_FALSE(qvsim::takeFailure("Always"));
}

TEST(PlatformTypes, HresultHelpers)
{
    EXPECT_EQ(HRESULT_FROM_WIN32(5), static_cast<HRESULT>(0x80070005u));
    // 574 is 0x23E and goes into the low word under 0x8007; zero stays S_OK instead of becoming a
    // failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(574), static_cast<HRESULT>(0x8007023Eu));
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(HRESULT_CODE(E_ACCESSDENIED), 5);
    EXPECT_EQ(HRESULT_FACILITY(E_ACCESSDENIED), FACILITY_WIN32);
}

}  // namespace

namespace {

TEST_F(PlatformCore, LocalBlocksAreCountedAndFreedOnce)
{
    // Later counts are compared with this one, so blocks that are already live do not matter.
    const std::size_t before = qvsim::liveLocalMemoryBlocks();
    void* block = LocalAlloc(LPTR, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<BYTE*>(block)[7], 0);
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), before + 1);
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), before);

    // A block freed already, or never handed out, is given back untouched.
    SetLastError(0);
    // LocalFree answers null on success and the pointer itself on failure.
    EXPECT_EQ(LocalFree(block), block);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int onStack = 0;
    EXPECT_EQ(LocalFree(&onStack), &onStack);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST_F(PlatformCore, ThreadLibraryCallsAreNotedPerModule)
{
    // Only the address of this variable matters: it stands for a module handle.
    int module = 0;
    EXPECT_FALSE(qvsim::threadLibraryCallsDisabled(&module));
    EXPECT_TRUE(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(&module)));
    EXPECT_TRUE(qvsim::threadLibraryCallsDisabled(&module));
    EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    qvsim::reset();
    EXPECT_FALSE(qvsim::threadLibraryCallsDisabled(&module));
}

}  // namespace
