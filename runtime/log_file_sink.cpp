#include "runtime/log_file_sink.h"

#include "runtime/error_codes.h"

namespace nc::logging::detail {

std::int32_t writeToLogFile(const std::string& /*path*/, const char* /*data*/,
                            std::size_t /*length*/, std::uint64_t /*maxSize*/,
                            std::uint32_t /*maxFiles*/) noexcept
{
    // No file writer yet: every line goes to the standard error stream.
    return err::QV_ENOTIMPL;
}

}  // namespace nc::logging::detail
