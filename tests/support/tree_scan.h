// A walk over a folder tree that other processes change while it runs (the temporary folders,
// /proc): it goes on past what vanishes and never ends early without saying so.
//
// An entry that vanished between its folder's listing and the look at it is skipped and counted;
// so is an entry that cannot be looked at, and a folder that the scanning account may not even
// enter (no process of that account can have put anything below it). A folder that had to be
// read and could not (the root, a folder the account may enter but not list, a listing that
// broke off) fails the running test with the folder's name, and the walk goes on with the rest.
// Links are never followed.
//
//     qvtest::TreeScan scan("/tmp");
//     scan.walk([&](const qvtest::ScannedEntry& entry) {
//         if (S_ISREG(entry.status.st_mode) && scan.contains(entry, marker).value_or(false)) ...;
//         return true;  // into a folder's contents
//     });
//
// A test that looks for what its own run wrote searches only the files changed since the run
// began, so that its time follows what changed meanwhile rather than all that the shared
// temporary folders keep (a build tree of many gigabytes in /tmp, say):
//
//     const auto started = std::chrono::system_clock::now();  // before the run
//     ...
//     qvtest::TreeScan scan("/tmp");
//     EXPECT_EQ(scan.changedFilesHolding(marker, started), std::vector<std::string>{})
//         << scan.summary();
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct ScannedEntry {
    std::string path;
    std::string name;
    struct stat status {};  // as lstat gives it
    int depth = 0;           // 0 for the root's own entries
    int folder = -1;         // its folder's descriptor, valid during the visit
};

// The whole text of a file that may go while it is read, such as a /proc file of a process
// that ends (its read then fails with ESRCH, which std::ifstream turns into an exception); none
// when it could not be read whole.
std::optional<std::string> readIfStillThere(const std::string& path);

// The earliest change time that a file written at or after `since` can carry: the start of the
// second before the one `since` falls in. The kernel stamps files from its coarse clock, up to a
// tick behind the clock a test reads, and some file systems keep whole seconds only, so a file
// written just after `since` may carry a time a little before it, though never before this.
std::chrono::system_clock::time_point earliestChangeAfter(
    std::chrono::system_clock::time_point since);

class TreeScan {
public:
    explicit TreeScan(std::string root) : root_(std::move(root)) {}

    // Visits every entry below the root, folders before their contents; a visit that returns
    // false for a folder leaves its contents out. Each folder that had to be read and could not
    // fails the running test (a non-fatal failure naming it) and is listed in unread().
    void walk(const std::function<bool(const ScannedEntry&)>& visit);

    // Whether the regular file `entry` holds `text`, read whole in pieces; none when it vanished,
    // is no longer a regular file or cannot be read (each counted).
    std::optional<bool> contains(const ScannedEntry& entry, const std::string& text);

    // The regular files below the root whose content or status changed (mtime or ctime, to the
    // nanosecond) at or after earliestChangeAfter(since), and, with `owner`, that belong to that
    // account. None of them is read.
    std::vector<std::string> changedFiles(std::chrono::system_clock::time_point since,
                                          std::optional<uid_t> owner = std::nullopt);
    // Those of them that hold `text`. Only they are read: a file changed earlier is not even
    // opened. One that cannot be read or vanishes is counted as contains() counts it.
    std::vector<std::string> changedFilesHolding(const std::string& text,
                                                 std::chrono::system_clock::time_point since,
                                                 std::optional<uid_t> owner = std::nullopt);

    const std::string& root() const { return root_; }
    std::size_t entries() const { return entries_; }
    // Entries listed but gone when looked at, folders gone while listed, files gone before read.
    std::size_t vanished() const { return vanished_; }
    // Entries that were there but could not be looked at or read, and closed folders.
    std::size_t skipped() const { return skipped_; }
    // The folders that had to be read and could not, each with the reason.
    const std::vector<std::string>& unread() const { return unread_; }
    bool complete() const { return unread_.empty(); }
    // The files contains() opened to read, and the bytes it read of them.
    std::size_t filesRead() const { return filesRead_; }
    std::uintmax_t bytesRead() const { return bytesRead_; }
    // "/tmp: 1234 entries, 3 vanished, 0 skipped, 12 files read (4096 bytes), every folder read"
    std::string summary() const;

private:
    void failFolder(const std::string& path, int error);
    // The changed files (as changedFiles() picks them) for which `keep` holds.
    std::vector<std::string> changedFilesWhere(
        std::chrono::system_clock::time_point since, std::optional<uid_t> owner,
        const std::function<bool(const ScannedEntry&)>& keep);

    std::string root_;
    std::size_t entries_ = 0;
    std::size_t vanished_ = 0;
    std::size_t skipped_ = 0;
    std::size_t filesRead_ = 0;
    std::uintmax_t bytesRead_ = 0;
    std::vector<std::string> unread_;
    std::vector<char> buffer_;  // contains()' pieces, kept from file to file
};

}  // namespace qvtest
