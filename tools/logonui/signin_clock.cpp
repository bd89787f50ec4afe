/*
 * Measures sign-ins by pairing readings at their start with readings at their end. selecting()
 * notes the time and two running counters, add() piles up the host's time by phase, and reported()
 * turns the differences into a finished span and empties the phases for the next one. Database
 * opens come from a counting layer placed in the module's own SQLite, whose counter the module's
 * threads raise while the clock reads it. The text functions at the end only format finished
 * figures and keep "not counted" apart from a count of zero.
 */
#include "tools/logonui/signin_clock.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <utility>

#include "tools/logonui/key_derivation_counter.h"

namespace qvlogonui {

// A VFS registered in the module's SQLite as the default one: every call goes on to the VFS that
// was the default before (`base`, which gets itself as its VFS argument, since its own state hangs
// on it), and the opens of main database files are counted. Counters are never destroyed: the
// module keeps using the VFS for as long as it stays loaded, which may be longer than the session.
class OpenCounter {
public:
    // Mirrors the shape of `base`, so that SQLite sees the same abilities as before. Members not
    // assigned here stay zero from the initialiser of `vfs_`.
    explicit OpenCounter(sqlite3_vfs* base) : base_(base)
    {
        vfs_.iVersion = base->iVersion;
        // SQLite allocates this many bytes for each file object, and it is the base's xOpen that
        // fills the object in, so the size has to be the base's own.
        vfs_.szOsFile = base->szOsFile;
        vfs_.mxPathname = base->mxPathname;
        vfs_.zName = "qvlogonui-open-counter";
        // The callbacks are static and receive only the VFS pointer; of() finds its way back to
        // the counter through this.
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        vfs_.xDelete = &remove;
        vfs_.xAccess = &access;
        vfs_.xFullPathname = &fullPathname;
        // An entry the base leaves null stays null here too: a forwarder in its place would
        // promise a function and then call through a null pointer.
        vfs_.xDlOpen = base->xDlOpen != nullptr ? &dlOpen : nullptr;
        vfs_.xDlError = base->xDlError != nullptr ? &dlError : nullptr;
        vfs_.xDlSym = base->xDlSym != nullptr ? &dlSym : nullptr;
        vfs_.xDlClose = base->xDlClose != nullptr ? &dlClose : nullptr;
        vfs_.xRandomness = &randomness;
        vfs_.xSleep = &sleep;
        vfs_.xCurrentTime = &currentTime;
        vfs_.xGetLastError = base->xGetLastError != nullptr ? &lastError : nullptr;
        // The structure grew with its version: an older base may end before these members, so they
        // are read only once iVersion says they exist.
        if (base->iVersion >= 2)
            vfs_.xCurrentTimeInt64 = base->xCurrentTimeInt64 != nullptr ? &currentTime64 : nullptr;
        if (base->iVersion >= 3) {
            vfs_.xSetSystemCall = base->xSetSystemCall != nullptr ? &setSystemCall : nullptr;
            vfs_.xGetSystemCall = base->xGetSystemCall != nullptr ? &getSystemCall : nullptr;
            vfs_.xNextSystemCall = base->xNextSystemCall != nullptr ? &nextSystemCall : nullptr;
        }
    }

    sqlite3_vfs* vfs() { return &vfs_; }
    std::uint64_t opens() const { return opens_.load(std::memory_order_relaxed); }

private:
    static OpenCounter& of(sqlite3_vfs* vfs) { return *static_cast<OpenCounter*>(vfs->pAppData); }
    static sqlite3_vfs* base(sqlite3_vfs* vfs) { return of(vfs).base_; }

    // Counts the attempt before passing it on, so an open that fails counts as well. Journals,
    // write-ahead logs and temporary files come without the main database flag and are left out.
    // The base fills in the file's methods, so later reads and writes go straight to it and not
    // through this class.
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* outFlags)
    {
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0)
            of(vfs).opens_.fetch_add(1, std::memory_order_relaxed);
        return base(vfs)->xOpen(base(vfs), name, file, flags, outFlags);
    }
    static int remove(sqlite3_vfs* vfs, const char* name, int syncDir)
    {
        return base(vfs)->xDelete(base(vfs), name, syncDir);
    }
    static int access(sqlite3_vfs* vfs, const char* name, int flags, int* result)
    {
        return base(vfs)->xAccess(base(vfs), name, flags, result);
    }
    static int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
    {
        return base(vfs)->xFullPathname(base(vfs), name, size, out);
    }
    static void* dlOpen(sqlite3_vfs* vfs, const char* name)
    {
        return base(vfs)->xDlOpen(base(vfs), name);
    }
    static void dlError(sqlite3_vfs* vfs, int size, char* out)
    {
        base(vfs)->xDlError(base(vfs), size, out);
    }
    static void (*dlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
    {
        return base(vfs)->xDlSym(base(vfs), library, symbol);
    }
    static void dlClose(sqlite3_vfs* vfs, void* library)
    {
        base(vfs)->xDlClose(base(vfs), library);
    }
    static int randomness(sqlite3_vfs* vfs, int size, char* out)
    {
        return base(vfs)->xRandomness(base(vfs), size, out);
    }
    static int sleep(sqlite3_vfs* vfs, int microseconds)
    {
        return base(vfs)->xSleep(base(vfs), microseconds);
    }
    static int currentTime(sqlite3_vfs* vfs, double* now)
    {
        return base(vfs)->xCurrentTime(base(vfs), now);
    }
    static int lastError(sqlite3_vfs* vfs, int size, char* out)
    {
        return base(vfs)->xGetLastError(base(vfs), size, out);
    }
    static int currentTime64(sqlite3_vfs* vfs, sqlite3_int64* now)
    {
        return base(vfs)->xCurrentTimeInt64(base(vfs), now);
    }
    static int setSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
    {
        return base(vfs)->xSetSystemCall(base(vfs), name, call);
    }
    static sqlite3_syscall_ptr getSystemCall(sqlite3_vfs* vfs, const char* name)
    {
        return base(vfs)->xGetSystemCall(base(vfs), name);
    }
    static const char* nextSystemCall(sqlite3_vfs* vfs, const char* name)
    {
        return base(vfs)->xNextSystemCall(base(vfs), name);
    }

    sqlite3_vfs* base_;
    sqlite3_vfs vfs_{};
    // Raised on whichever thread opens a database. Relaxed order is enough, since the number
    // guards no other data.
    std::atomic<std::uint64_t> opens_{0};
};

namespace {

using VfsFind = sqlite3_vfs* (*)(const char*);
using VfsRegister = int (*)(sqlite3_vfs*, int);

// Installs a counter as the default VFS of the SQLite that `library` exports; none when it
// exports none or refuses the registration.
OpenCounter* installCounter(void* library)
{
    const auto find = reinterpret_cast<VfsFind>(dlsym(library, "sqlite3_vfs_find"));
    const auto install = reinterpret_cast<VfsRegister>(dlsym(library, "sqlite3_vfs_register"));
    if (find == nullptr || install == nullptr) return nullptr;
    // A null name asks for the current default VFS. This has to come before the registration
    // below, or the counter would find itself and forward to itself.
    sqlite3_vfs* base = find(nullptr);
    if (base == nullptr) return nullptr;
    // Kept for the process's life (reachable, so no leak is reported).
    static std::mutex mutex;
    // A deque keeps its elements in place as it grows at the end. That matters because SQLite
    // holds the address of each `vfs_`, and its pAppData holds the address of the counter.
    static auto* counters = new std::deque<OpenCounter>();
    std::lock_guard lock(mutex);
    OpenCounter& counter = counters->emplace_back(base);
    // The 1 makes the counter the default, so it sees databases opened from now on without a VFS
    // named. When SQLite refuses, the unused counter simply stays in the deque.
    if (install(counter.vfs(), 1) != SQLITE_OK) return nullptr;
    return &counter;
}

}  // namespace

const char* signInPhaseName(SignInPhase phase)
{
    switch (phase) {
    case SignInPhase::Enumeration: return "enumeration";
    case SignInPhase::Load: return "load";
    case SignInPhase::Connect: return "Connect";
    case SignInPhase::GetSerialization: return "GetSerialization";
    case SignInPhase::ReportResult: return "ReportResult";
    }
    // Reached only by a value outside the enumeration, such as one cast from a number.
    return "?";
}

void SignInClock::loading()
{
    loadStart_ = std::chrono::steady_clock::now();
    firstTile_.reset();
}

void SignInClock::tilesShown()
{
    // Later enumerations leave the first figure alone, and without a loading() before it there is
    // nothing to measure from.
    if (loadStart_ && !firstTile_) firstTile_ = std::chrono::steady_clock::now() - *loadStart_;
}

void SignInClock::add(SignInPhase phase, std::chrono::nanoseconds spent)
{
    // The enumerators run from 0 to 4 and serve as the index, so a new phase also needs
    // kSignInPhases raised.
    phases_[static_cast<std::size_t>(phase)] += spent;
}

// Leaves `phases_` alone on purpose: the enumeration timed before the selection belongs to this
// span.
void SignInClock::selecting(void* library)
{
    // Installing twice in one library would stack a counter on a counter. The handle is remembered
    // even when the installation fails, so that library is not tried again.
    if (library != nullptr && library != library_) {
        library_ = library;
        counter_ = installCounter(library);
    }
    opensAtStart_ = counter_ != nullptr ? std::optional(counter_->opens()) : std::nullopt;
    derivationsAtStart_ = keyDerivations();
    // Read last, so that installing the counter and reading the counts are not charged to the
    // sign-in.
    start_ = std::chrono::steady_clock::now();
}

void SignInClock::reported()
{
    if (!start_) return;
    SignInSpan span;
    // Taken before the counts are read, for the same reason that selecting() reads the clock last.
    span.elapsed = std::chrono::steady_clock::now() - *start_;
    if (counter_ != nullptr && opensAtStart_) span.databaseOpens = counter_->opens() - *opensAtStart_;
    // Needs both readings: with 4 derivations at the start and 6 now the span gets 2, and with
    // either one missing it stays uncounted.
    if (const auto now = keyDerivations(); now && derivationsAtStart_)
        span.keyDerivations = *now - *derivationsAtStart_;
    // Hands the phases over and zeroes them in one step, so that time added from here on goes to
    // the next span.
    span.phases = std::exchange(phases_, {});
    spans_.push_back(span);
    start_.reset();
}

std::vector<SignInSpan> SignInClock::spans() const { return spans_; }

std::optional<std::chrono::nanoseconds> SignInClock::firstTileShown() const { return firstTile_; }

std::optional<std::uint64_t> peakResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long long kilobytes = 0;
        // A space in the format matches any run of blanks, including the tab after the label.
        // Other lines convert nothing and are passed over; a file that cannot be opened ends the
        // loop at once.
        if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kilobytes) == 1) return kilobytes;
    }
    return std::nullopt;
}

namespace {

// Turns 84213000 ns into "84.213 ms". The longest 64-bit count of nanoseconds needs about 20
// characters, well within the buffer.
std::string milliseconds(std::chrono::nanoseconds time)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(time.count()) / 1e6);
    return text;
}

}  // namespace

std::string signInSpanText(const SignInSpan& span)
{
    return milliseconds(span.elapsed) + ", " +
           (span.databaseOpens ? std::to_string(*span.databaseOpens) + " encrypted-database opens"
                               : std::string("opens not counted")) +
           ", " +
           (span.keyDerivations ? std::to_string(*span.keyDerivations) + " key derivations"
                                : std::string("derivations not counted"));
}

std::string signInPhasesText(const SignInSpan& span)
{
    std::string text;
    // Phases without any time are listed too, as "0.000 ms", so each line has the same columns.
    for (std::size_t i = 0; i < kSignInPhases; ++i) {
        if (!text.empty()) text += ", ";
        text += std::string(signInPhaseName(static_cast<SignInPhase>(i))) + " " +
                milliseconds(span.phases[i]);
    }
    return text;
}

std::string signInTimesText(const SignInTimes& times)
{
    if (times.spans.empty()) return {};
    std::string text = "== Sign-in time (real time from SetSelected to the end of ReportResult)\n";
    if (times.firstTileShown)
        text += "  first tile shown: " + milliseconds(*times.firstTileShown) +
                " after the module's load\n";
    // Spans are numbered from 1 in the order they ended.
    for (std::size_t i = 0; i < times.spans.size(); ++i)
        text += "  sign-in " + std::to_string(i + 1) + ": " + signInSpanText(times.spans[i]) +
                "\n    phases: " + signInPhasesText(times.spans[i]) + "\n";
    if (times.peakResidentKilobytes)
        text += "  peak resident memory: " + std::to_string(*times.peakResidentKilobytes) + " kB\n";
    // The extra newline leaves a blank line between this section and what is printed after it.
    return text + "\n";
}

}  // namespace qvlogonui
