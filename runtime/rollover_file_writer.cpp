/*
 * Appends blocks to one file and checks the size before each block, so a block is never split
 * between two files. write() opens the file when needed, compares its size on disk plus the new
 * block with the limit, and calls rollover() when the sum is larger. rollover() leaves the file
 * closed, so a second open() must follow before the block is written. Copies of a writer share one
 * Impl, and with it the open file.
 */
#include "runtime/rollover_file_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/paths.h"

namespace nc {

struct RolloverFileWriter::Impl {
    std::FILE* file = nullptr;
    std::string path;
    std::uint64_t maxSize = 0;
    std::uint32_t maxFiles = 0;

    ~Impl()
    {
        if (file != nullptr) std::fclose(file);
    }

    std::int32_t open()
    {
        if (file != nullptr) return 0;
        file = std::fopen(path.c_str(), "ab");
        return file != nullptr ? 0 : err::fromErrno(static_cast<unsigned>(errno));
    }

    std::int32_t rollover()
    {
        // Windows does not rename a file that the C runtime still holds open.
        if (file != nullptr) {
            std::fclose(file);
            file = nullptr;
        }
        std::string folder, name;
        if (const std::int32_t code = path::split(path, &folder, &name); code != 0) return code;
        std::vector<std::string> names;
        if (const std::int32_t code = path::listFiles(folder, name, &names); code != 0) return code;
        std::sort(names.begin(), names.end());

        // The current file is counted too: with maxFiles 2 and log, log.0, log.1, the last is
        // deleted and the other two become log.0 and log.1. With 0 the current file goes as well.
        while (names.size() > maxFiles) {
            if (std::remove(path::join(folder, names.back()).c_str()) != 0)
                return err::fromErrno(static_cast<unsigned>(errno));
            names.pop_back();
        }

        // Entry i becomes "<name>.i". Copies may be missing, so a target can still be held by
        // another entry waiting for its own move: move an entry only once its target is free,
        // and nothing is ever overwritten. The sorted order means the moves never form a cycle.
        struct Move {
            std::string from, to;
        };
        std::vector<Move> pending;
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string target = name + "." + std::to_string(i);
            if (names[i] != target) pending.push_back({names[i], std::move(target)});
        }
        while (!pending.empty()) {
            // Searched from the back, so log.0 moves to log.1 before log takes log.0.
            const auto ready = std::find_if(pending.rbegin(), pending.rend(), [&](const Move& m) {
                return std::none_of(pending.begin(), pending.end(),
                                    [&](const Move& other) { return other.from == m.to; });
            });
            if (ready == pending.rend()) return err::QV_EFAIL;
            if (std::rename(path::join(folder, ready->from).c_str(),
                            path::join(folder, ready->to).c_str()) != 0)
                return err::fromErrno(static_cast<unsigned>(errno));
            // Turns the reverse iterator into a forward one to the same element.
            pending.erase(std::next(ready).base());
        }
        return 0;
    }
};

RolloverFileWriter::RolloverFileWriter(std::string path, std::uint64_t maxSize,
                                       std::uint32_t maxFiles)
    : impl_(std::make_shared<Impl>())
{
    impl_->path = std::move(path);
    impl_->maxSize = maxSize;
    impl_->maxFiles = maxFiles;
}

std::int32_t RolloverFileWriter::write(const void* data, std::size_t length)
{
    if (data == nullptr || length == 0) return err::QV_EINVAL;
    if (length > impl_->maxSize) return err::QV_EOUTOFRANGE;
    if (const std::int32_t code = impl_->open(); code != 0) return code;

    struct stat st {};
    // A sum equal to the limit still fits: with maxSize 100 and 60 bytes stored, 40 more are
    // appended and 41 roll over.
    if (::stat(impl_->path.c_str(), &st) == 0 &&
        length + static_cast<std::uint64_t>(st.st_size) > impl_->maxSize) {
        impl_->rollover();  // a failed rollover does not stop the block
        // If the old file could not be moved, this reopens it and it grows past maxSize.
        if (const std::int32_t code = impl_->open(); code != 0) return code;
    }
    if (std::fwrite(data, 1, length, impl_->file) < length)
        return err::fromErrno(static_cast<unsigned>(errno));
    // stat() does not see bytes still in the stream's buffer, so the next size check relies on
    // this flush.
    std::fflush(impl_->file);
    return 0;
}

}  // namespace nc
