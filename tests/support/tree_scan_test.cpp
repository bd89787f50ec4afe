// The scan of a changing tree: it finds what was there before while another thread deletes the
// rest, a folder it cannot read fails the test with the folder's name, and a search for what a
// run wrote reads only the files changed since the run began.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tree_scan.h"

namespace {

using namespace std::chrono_literals;

// The regular files below `root` that hold `marker`.
std::vector<std::string> filesHolding(qvtest::TreeScan& scan, const std::string& marker)
{
    std::vector<std::string> found;
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        if (S_ISREG(entry.status.st_mode) && scan.contains(entry, marker).value_or(false))
            found.push_back(entry.path);
        return true;
    });
    return found;
}

// Drops the calling thread's (and only its) powers to read and enter any folder, which root has:
// permissions then stop its reads as they stop any other account's. Whether it could.
bool dropFolderOverridesOfThisThread()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(TreeScan, FindsAFileMadeBeforehandWhileAThreadDeletesTheRest)
{
    const qvtest::TempDir tree;
    const std::string marker = "qvkept" + std::to_string(::getpid());
    std::filesystem::create_directories(tree.file("keep/deep"));
    const std::string kept = tree.write("keep/deep/kept", "before " + marker + " after");
    std::vector<std::string> folders;
    for (int f = 0; f < 20; ++f) {
        folders.push_back(tree.file("d" + std::to_string(f)));
        std::filesystem::create_directory(folders.back());
        for (int n = 0; n < 20; ++n)
            qvtest::writeFile(folders.back() + "/f" + std::to_string(n), "x");
    }

    // The deleter empties and removes the folders one by one, once the walk has begun.
    std::atomic<bool> walking{false};
    std::atomic<int> deleted{0};
    std::thread deleter([&] {
        while (!walking) std::this_thread::yield();
        for (const std::string& folder : folders) {
            for (int n = 0; n < 20; ++n) {
                std::filesystem::remove(folder + "/f" + std::to_string(n));
                ++deleted;
            }
            std::filesystem::remove(folder);
        }
    });
    qvtest::TreeScan scan(tree.path());
    std::vector<std::string> found;
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        if (!walking.exchange(true)) {
            // The root is listed; half the files go before the walk looks at any of them.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (deleted < 200 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        if (S_ISREG(entry.status.st_mode) && scan.contains(entry, marker).value_or(false))
            found.push_back(entry.path);
        return true;
    });
    deleter.join();

    EXPECT_EQ(found, std::vector<std::string>{kept}) << scan.summary();
    EXPECT_TRUE(scan.complete()) << scan.summary();
    // The walk met entries that had gone since its folder's listing, and went on.
    EXPECT_GT(scan.vanished(), 0u) << scan.summary();
    EXPECT_GE(deleted, 200);
}

TEST(TreeScan, AFolderThatCannotBeReadFailsTheScanWithItsName)
{
    const qvtest::TempDir tree;
    const std::string marker = "qvunread" + std::to_string(::getpid());
    std::filesystem::create_directories(tree.file("open"));
    std::filesystem::create_directories(tree.file("locked"));
    std::filesystem::create_directories(tree.file("closed"));
    const std::string found = tree.write("open/found", marker);
    tree.write("locked/inside", marker);
    tree.write("closed/inside", marker);
    // "locked" may be entered but not listed: whatever is below it stays unseen. "closed" may not
    // even be entered, so nothing of this account can be below it.
    ASSERT_EQ(::chmod(tree.file("locked").c_str(), 0100), 0);
    ASSERT_EQ(::chmod(tree.file("closed").c_str(), 0000), 0);
    const std::string missing = tree.file("missing");

    struct Row {
        std::string root;
        std::vector<std::string> found;
        std::string unread;  // the folder the failure names
    };
    const Row rows[] = {
        {tree.path(), {found}, tree.file("locked")},
        {tree.file("locked"), {}, tree.file("locked")},
        {missing, {}, missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root);
        ::testing::TestPartResultArray failures;
        std::vector<std::string> holding;
        std::string summary;
        std::vector<std::string> unread;
        std::size_t skipped = 0;
        bool dropped = false;
        bool denied = false;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
            // Under root the scan runs on a thread without root's powers over folders.
            std::thread([&] {
                dropped = dropFolderOverridesOfThisThread();
                DIR* listing = ::opendir(tree.file("locked").c_str());
                denied = listing == nullptr && errno == EACCES;
                if (listing != nullptr) ::closedir(listing);
                if (!denied) return;
                qvtest::TreeScan scan(row.root);
                holding = filesHolding(scan, marker);
                summary = scan.summary();
                unread = scan.unread();
                skipped = scan.skipped();
            }).join();
        }
        if (!denied) {
            // Only root's powers can open it, and they could not be put down here.
            if (::geteuid() == 0)
                GTEST_SKIP() << "root's powers over folders could not be dropped on a thread ("
                             << (dropped ? "dropped, still readable" : "capset refused") << ")";
            FAIL() << "a folder of mode 0100 could be listed";
        }

        EXPECT_EQ(holding, row.found) << summary;
        ASSERT_EQ(failures.size(), 1) << summary;
        const std::string message = failures.GetTestPartResult(0).message();
        EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
        EXPECT_NE(message.find("could not read the folder " + row.unread + " ("), std::string::npos)
            << message;
        ASSERT_EQ(unread.size(), 1u) << summary;
        EXPECT_TRUE(unread[0].starts_with(row.unread + ": ")) << unread[0];
        // The closed folder is passed over and counted.
        if (row.root == tree.path()) EXPECT_EQ(skipped, 1u) << summary;
    }
    ::chmod(tree.file("locked").c_str(), 0700);
    ::chmod(tree.file("closed").c_str(), 0700);
}

// Files are read whole, in pieces: a text across a piece's end or at the file's very end is found;
// what an earlier file left in the scan's buffer is never found in a later one.
TEST(TreeScan, ContainsReadsTheWholeFile)
{
    const qvtest::TempDir tree;
    const std::string marker = "qvpiece-marker";
    const std::size_t piece = 1u << 20;
    const struct {
        const char* name;
        std::string bytes;
        bool holds;
    } rows[] = {
        {"across", std::string(piece - 5, 'a') + marker + std::string(100, 'b'), true},
        {"at the end", std::string(3 * piece, 'a') + marker, true},
        {"split by the end", std::string(piece - 1, 'a') + marker.substr(0, 1), false},
        {"without", std::string(2 * piece + 7, 'a'), false},
        {"empty", "", false},
        {"short", "xx" + marker, true},
        {"short without", marker.substr(1), false},
    };
    for (const auto& row : rows) tree.write(row.name, row.bytes);
    qvtest::TreeScan scan(tree.path());
    std::size_t files = 0;
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        for (const auto& row : rows)
            if (entry.name == row.name) {
                ++files;
                EXPECT_EQ(scan.contains(entry, marker), std::optional<bool>(row.holds)) << row.name;
            }
        return true;
    });
    EXPECT_EQ(files, std::size(rows));
    EXPECT_TRUE(scan.complete()) << scan.summary();
}

// Waits until the file at `path` lies before what a search begun then looks at (its content and
// status changed before qvtest::earliestChangeAfter(now)); whether that came within 10 s.
bool waitUntilOlderThanASearchFromNow(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    const auto timeOf = [](const timespec& stamp) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    };
    const auto changed = std::max(timeOf(status.st_mtim), timeOf(status.st_ctim));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (qvtest::earliestChangeAfter(std::chrono::system_clock::now()) <= changed) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A search for what a run wrote reads only the files changed since the run began, in every
// folder whatever the folder's own times: a file of 256 MiB written before the start is neither
// found nor read, whatever it holds (the scan's count of bytes read shows it); one written after
// the start, into a new file, into an older one or dated back, is found.
TEST(TreeScan, ASearchOfChangedFilesReadsOnlyWhatChangedSinceTheStart)
{
    const qvtest::TempDir tree;
    const std::string earlier = "qvearlier" + std::to_string(::getpid());
    const std::string later = "qvlater" + std::to_string(::getpid());
    constexpr off_t kOldSize = off_t{256} << 20;
    std::filesystem::create_directories(tree.file("kept/deep"));
    // Sparse, so that it costs nothing to make; the earlier marker in its middle.
    const std::string old = tree.file("kept/old");
    {
        const int fd = ::open(old.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const bool made = ::ftruncate(fd, kOldSize) == 0 &&
            ::pwrite(fd, earlier.data(), earlier.size(), kOldSize / 2) ==
                static_cast<ssize_t>(earlier.size());
        const int error = errno;
        ::close(fd);
        ASSERT_TRUE(made) << std::strerror(error);
    }
    // Empty now and written after the start: its folder's times stay those of before.
    const std::string rewritten = tree.write("kept/deep/rewritten", "");
    ASSERT_TRUE(waitUntilOlderThanASearchFromNow(old)) << "the file's time never fell behind";
    ASSERT_TRUE(waitUntilOlderThanASearchFromNow(rewritten)) << "the file's time never fell behind";

    const auto started = std::chrono::system_clock::now();
    qvtest::writeFile(rewritten, "rewritten " + later);
    const std::string fresh = tree.write("fresh", "fresh " + later);
    const std::string unmarked = tree.write("unmarked", "nothing of either");
    // Its modification time set back to 2001 after the write; its status change time stays.
    const std::string dated = tree.write("kept/dated", "dated " + later);
    const timespec back[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dated.c_str(), back, 0), 0) << std::strerror(errno);
    const std::vector<std::string> changed = sorted({rewritten, fresh, unmarked, dated});
    std::uintmax_t changedBytes = 0;
    for (const std::string& path : changed) changedBytes += std::filesystem::file_size(path);

    // The files' owner is the account this process writes as; no file belongs to the next one.
    const uid_t self = ::geteuid();
    const struct {
        const char* row;
        std::string text;
        std::optional<uid_t> owner;
        std::vector<std::string> found;
        bool readsTheChanged;  // else reads none
    } rows[] = {
        {"the run's marker", later, std::nullopt, sorted({rewritten, fresh, dated}), true},
        {"a marker in the older file only", earlier, std::nullopt, {}, true},
        {"the run's marker in the owner's files", later, self, sorted({rewritten, fresh, dated}),
         true},
        {"the run's marker in another account's files", later, self + 1, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        qvtest::TreeScan scan(tree.path());
        EXPECT_EQ(sorted(scan.changedFilesHolding(row.text, started, row.owner)), row.found)
            << scan.summary();
        EXPECT_EQ(scan.filesRead(), row.readsTheChanged ? changed.size() : 0u) << scan.summary();
        EXPECT_EQ(scan.bytesRead(), row.readsTheChanged ? changedBytes : 0u) << scan.summary();
        EXPECT_TRUE(scan.complete()) << scan.summary();
    }

    // The listing of the changed files reads none.
    qvtest::TreeScan listing(tree.path());
    EXPECT_EQ(sorted(listing.changedFiles(started)), changed) << listing.summary();
    EXPECT_EQ(sorted(listing.changedFiles(started, self)), changed) << listing.summary();
    EXPECT_EQ(listing.changedFiles(started, self + 1), std::vector<std::string>{})
        << listing.summary();
    EXPECT_EQ(listing.filesRead(), 0u) << listing.summary();
    EXPECT_TRUE(listing.complete()) << listing.summary();
}

}  // namespace
