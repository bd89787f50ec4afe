#include "tests/support/tree_scan.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

namespace qvtest {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenFolder = std::unique_ptr<DIR, DirCloser>;

struct Frame {
    OpenFolder dir;
    std::string path;
    int depth = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

std::string reason(int error) { return std::generic_category().message(error); }

// A name that no longer leads where the listing said: gone, or something else now.
bool gone(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

std::chrono::system_clock::time_point timeOf(const timespec& stamp)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

// Whether the entry's content (mtime) or its status (ctime) changed at or after `bound`. The
// ctime catches a file whose mtime was set back after it was written.
bool changedSince(const struct stat& status, std::chrono::system_clock::time_point bound)
{
    return timeOf(status.st_mtim) >= bound || timeOf(status.st_ctim) >= bound;
}

}  // namespace

std::optional<std::string> readIfStillThere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const FdCloser closer{fd};
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(piece, static_cast<std::size_t>(got));
    }
}

std::chrono::system_clock::time_point earliestChangeAfter(
    std::chrono::system_clock::time_point since)
{
    // A whole second back is far more than a tick, and covers the whole-second stamps as well.
    return std::chrono::floor<std::chrono::seconds>(since) - std::chrono::seconds(1);
}

void TreeScan::failFolder(const std::string& path, int error)
{
    unread_.push_back(path + ": " + reason(error));
    ADD_FAILURE() << "could not read the folder " << path << " (" << reason(error)
                  << "): the scan of " << root_ << " is incomplete";
}

void TreeScan::walk(const std::function<bool(const ScannedEntry&)>& visit)
{
    std::vector<Frame> frames;
    {
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            failFolder(root_, error);
            return;
        }
        frames.push_back({OpenFolder(dir), root_, 0});
    }
    while (!frames.empty()) {
        Frame& frame = frames.back();
        errno = 0;
        const dirent* listed = ::readdir(frame.dir.get());
        if (listed == nullptr) {
            // A folder removed while it was listed reads as ENOENT (a dead directory).
            if (errno == ENOENT)
                ++vanished_;
            else if (errno != 0)
                failFolder(frame.path, errno);
            frames.pop_back();
            continue;
        }
        const std::string name = listed->d_name;
        if (name == "." || name == "..") continue;

        ScannedEntry entry;
        entry.name = name;
        entry.path = frame.path + (frame.path.ends_with('/') ? "" : "/") + name;
        entry.depth = frame.depth;
        entry.folder = ::dirfd(frame.dir.get());
        if (::fstatat(entry.folder, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            ++(gone(errno) ? vanished_ : skipped_);
            continue;
        }
        ++entries_;
        if (!visit(entry) || !S_ISDIR(entry.status.st_mode)) continue;

        const int fd = ::openat(entry.folder, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            if (gone(error)) {
                ++vanished_;
            } else if (error == EACCES || error == EPERM) {
                // Whether the account may enter it, though not list it: then something of the
                // account may be below it, and the scan has missed it.
                struct stat inside {};
                const int looked = ::fstatat(entry.folder, (name + "/.").c_str(), &inside,
                                             AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
                if (looked == 0)
                    failFolder(entry.path, error);
                else if (gone(looked))
                    ++vanished_;
                else
                    ++skipped_;
            } else {
                failFolder(entry.path, error);
            }
            continue;
        }
        // `frame` is not used past this point: the push may move it.
        frames.push_back({OpenFolder(dir), entry.path, entry.depth + 1});
    }
}

std::optional<bool> TreeScan::contains(const ScannedEntry& entry, const std::string& text)
{
    const int fd = ::openat(entry.folder, entry.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        ++(gone(errno) ? vanished_ : skipped_);
        return std::nullopt;
    }
    const FdCloser closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ++vanished_;  // replaced by something else since the listing
        return std::nullopt;
    }
    ++filesRead_;
    // Read in pieces of at most 1 MiB, each after the last text.size() - 1 bytes of the one
    // before, so that a text across two pieces is found. The buffer is the scan's own and kept
    // from file to file: a scan of /tmp reads thousands of small files, and a fresh megabyte for
    // each costs more than the reading under the sanitizers.
    constexpr std::size_t kPiece = 1u << 20;
    const std::size_t keep = text.empty() ? 0 : text.size() - 1;
    const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    const std::size_t piece = std::clamp<std::size_t>(size + 1, 4096, kPiece);
    if (buffer_.size() < keep + piece) buffer_.resize(keep + piece);
    std::size_t carried = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer_.data() + carried, piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            ++skipped_;
            return std::nullopt;
        }
        if (got == 0) return false;
        bytesRead_ += static_cast<std::uintmax_t>(got);
        const std::size_t held = carried + static_cast<std::size_t>(got);
        if (std::string_view(buffer_.data(), held).find(text) != std::string_view::npos)
            return true;
        carried = std::min(keep, held);
        std::memmove(buffer_.data(), buffer_.data() + held - carried, carried);
    }
}

std::vector<std::string> TreeScan::changedFilesWhere(
    std::chrono::system_clock::time_point since, std::optional<uid_t> owner,
    const std::function<bool(const ScannedEntry&)>& keep)
{
    const auto bound = earliestChangeAfter(since);
    std::vector<std::string> found;
    // Every folder is entered whatever its own times: writing a file inside changes only the
    // file's times, not those of the folders above it.
    walk([&](const ScannedEntry& entry) {
        if (S_ISREG(entry.status.st_mode) && changedSince(entry.status, bound) &&
            (!owner || entry.status.st_uid == *owner) && keep(entry))
            found.push_back(entry.path);
        return true;
    });
    return found;
}

std::vector<std::string> TreeScan::changedFiles(std::chrono::system_clock::time_point since,
                                                std::optional<uid_t> owner)
{
    return changedFilesWhere(since, owner, [](const ScannedEntry&) { return true; });
}

std::vector<std::string> TreeScan::changedFilesHolding(const std::string& text,
                                                       std::chrono::system_clock::time_point since,
                                                       std::optional<uid_t> owner)
{
    return changedFilesWhere(since, owner, [&](const ScannedEntry& entry) {
        return contains(entry, text).value_or(false);
    });
}

std::string TreeScan::summary() const
{
    std::string text = root_ + ": " + std::to_string(entries_) + " entries, " +
                       std::to_string(vanished_) + " vanished, " + std::to_string(skipped_) +
                       " skipped, " + std::to_string(filesRead_) + " files read (" +
                       std::to_string(bytesRead_) + " bytes), ";
    if (unread_.empty()) return text + "every folder read";
    text += "not read:";
    for (const std::string& folder : unread_) text += " " + folder + ";";
    text.pop_back();
    return text;
}

}  // namespace qvtest
