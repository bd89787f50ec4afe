#include "loginflow/flow/resolution_logger.h"

#include <chrono>
#include <exception>

#include "runtime/log.h"

namespace nc::LoginFlow {

ResolutionLogger::ResolutionLogger() : start_(SteadyClock::now()) {}

ResolutionLogger::~ResolutionLogger()
{
    try {
        std::string result = result_;
        // A resolution left by an exception that set no result of its own.
        if (result.empty()) result = std::uncaught_exceptions() > 0 ? "error(uncaught)" : "unknown";
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_);
        std::string line = "Login flow resolved for '" + logonName_ + "': " + result;
        if (!details_.empty()) line += " (" + details_ + ")";
        line += " in " + std::to_string(elapsed.count()) + "ms";
        logging::info(line);
    } catch (...) {
        // A log line is never worth ending the process over.
    }
}

void ResolutionLogger::addDetail(const std::string& reason, const std::string& value)
{
    if (!details_.empty()) details_ += ", ";
    details_ += reason + "=" + value;
}

}  // namespace nc::LoginFlow
