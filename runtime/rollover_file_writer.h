// Appends blocks to a file and keeps it under a size limit by rolling it over: the file becomes
// copy 0 ("<name>.0"), copy 0 becomes copy 1 and so on, copies beyond the limit are deleted.
// The file is opened for the first block and closed when the last holder of the writer goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nc {

class RolloverFileWriter {
public:
    RolloverFileWriter(std::string path, std::uint64_t maxSize, std::uint32_t maxFiles);

    // 0, or a program error code: 1046 for no data, 1136 for a block larger than the limit,
    // 1024 + errno when the file cannot be opened or written.
    std::int32_t write(const void* data, std::size_t length);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nc
