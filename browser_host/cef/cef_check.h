// Fatal checks of the engine's kind: a failed one writes
// "[FATAL:<file>(<line>)] Check failed: <a> == <b> (<a's value> vs. <b's value>)" to standard
// error and aborts.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

namespace qvcef {
[[noreturn]] void CheckFailed(const char* file, int line, const std::string& message);

template <typename T>
std::string CheckValueText(const T& value)
{
    std::ostringstream out;
    if constexpr (std::is_enum_v<T>) {
        out << static_cast<long long>(value);
    } else {
        out << value;
    }
    return out.str();
}
}  // namespace qvcef

#define CHECK_EQ(a, b)                                                                        \
    do {                                                                                      \
        const auto& qvcef_check_a = (a);                                                      \
        const auto& qvcef_check_b = (b);                                                      \
        if (!(qvcef_check_a == qvcef_check_b)) {                                              \
            ::qvcef::CheckFailed(__FILE__, __LINE__,                                          \
                std::string(#a " == " #b " (") + ::qvcef::CheckValueText(qvcef_check_a) +     \
                    " vs. " + ::qvcef::CheckValueText(qvcef_check_b) + ")");                  \
        }                                                                                     \
    } while (false)
