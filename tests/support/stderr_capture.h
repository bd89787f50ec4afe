// Redirects the process's standard error stream (file descriptor 2) into a temporary file for
// the capture's lifetime, so tests can read what the log wrote there.
#pragma once

#include <string>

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

// Sets the process's time zone (TZ) and applies it.
void setTimeZone(const char* tz);

}  // namespace qvtest
