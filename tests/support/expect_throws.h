// A check that a call throws one exception class of the nc::Exception family, exactly that class,
// with the given message and program error code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

namespace qvtest {

// Runs `call` and checks that it throws exactly E with this message and code.
template <typename E, typename F>
void expectThrows(F&& call, const std::string& message, std::int32_t code)
{
    try {
        call();
        ADD_FAILURE() << "nothing thrown; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(e.getCode(), code);
    }
}

}  // namespace qvtest
