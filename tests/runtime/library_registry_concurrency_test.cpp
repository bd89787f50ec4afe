// The library registry under concurrent use: a get-or-create that comes while another thread is
// loading waits for that load, and the process-wide registry hands every thread one wrapper. This
// program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "runtime/dynamic_library.h"
#include "runtime/nt_library.h"

namespace {

using nc::library::DynamicLibrary;
using nc::library::LibraryRegistry;

// Holds a load in progress until the test lets it finish.
class LoadGate {
public:
    void enter()
    {
        std::unique_lock lock(mutex_);
        loading_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void waitUntilEntered()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return loading_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void finish()
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    bool finished()
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loading_ = false;
    bool released_ = false;
    bool finished_ = false;
};

LoadGate* gate = nullptr;

// Loads "netapi32" and holds its resolving at the gate.
class GatedNetApi32 final : public DynamicLibrary {
public:
    GatedNetApi32() : DynamicLibrary("netapi32")
    {
        ++loads;
        loadFunctions();
    }
    inline static int loads = 0;

protected:
    void resolveFunctions() override
    {
        gate->enter();
        getFunction<void (*)()>("NetGetAadJoinInformation");
        gate->finish();
    }
};

// The state letter of a thread of this process ('S': sleeping, as in a wait for a lock).
char threadState(DWORD threadId)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Gives the thread time to reach the registry's lock: whether it sleeps within 10 s. A waiter
// that never got there would let the load finish first whatever the registry does.
bool waitUntilSleeping(const std::atomic<DWORD>& threadId)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const DWORD id = threadId.load();
        if (id != 0 && threadState(id) == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(LibraryRegistryConcurrency, AGetOrCreateWaitsForTheLoadInProgress)
{
    qvsim::reset();
    for (const bool sameLibrary : {true, false}) {
        SCOPED_TRACE(sameLibrary ? "same library" : "another library");
        LoadGate loadGate;
        gate = &loadGate;
        GatedNetApi32::loads = 0;
        LibraryRegistry registry;

        std::shared_ptr<GatedNetApi32> loaded;
        std::thread loader(
            [&] { loaded = nc::library::getOrCreateLibrary<GatedNetApi32>(registry, "netapi32"); });
        loadGate.waitUntilEntered();

        std::atomic<DWORD> waiterId{0};
        std::shared_ptr<DynamicLibrary> waited;
        bool loadFinishedFirst = false;
        std::thread waiter([&] {
            waiterId = GetCurrentThreadId();
            if (sameLibrary)
                waited = nc::library::getOrCreateLibrary<GatedNetApi32>(registry, "netapi32");
            else
                waited = sysinfo::_getNTLib(registry);
            loadFinishedFirst = loadGate.finished();
        });
        const bool waiterSlept = waitUntilSleeping(waiterId);
        loadGate.release();
        loader.join();
        waiter.join();

        EXPECT_TRUE(waiterSlept) << "the waiter never blocked while the load was held";
        ASSERT_NE(loaded, nullptr);
        ASSERT_NE(waited, nullptr);
        EXPECT_TRUE(loadFinishedFirst);
        EXPECT_EQ(GatedNetApi32::loads, 1);
        if (sameLibrary) {
            EXPECT_EQ(waited, loaded);
            EXPECT_EQ(registry.libraries.size(), 1u);
        } else {
            EXPECT_EQ(registry.libraries.size(), 2u);
        }
        gate = nullptr;
    }
}

TEST(LibraryRegistryConcurrency, TheProcessRegistryHandsEveryThreadOneNTLib)
{
    qvsim::reset();
    constexpr int kThreads = 4;
    std::vector<std::shared_ptr<NTLib>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&got, i] { got[i] = sysinfo::_getNTLib(nc::library::getLibraryRegistry()); });
    for (auto& t : threads) t.join();

    ASSERT_NE(got[0], nullptr);
    for (const auto& ntlib : got) EXPECT_EQ(ntlib, got[0]);
    EXPECT_EQ(nc::library::getLibraryRegistry().libraries.at("ntdll"), got[0]);
}

}  // namespace
