// What the test process holds open: its file descriptors and its threads, as /proc/self shows
// them. Tests take a baseline before an object's life and ask afterwards what it left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace qvtest {

struct ProcessResources {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
};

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

// The threads and descriptors at one moment, to tell later what has been left behind since.
// Threads are told by their ids: a thread that was there and has ended meanwhile (one the kernel
// still listed a moment after its join when the baseline was taken) is not one left behind, and
// does not hide one that is.
class ResourceBaseline {
public:
    ResourceBaseline() : descriptors_(processResources().descriptors), threads_(threadIds()) {}

    // What has been left behind since the baseline, once it is all gone or after `timeout`: ""
    // when nothing, else the descriptors when their count differs and the threads not in it.
    std::string leftBehind(std::chrono::milliseconds timeout = std::chrono::seconds(2)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string found = whatIsNew();
        while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = whatIsNew();
        }
        return found;
    }

    static std::set<std::string> threadIds()
    {
        std::set<std::string> ids;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/task", error), end;
             !error && it != end; it.increment(error))
            ids.insert(it->path().filename().string());
        if (error) throw std::runtime_error("cannot list /proc/self/task: " + error.message());
        return ids;
    }

    // The threads there now and not in the baseline, at once: "" when none.
    std::string newThreads() const
    {
        std::string ids;
        for (const auto& id : threadIds())
            if (threads_.count(id) == 0) ids += " " + id;
        return ids.empty() ? ids : "threads not in the baseline:" + ids;
    }

private:
    std::string whatIsNew() const
    {
        std::string found;
        const std::size_t descriptors = processResources().descriptors;
        if (descriptors != descriptors_)
            found += std::to_string(descriptors) + " descriptors against the baseline's " +
                     std::to_string(descriptors_) + "; ";
        return found + newThreads();
    }

    std::size_t descriptors_;
    std::set<std::string> threads_;
};

}  // namespace qvtest
