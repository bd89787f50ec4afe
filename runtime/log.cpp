/*
 * Formats log lines and sends them to the log file or to standard error. The header's templates
 * check the level, build the text behind linePrefix and hand it to writeLine, which puts a
 * thread's opening lines first and ends in writeRaw, where the output happens. The level is a lone
 * atomic; the path and the writes share one mutex. Mutex and path sit in raw storage, so a
 * LogGlobalsInit must have run before anything is logged.
 */
#include "runtime/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <new>

#include "platform/kernel32.h"
#include "runtime/log_file_sink.h"

namespace nc::logging {
namespace {

constexpr std::uint64_t kMaxLogFileSize = 10485760;
constexpr std::uint32_t kMaxLogFiles = 5;
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970, 100-ns ticks

// Printed level names; the last entry stays empty.
constexpr std::array<const char*, 8> kLevelNames = {"OFF",   "ERROR", "WARN",  "INFO",
                                                    "DEBUG", "TRACE", "XTRCE", ""};

// Every thread reads the level before every line, so it is an atomic.
std::atomic<int> level{DEBUG};
std::atomic<std::uint64_t> threadCounter{0};

// Globals created by the first LogGlobalsInit and kept until the last one goes.
int initCount = 0;
alignas(std::mutex) unsigned char mutexStorage[sizeof(std::mutex)];
alignas(std::string) unsigned char pathStorage[sizeof(std::string)];

std::mutex& logMutex() { return *std::launder(reinterpret_cast<std::mutex*>(mutexStorage)); }
std::string& pathText() { return *std::launder(reinterpret_cast<std::string*>(pathStorage)); }

thread_local ThreadLogState threadState;

std::size_t levelColumnWidth()
{
    static const std::size_t width = [] {
        std::size_t longest = 0;
        for (const char* name : kLevelNames) longest = std::max(longest, std::strlen(name));
        return longest;
    }();
    return width;
}

void writeStartLine()
{
    // The static's initialiser runs once per process, whichever thread gets here first. With the
    // level below INFO it prints nothing and is still used up.
    static const bool written = [] {
        info("********** START ****************************************************");
        return true;
    }();
    (void)written;
}

}  // namespace

ThreadLogState& threadLogState() { return threadState; }

int currentLevel() noexcept { return level.load(std::memory_order_relaxed); }

int exchangeLevel(int newLevel) noexcept
{
    return level.exchange(newLevel, std::memory_order_relaxed);
}

std::string setLogFilePath(const std::string& path)
{
    std::lock_guard lock(logMutex());
    std::string previous = pathText();
    pathText() = path;
    return previous;
}

std::string logFilePath()
{
    std::lock_guard lock(logMutex());
    return pathText();
}

const char* levelName(int value) noexcept
{
    if (value < OFF || value > XTRCE) return "???";
    return kLevelNames[static_cast<std::size_t>(value)];
}

std::int64_t nowTicks() noexcept
{
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    const auto ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) - kEpochDifference;
}

void linePrefix(std::ostream& os, int lineLevel, std::int64_t now)
{
    ThreadLogState& state = threadState;
    // Numbers start at 1, because 0 marks a thread that has none yet.
    if (state.threadNumber == 0) state.threadNumber = threadCounter.fetch_add(1) + 1;

    const std::time_t seconds = static_cast<std::time_t>(now / 10000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
    os.write(stamp, static_cast<std::streamsize>(stampLength));
    // For 1234567890 ticks the division above gives 123 s, and here 123456 ms leave 456 as the
    // fraction.
    os << '.' << std::right << std::setfill('0') << std::setw(3) << ((now / 10000) % 1000);

    os << ' ' << std::left << std::setfill(' ');
    os << std::setw(static_cast<int>(levelColumnWidth())) << levelName(lineLevel);
    os << ' ' << std::setw(3) << state.threadNumber << ' ';
    // Depth 10 gives 40 blanks; from 11 on the indentation stays at 40 and "... " marks the cut.
    if (state.depth <= 10)
        os << std::string(4 * state.depth, ' ');
    else
        os << std::string(40, ' ') << "... ";
}

void writeLine(const char* text, std::size_t length)
{
    ThreadLogState& state = threadState;
    if (state.firstLine) {
        // Cleared before anything is written: info and debug come back into writeLine, and a flag
        // still set would re-enter writeStartLine while its static is being initialised.
        state.firstLine = false;
        writeRaw("\r\n", 2);
        writeStartLine();
        debug("THREAD: ", GetCurrentThreadId());
    }
    writeRaw(text, length);
}

void writeLine(const std::string& text) { writeLine(text.data(), text.size()); }

void writeRaw(const char* data, std::size_t length) noexcept
{
    // Held across the file write too, so blocks of several threads do not mix. Code called under
    // it must not log, since one thread cannot lock a std::mutex twice.
    std::lock_guard lock(logMutex());
    const std::string& path = pathText();
    if (!path.empty() &&
        detail::writeToLogFile(path, data, length, kMaxLogFileSize, kMaxLogFiles) == 0)
        return;
    // Linux streams make no text-mode translation, so the bytes go out as they are.
    std::fwrite(data, 1, length, stderr);
    std::fflush(stderr);
}

ScopedLevel::ScopedLevel(int newLevel, bool enabled) noexcept
{
    // The level belongs to the whole process, so other threads' lines are filtered by the lowered
    // level too while the guard lives.
    if (enabled && newLevel < currentLevel()) {
        previous_ = exchangeLevel(newLevel);
        active_ = true;
    }
}

ScopedLevel::~ScopedLevel()
{
    if (active_) exchangeLevel(previous_);
}

LogGlobalsInit::LogGlobalsInit()
{
    // The counter is constant-initialised, so it already reads 0 when the first static constructor
    // of any source file gets here.
    if (initCount++ == 0) {
        new (mutexStorage) std::mutex;
        new (pathStorage) std::string;
    }
}

LogGlobalsInit::~LogGlobalsInit()
{
    if (--initCount == 0) {
        // The mutex stays: a line written after this point still needs it.
        std::lock_guard lock(logMutex());
        // An empty path sends later lines to standard error. The string's destructor is not run,
        // so its buffer is given up here.
        pathText().clear();
        pathText().shrink_to_fit();
    }
}

}  // namespace nc::logging
