/*
 * Sends the process's standard error stream into a temporary file while a StderrCapture lives, and
 * splits captured log text into levels and messages. The redirection works on the file descriptor,
 * so it also catches output that bypasses stdio. logLines does the parsing that logLineTexts and
 * logLineLevel build on.
 */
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
    // The file has no name from here on and disappears once its last descriptor is closed.
    unlink(name);
    savedFd_ = dup(STDERR_FILENO);
    // Both descriptors now share one file offset, which text() and clear() depend on.
    dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    // Buffered output must reach the capture file before descriptor 2 points back to the old
    // stream.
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
        // pread leaves the shared offset alone, so later output still lands at the end.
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
    // Truncating does not move the offset; without this, the next write would leave a gap of zero
    // bytes before it.
    lseek(STDERR_FILENO, 0, SEEK_SET);
}

namespace {

// Columns 0 to 28 are the prefix, with the level in columns 19 to 23.
constexpr std::size_t kPrefix = 29;
constexpr std::size_t kLevelAt = 19;
constexpr std::size_t kLevelWidth = 5;

// Each line of `log` without its CR LF.
std::vector<std::string> rawLines(const std::string& log)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        // Without a closing CR LF, end - at is still larger than the rest, so substr takes all of
        // it.
        lines.push_back(log.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return lines;
}

}  // namespace

std::vector<std::string> logLineTexts(const std::string& log)
{
    std::vector<std::string> texts;
    for (const LogLine& line : logLines(log)) texts.push_back(line.text);
    return texts;
}

std::ostream& operator<<(std::ostream& os, const LogLine& line)
{
    return os << line.level << " " << line.text;
}

std::vector<LogLine> logLines(const std::string& log)
{
    std::vector<LogLine> lines;
    for (const std::string& line : rawLines(log)) {
        // Too short to hold a prefix: kept whole with an empty level, which logLineLevel skips.
        if (line.size() < kPrefix) {
            lines.push_back({"", line});
            continue;
        }
        std::string level = line.substr(kLevelAt, kLevelWidth);
        // "INFO " becomes "INFO"; for blanks only, npos + 1 is 0 and everything is erased.
        level.erase(level.find_last_not_of(' ') + 1);
        lines.push_back({level, line.substr(kPrefix)});
    }
    return lines;
}

std::vector<LogLine> unindented(std::vector<LogLine> lines)
{
    for (LogLine& line : lines) line.text.erase(0, line.text.find_first_not_of(' '));
    return lines;
}

std::string logLineLevel(const std::string& log, const std::string& text)
{
    // The first line with exactly this text decides, indentation included.
    for (const LogLine& line : logLines(log))
        if (!line.level.empty() && line.text == text) return line.level;
    return "";
}

void setTimeZone(const char* tz)
{
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value now.
    tzset();
}

}  // namespace qvtest
