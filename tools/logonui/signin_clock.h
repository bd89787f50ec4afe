// How long a sign-in takes the module, as the host sees it: the real time (the machine's own
// monotonic clock, not the simulated one) from the moment the host calls SetSelected on a tile to
// the moment that tile's ReportResult has returned, where that time went, and how many encrypted
// databases the module opened and derived keys for in between. The benchmark (scripts/bench)
// reads these figures from qvlogonui's output.
//
// The host times its own calls and waits, each into a phase: the enumerations (GetCredentialCount,
// GetCredentialAt, the tiles' Advise and field reads), the tile's background load and resolution
// (SetSelected and the host's waits for the tile to show what it loaded, or for the provider's
// CredentialsChanged), Connect, GetSerialization and ReportResult (with the bookkeeping the module
// does in it). A sign-in's phases are those timed since the sign-in before it ended (since the
// module's load for the first), so the enumeration that shows the tiles before the selection
// counts towards the sign-in that follows. It also notes the time from the module's load (before
// dlopen) to the end of the first enumeration that gave a tile, when the tiles are shown.
//
// The opens are counted from outside the module: at the first selection the clock registers, in
// the module's own SQLite (through the C interface the module exports), a VFS of its own as the
// default one. It passes every call on to the VFS that was the default before and counts the
// opens of main database files; the module's export list and code stay as they are. A module that
// exports no SQLite interface has its opens left uncounted. The key derivations are counted from
// outside too (key_derivation_counter.h).
//
// The session calls the clock on its own thread; the module's threads open databases at any
// time, so the counts are atomic.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvlogonui {

enum class SignInPhase { Enumeration, Load, Connect, GetSerialization, ReportResult };
inline constexpr std::size_t kSignInPhases = 5;

// "enumeration", "load", "Connect", "GetSerialization", "ReportResult".
const char* signInPhaseName(SignInPhase phase);

struct SignInSpan {
    std::chrono::nanoseconds elapsed{0};
    // Main database files the module opened during the span; none when they were not counted.
    std::optional<std::uint64_t> databaseOpens;
    // Key derivations during the span; none when they were not counted.
    std::optional<std::uint64_t> keyDerivations;
    // The host's time in each phase, by SignInPhase.
    std::array<std::chrono::nanoseconds, kSignInPhases> phases{};
};

class OpenCounter;

class SignInClock {
public:
    SignInClock() = default;
    SignInClock(const SignInClock&) = delete;
    SignInClock& operator=(const SignInClock&) = delete;

    // The module is about to be loaded.
    void loading();
    // An enumeration that gave tiles has ended: the first after loading() shows the first tile.
    void tilesShown();
    // The host spent `spent` in `phase`.
    void add(SignInPhase phase, std::chrono::nanoseconds spent);

    // SetSelected is about to be called on a tile of the module loaded as `library` (dlopen's
    // handle): a span starts, replacing one that has not ended. The first call for a library
    // installs the open counter in it.
    void selecting(void* library);
    // ReportResult has returned: the span that is open ends and is kept with the phases timed
    // since the span before it. Without one, nothing.
    void reported();

    // The spans that ended, in order.
    std::vector<SignInSpan> spans() const;
    // From loading() to the first tilesShown(); none before both.
    std::optional<std::chrono::nanoseconds> firstTileShown() const;

private:
    void* library_ = nullptr;
    OpenCounter* counter_ = nullptr;  // lives as long as the process: the module may outlive us
    std::optional<std::chrono::steady_clock::time_point> loadStart_;
    std::optional<std::chrono::nanoseconds> firstTile_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::optional<std::uint64_t> opensAtStart_;
    std::optional<std::uint64_t> derivationsAtStart_;
    std::array<std::chrono::nanoseconds, kSignInPhases> phases_{};
    std::vector<SignInSpan> spans_;
};

// The process's peak resident memory so far in kilobytes (VmHWM of /proc/self/status); none
// when it cannot be read.
std::optional<std::uint64_t> peakResidentKilobytes();

// "84.213 ms, 6 encrypted-database opens, 0 key derivations" ("opens not counted",
// "derivations not counted" for what was not).
std::string signInSpanText(const SignInSpan& span);

// "enumeration 1.200 ms, load 30.000 ms, Connect ..., GetSerialization ..., ReportResult ...".
std::string signInPhasesText(const SignInSpan& span);

// What qvlogonui prints of the clock.
struct SignInTimes {
    std::optional<std::chrono::nanoseconds> firstTileShown;
    std::vector<SignInSpan> spans;
    std::optional<std::uint64_t> peakResidentKilobytes;
};

// qvlogonui's section of the clock under "== Sign-in time (...)": "  first tile shown: T after
// the module's load" when known, each span as "  sign-in N: " + signInSpanText and
// "    phases: " + signInPhasesText, and "  peak resident memory: N kB" when known; empty without
// spans.
std::string signInTimesText(const SignInTimes& times);

}  // namespace qvlogonui
