// Redirects the process's standard error stream (file descriptor 2) into a temporary file for
// the capture's lifetime, so tests can read what the log wrote there.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvtest {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to the standard error stream since the capture began (or since the
    // last clear).
    std::string text() const;
    void clear();

private:
    int savedFd_ = -1;
    int captureFd_ = -1;
};

// The texts of the log lines in `log`, each without its 29-character prefix; a line too short
// for a prefix (the blank line before a top-level trace) as it is.
std::vector<std::string> logLineTexts(const std::string& log);

// A log line split into its level name ("DEBUG") and its text after the prefix.
struct LogLine {
    std::string level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogLine& line);

// The lines of `log` with their levels; a line too short for a prefix has no level and is its
// own text.
std::vector<LogLine> logLines(const std::string& log);

// `lines` with each text stripped of the indentation that open traced scopes add (a text of
// blanks only becomes empty), for tests that look for a line whatever scope wrote it.
std::vector<LogLine> unindented(std::vector<LogLine> lines);

// The log lines (as logLines gives them) written to the standard error stream while `body` ran.
template <typename F>
std::vector<LogLine> logged(F&& body)
{
    StderrCapture capture;
    body();
    return logLines(capture.text());
}

// The level name ("INFO", "DEBUG", ...) of the first log line whose text (after its prefix) is
// `text`; "" when there is no such line.
std::string logLineLevel(const std::string& log, const std::string& text);

// Sets the process's time zone (TZ) and applies it.
void setTimeZone(const char* tz);

}  // namespace qvtest
