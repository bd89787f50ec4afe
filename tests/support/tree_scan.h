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
#pragma once

#include <sys/stat.h>

#include <cstddef>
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

    const std::string& root() const { return root_; }
    std::size_t entries() const { return entries_; }
    // Entries listed but gone when looked at, folders gone while listed, files gone before read.
    std::size_t vanished() const { return vanished_; }
    // Entries that were there but could not be looked at or read, and closed folders.
    std::size_t skipped() const { return skipped_; }
    // The folders that had to be read and could not, each with the reason.
    const std::vector<std::string>& unread() const { return unread_; }
    bool complete() const { return unread_.empty(); }
    // "/tmp: 1234 entries, 3 vanished, 0 skipped, every folder read"
    std::string summary() const;

private:
    void failFolder(const std::string& path, int error);

    std::string root_;
    std::size_t entries_ = 0;
    std::size_t vanished_ = 0;
    std::size_t skipped_ = 0;
    std::vector<std::string> unread_;
    std::vector<char> buffer_;  // contains()' pieces, kept from file to file
};

}  // namespace qvtest
