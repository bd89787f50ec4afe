// The process-wide diagnostic log: levels, the line writer family and the per-thread log state.
//
// A line is written when the current level is at least the line's level. Each line gets the
// prefix "MM-DD hh:mm:ss.mmm LEVEL NNN " plus the thread's trace indentation and ends in CR LF.
// Finished lines go to the log file when a path is set, else to the standard error stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace nc::logging {

enum Level : int {
    OFF = 0,
    ERROR = 1,
    WARN = 2,
    INFO = 3,
    DEBUG = 4,
    TRACE = 5,
    XTRCE = 6,
};

// The log state of one thread (thread-local; created on the thread's first use).
struct ThreadLogState {
    std::uint64_t depth = 0;         // open started scope tracers
    std::uint64_t threadNumber = 0;  // 0 until the thread builds its first line prefix
    bool firstLine = true;           // cleared by the thread's first finished line
};
ThreadLogState& threadLogState();

int currentLevel() noexcept;
// Sets the current level and returns the previous one.
int exchangeLevel(int level) noexcept;

// Sets the log file path (empty: standard error) and returns the previous one.
std::string setLogFilePath(const std::string& path);
std::string logFilePath();

// The printed name of a level: "OFF" .. "XTRCE", "???" outside 0..6.
const char* levelName(int level) noexcept;

// Current system time in 100-ns ticks since 1970-01-01 UTC.
std::int64_t nowTicks() noexcept;

// Writes the line prefix for `level` at time `now` (100-ns ticks since 1970) into `os`. From the
// level name on, the stream is left-adjusted and pads with blanks.
void linePrefix(std::ostream& os, int level, std::int64_t now);

// Writes one finished line; a thread's first line is preceded by its separator lines.
void writeLine(const char* text, std::size_t length);
void writeLine(const std::string& text);

// Writes bytes as they are, under the log mutex.
void writeRaw(const char* data, std::size_t length) noexcept;

template <typename... Args>
void write(int level, Args&&... args)
{
    if (currentLevel() < level) return;
    try {
        std::ostringstream os;
        linePrefix(os, level, nowTicks());
        (os << ... << std::forward<Args>(args));
        os << "\r\n";
        writeLine(os.str());
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

template <typename... Args>
void error(Args&&... args) { write(ERROR, std::forward<Args>(args)...); }
template <typename... Args>
void warn(Args&&... args) { write(WARN, std::forward<Args>(args)...); }
template <typename... Args>
void info(Args&&... args) { write(INFO, std::forward<Args>(args)...); }
template <typename... Args>
void debug(Args&&... args) { write(DEBUG, std::forward<Args>(args)...); }
template <typename... Args>
void trace(Args&&... args) { write(TRACE, std::forward<Args>(args)...); }
template <typename... Args>
void xtrace(Args&&... args) { write(XTRCE, std::forward<Args>(args)...); }

// Lowers the level for the guard's lifetime when `enabled` and `level` is below the current
// level; restores the previous level on destruction. Never raises the level.
class ScopedLevel {
public:
    ScopedLevel(int level, bool enabled) noexcept;
    ~ScopedLevel();
    ScopedLevel(const ScopedLevel&) = delete;
    ScopedLevel& operator=(const ScopedLevel&) = delete;

private:
    bool active_ = false;
    int previous_ = 0;
};

// Keeps the log globals (mutex, path) alive from before the first static initialiser of any file
// that logs until after the last static destructor. One instance per source file (below).
class LogGlobalsInit {
public:
    LogGlobalsInit();
    ~LogGlobalsInit();
    LogGlobalsInit(const LogGlobalsInit&) = delete;
    LogGlobalsInit& operator=(const LogGlobalsInit&) = delete;
};

namespace {
const LogGlobalsInit logGlobalsInit;
}  // namespace

}  // namespace nc::logging
