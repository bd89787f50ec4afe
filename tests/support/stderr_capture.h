// Redirects the process's standard error stream (file descriptor 2) into a temporary file for
// the capture's lifetime, so tests can read what the log wrote there.
#pragma once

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

// The level name ("INFO", "DEBUG", ...) of the first log line whose text (after its prefix) is
// `text`; "" when there is no such line.
std::string logLineLevel(const std::string& log, const std::string& text);

// Sets the process's time zone (TZ) and applies it.
void setTimeZone(const char* tz);

}  // namespace qvtest
