// The exception of type E that a call raises, for tests that look at its class, code and message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

namespace qvtest {

// Runs `f` and returns what it raised as E. When it raises nothing (or something else, which
// then passes on), the test fails.
template <typename E, typename F>
E raised(F&& f)
{
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "nothing of the expected type was raised";
    throw std::logic_error("nothing of the expected type was raised");
}

// What a call raised: its exact class, message and code. A call that raised nothing leaves the
// class void and the rest empty, so a test can expect that too.
struct Caught {
    std::type_index type = typeid(void);
    std::string message;
    std::int32_t code = 0;
};

// Runs `f` and records the E (an nc::Exception or one of its kind) it raises; anything else
// passes on.
template <typename E, typename F>
Caught caught(F&& f)
{
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return {typeid(e), e.what(), e.getCode()};
    }
    return {};
}

}  // namespace qvtest
