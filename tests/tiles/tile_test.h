// The fixture of the tile tests: a fresh simulated machine with the process environment built,
// the check that every tile made gave its module reference back and that COM task memory handed
// out was freed once, and small readers of what a tile answers and what the log holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "com/module_references.h"
#include "platform/ole32.h"
#include "platform/sim/system_info.h"
#include "runtime/text_conversion.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_environment.h"

namespace qvtest {

class TileTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        buildTileEnvironment();
        moduleCount_ = kestrov::moduleReferenceCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_) << "a tile is left";
        SimulatedMachineTest::TearDown();
    }

    static void setWindows7()
    {
        qvsim::OsVersionRecord record;
        record.majorVersion = 6;
        record.minorVersion = 1;
        record.buildNumber = 7601;
        qvsim::setOsVersionRecord(record);
    }

    // What GetStringValue answers for field `id`, as UTF-8; "(null)" for a null text.
    static std::string stringValue(kestrov::Credential& tile, DWORD id)
    {
        LPWSTR text = nullptr;
        EXPECT_EQ(tile.GetStringValue(id, &text), S_OK);
        const std::string value = text == nullptr ? "(null)" : nc::wideToUtf8(text);
        CoTaskMemFree(text);
        return value;
    }

    std::int32_t moduleCount_ = 0;
    CoTaskMemCheck memory_;
};

// The lines of a log capture, without their indentation.
inline std::vector<LogLine> capturedLines(const StderrCapture& capture)
{
    return unindented(logLines(capture.text()));
}

inline bool contains(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

inline std::size_t countOf(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
}

}  // namespace qvtest
