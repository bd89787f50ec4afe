// What the test process holds open: its file descriptors and its threads, as /proc/self shows
// them. Tests compare the two before and after an object's life to see that it left nothing
// behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <thread>

namespace qvtest {

struct ProcessResources {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    bool operator==(const ProcessResources&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProcessResources& resources)
{
    return os << resources.descriptors << " descriptors, " << resources.threads << " threads";
}

inline ProcessResources processResources()
{
    const auto count = [](const char* folder) {
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++entries;
        return entries;
    };
    return {count("/proc/self/fd"), count("/proc/self/task")};
}

// The resources once they are `expected`, or as they are after `timeout`: the kernel may list a
// thread for a moment after it has been joined.
inline ProcessResources settledProcessResources(
    const ProcessResources& expected, std::chrono::milliseconds timeout = std::chrono::seconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ProcessResources now = processResources();
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = processResources();
    }
    return now;
}

}  // namespace qvtest
