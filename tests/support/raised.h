// The exception of type E that a call raises, for tests that look at its code and message.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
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

}  // namespace qvtest
