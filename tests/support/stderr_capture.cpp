#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace qvtest {

StderrCapture::StderrCapture()
{
    std::fflush(stderr);
    char name[] = "/tmp/qv-stderr-XXXXXX";
    captureFd_ = mkstemp(name);
    if (captureFd_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    savedFd_ = dup(STDERR_FILENO);
    dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    close(captureFd_);
}

std::string StderrCapture::text() const
{
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(captureFd_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

void StderrCapture::clear()
{
    std::fflush(stderr);
    if (ftruncate(captureFd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    lseek(STDERR_FILENO, 0, SEEK_SET);
}

std::vector<std::string> logLineTexts(const std::string& log)
{
    constexpr std::size_t kPrefix = 29;
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        texts.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return texts;
}

std::string logLineLevel(const std::string& log, const std::string& text)
{
    constexpr std::size_t kPrefix = 29;
    constexpr std::size_t kLevelAt = 19;
    constexpr std::size_t kLevelWidth = 5;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        if (line.size() >= kPrefix && line.substr(kPrefix) == text) {
            const std::string level = line.substr(kLevelAt, kLevelWidth);
            return level.substr(0, level.find(' '));
        }
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return "";
}

void setTimeZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace qvtest
