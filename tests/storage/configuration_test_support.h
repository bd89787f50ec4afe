// Helpers of the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/exceptions.h"
#include "storage/configuration.h"

namespace qvtest {

using json = nlohmann::json;

// The message of the nc::JsonException that `body` raises, or a note that it raised none.
template <typename Body>
std::string jsonValidationError(Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const nc::JsonException& e) {
        EXPECT_EQ(e.getCode(), 1175);
        return e.what();
    }
    return "(no nc::JsonException)";
}

}  // namespace qvtest
