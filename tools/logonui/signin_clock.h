// How long a sign-in takes the module, as the host sees it: the real time (the machine's own
// monotonic clock, not the simulated one) from the moment the host calls SetSelected on a tile to
// the moment that tile's ReportResult has returned, and how many encrypted databases the module
// opened in between. The benchmark (scripts/bench) reads these figures from qvlogonui's output.
//
// The opens are counted from outside the module: at the first selection the clock registers, in
// the module's own SQLite (through the C interface the module exports), a VFS of its own as the
// default one. It passes every call on to the VFS that was the default before and counts the
// opens of main database files; the module's export list and code stay as they are. A module that
// exports no SQLite interface has its opens left uncounted.
//
// The session calls selecting() and reported() on its own thread; the module's threads open
// databases at any time, so the count is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvlogonui {

struct SignInSpan {
    std::chrono::nanoseconds elapsed{0};
    // Main database files the module opened during the span; none when they were not counted.
    std::optional<std::uint64_t> databaseOpens;
};

class OpenCounter;

class SignInClock {
public:
    SignInClock() = default;
    SignInClock(const SignInClock&) = delete;
    SignInClock& operator=(const SignInClock&) = delete;

    // SetSelected is about to be called on a tile of the module loaded as `library` (dlopen's
    // handle): a span starts, replacing one that has not ended. The first call for a library
    // installs the open counter in it.
    void selecting(void* library);
    // ReportResult has returned: the span that is open ends and is kept. Without one, nothing.
    void reported();

    // The spans that ended, in order.
    std::vector<SignInSpan> spans() const;

private:
    void* library_ = nullptr;
    OpenCounter* counter_ = nullptr;  // lives as long as the process: the module may outlive us
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::optional<std::uint64_t> opensAtStart_;
    std::vector<SignInSpan> spans_;
};

// "84.213 ms, 6 encrypted-database opens" ("opens not counted" when they were not).
std::string signInSpanText(const SignInSpan& span);

// qvlogonui's section of the spans, one line each, "  sign-in N: " + signInSpanText, under
// "== Sign-in time (...)"; empty without spans.
std::string signInTimesText(const std::vector<SignInSpan>& spans);

}  // namespace qvlogonui
