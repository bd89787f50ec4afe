// What the tests of the system information share: a fixture over a freshly reset machine that
// logs at DEBUG, keeps the process's time zone as it found it and checks that no registry handle
// stays open.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "runtime/log.h"
#include "tests/support/stderr_capture.h"

namespace qvtest {

class SysinfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        if (const char* tz = std::getenv("TZ")) savedTimeZone_ = tz;
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
        nc::logging::exchangeLevel(savedLevel_);
        if (savedTimeZone_) {
            setTimeZone(savedTimeZone_->c_str());
        } else {
            unsetenv("TZ");
            tzset();
        }
        qvsim::reset();
    }

    // The lines of one level among `lines`.
    static std::vector<std::string> textsAt(const std::vector<LogLine>& lines, const char* level)
    {
        std::vector<std::string> texts;
        for (const LogLine& line : lines)
            if (line.level == level) texts.push_back(line.text);
        return texts;
    }

    // The registry values of the operating system's version.
    static void setWindowsVersion(const std::string& productName, const std::string& architecture)
    {
        qvsim::setRegistryString(qvsim::WINDOWS_VERSION_KEY, "ProductName", productName);
        qvsim::setRegistryString(qvsim::ENVIRONMENT_KEY, "PROCESSOR_ARCHITECTURE", architecture);
    }

private:
    std::optional<std::string> savedTimeZone_;
    int savedLevel_ = nc::logging::DEBUG;
};

}  // namespace qvtest
