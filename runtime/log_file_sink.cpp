#include "runtime/log_file_sink.h"

#include "runtime/error_codes.h"
#include "runtime/rollover_file_writer.h"

namespace nc::logging::detail {

std::int32_t writeToLogFile(const std::string& path, const char* data, std::size_t length,
                            std::uint64_t maxSize, std::uint32_t maxFiles) noexcept
{
    try {
        // A writer per block: the file is complete on disk between lines and can be rolled over
        // or read by others.
        RolloverFileWriter writer(path, maxSize, maxFiles);
        return writer.write(data, length);
    } catch (...) {
        return err::QV_EFAIL;
    }
}

}  // namespace nc::logging::detail
