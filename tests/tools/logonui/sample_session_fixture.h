// The machine of the session tests that drive the sample module in the test's process: a clean
// simulated machine with the local account "demo", and the sample module's behaviour and the
// serializations of its serializing tile chosen through its environment variables, cleared
// before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"

namespace qvtest {

class SampleSessionTest : public ::testing::Test {
protected:
    static constexpr const char* kBehaviour = "QVTEST_MODULE_BEHAVIOUR";
    static constexpr const char* kSerialization = "QVTEST_SERIALIZATION";
    // The sample module's tile that hands out serializations.
    static constexpr std::size_t kSerializingTile = 2;

    void SetUp() override
    {
        qvsim::reset();
        unsetenv(kBehaviour);
        unsetenv(kSerialization);
        qvsim::addLocalAccount({"demo", "Demo-Passw0rd"});
    }
    void TearDown() override
    {
        unsetenv(kBehaviour);
        unsetenv(kSerialization);
        qvsim::reset();
    }

    static void behave(const std::string& behaviour) { setenv(kBehaviour, behaviour.c_str(), 1); }
    static void serializations(const std::string& entries)
    {
        setenv(kSerialization, entries.c_str(), 1);
    }
};

}  // namespace qvtest
