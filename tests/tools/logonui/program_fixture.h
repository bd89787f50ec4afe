// qvlogonui run as a child process on a machine root of its own, with profile and script files
// written by the test, and the sections of what it printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class QvlogonuiTest : public ::testing::Test {
protected:
    // Runs qvlogonui with `arguments` after "--machine-root <root>"; with `standardInput`, that
    // text is what it reads from its standard input.
    ProgramRun run(std::vector<std::string> arguments,
                   const std::map<std::string, std::optional<std::string>>& environment = {},
                   const std::optional<std::string>& standardInput = std::nullopt)
    {
        arguments.insert(arguments.begin(), {"--machine-root", root_.path()});
        return runProgram(QVLOGONUI_PROGRAM, arguments, environment, standardInput);
    }

    // The lines of the module's log file in the machine root, without the indentation of
    // traced scopes.
    std::vector<LogLine> moduleLog() const
    {
        return unindented(logLines(readFile(root_.path() + "/ProgramData/Quorvane/login.log")));
    }

    // Writes `text` into a file outside the machine root and returns its path.
    std::string file(const std::string& name, const std::string& text)
    {
        return files_.write(name, text);
    }

    TempDir root_;
    TempDir files_;
};

// The lines under the heading "== <title...>" up to the next heading; empty when there is no
// such heading.
inline std::string section(const std::string& output, const std::string& title)
{
    const std::string heading = "== " + title;
    const auto start = output.find(heading);
    if (start == std::string::npos) return {};
    const auto body = output.find('\n', start);
    if (body == std::string::npos) return {};
    const auto end = output.find("\n== ", body);
    return output.substr(body + 1, end == std::string::npos ? std::string::npos : end - body);
}

// Whether `part` occurs in `text`.
inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Whether `lines` hold `line`.
inline bool contains(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace qvtest
