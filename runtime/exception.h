// nc::Exception: the base of every exception the system throws. It carries a message and a
// program error code, and writes "Exception: <message>, error: <code>" to the log when created
// (copies write nothing).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "runtime/log.h"

namespace nc {

// Level of the construction line unless a class chooses another.
inline constexpr logging::Level DEFAULT_EXCEPTION_LOG_LEVEL = logging::DEBUG;

class Exception : public std::exception {
public:
    Exception(std::int32_t code, std::string message,
              const logging::Level& level = DEFAULT_EXCEPTION_LOG_LEVEL);
    Exception(std::int32_t code, const std::string& context, const std::string& detail,
              const logging::Level& level = DEFAULT_EXCEPTION_LOG_LEVEL);
    Exception(const std::string& context, const std::string& detail,
              const logging::Level& level = DEFAULT_EXCEPTION_LOG_LEVEL);

    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override;

    const char* what() const noexcept override;
    virtual std::int32_t getCode() const noexcept;

private:
    void logCreation(const logging::Level& level) const;

    std::string message_;
    std::int32_t code_;
};

}  // namespace nc
