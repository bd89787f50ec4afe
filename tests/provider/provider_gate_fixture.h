// A fixture for the in-process tests of the provider's usage-scenario gate and filter: the
// configuration with the members a test program needs (the configuration is read once per
// process, so each program keeps to one), providers made as the class factory makes them, and
// the log lines a call writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/provider.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"

namespace qvtest {

class ProviderGateTest : public ModuleTest {
protected:
    // The installer's configuration with `members` (each with a leading comma) added.
    static void installConfigurationWith(const std::string& members)
    {
        qvconf::writeConfiguration(
            R"({"conf_version": 12, "version": "v2", "platform": "windows",)"
            R"( "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://127.0.0.1:1/r"}],)"
            R"( "access_level": 0, "multiple_user": false)" + members + "}",
            4);
    }

    // A new provider as the class factory hands it out; the test holds its reference.
    static kestrov::Provider* create()
    {
        void* object = nullptr;
        EXPECT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider, &object), S_OK);
        return static_cast<kestrov::Provider*>(static_cast<ICredentialProvider*>(object));
    }

    static bool has(const std::vector<LogLine>& lines, const LogLine& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

}  // namespace qvtest
