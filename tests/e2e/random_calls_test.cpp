// Random LogonUI call orders over every tile kind: a seed chooses a machine (the logon screen
// with password, "Other user", fingerprint, card placeholder and card tiles, demo maybe in the
// bypass list; the change-password scenario; a Remote Desktop session) and a list of steps
// (random_call_steps.h): selections (also two at once on LogonUI's two threads), typing, Connect,
// GetSerialization alone and twice, submits through the simulated LSA, blocks held back and their
// answers reported late, stray results, fingers on the reader (also on LogonUI's second thread
// while it enumerates, selects, submits or reports), cards in and out, enumerations and the
// provider's refresh. The product's module runs in the LogonUI stand-in's session, the test
// identity server on loopback, the simulated LSA checks every block.
//
// The seam mode (seeds with `seams`, QV_RANDOM_CALLS_SEAMS=1) plays the same sequence with one
// thread held at a seam of the module (runtime/seams.h) that the seed chooses (chooseSeamHold):
// from the chosen step on, the first thread to reach the seam waits there (qvsim::holdSeam). The
// step that brought it there goes on on its own thread (LogonUI's own, or the module's load or
// the framework's callback it started) while LogonUI's other thread plays the next few steps of
// the sequence, each within a bound: one that waits for a lock the held thread holds (it waits
// for the selection lock, or the bound passes) is blocked as it may be and ends the stretch. Then
// the seam lets the thread go, and every step of the group must return within the step bound;
// the group is checked as one step. Nothing is ordered by a sleep: the runner waits for the seam
// to hold a thread, for a step to return, or for the selection lock's contention. LogonUI's two
// threads keep the books (the stand-in's and the test's) one at a time and let the other go on
// while in the module (random_calls_turns.h). A sequence in which no thread reached the seam says
// so in the log; the long run counts them.
//
// After every step and at the end the oracle (random_calls_oracle.h), the rows of the fingers
// (random_calls_fingers.h) and these checks hold: no logon or change accepted beyond the pushes
// approved for the account (outside the bypass list); no block with an empty credential, none
// carrying a refused credential or a password a change replaced that nobody typed again; no
// change screen (fields 18 and 19) on the selected tile without the provider's change state for
// its account; no finger taken by a tile that is not selected (no load and no server request
// after it); one finger starts at most one load; a fingerprint tile that answers an account's
// change screen (the tile for anyone wherever the state holds) hands out no logon of another
// account, starts no load for another account's finger and, selected, listens for the old
// password; LogonUI shows one tile selected; the selected fingerprint tile listens wherever its
// screen says it does, and it alone (one identification pending at most, none while no
// fingerprint tile is selected); an enumeration with auto-logon names the kind of tile the user
// had selected; every step returns within a bound (a deadlock is reported with the seed and the
// steps, and ends the process, which could not unload the module). A failure names the seed and
// the steps; QV_RANDOM_CALLS_SEED=<seed> replays it.
//
// CI plays kCiSeeds, kSeamCiSeeds and kSeedsThatFoundFaults. A longer run:
// QV_RANDOM_CALLS_SEEDS=<count> (from QV_RANDOM_CALLS_FIRST, default 1000) and/or
// QV_RANDOM_CALLS_MINUTES=<minutes> with --gtest_filter='*LongRun*' (QV_RANDOM_CALLS_VERSION=1:
// the generator's first version; QV_RANDOM_CALLS_SEAMS=1: the seam mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/lsa.h"
#include "platform/sim/seams.h"
#include "platform/winbio.h"
#include "runtime/seams.h"
#include "runtime/secure_buffer.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/e2e/biometric_roads.h"
#include "tests/e2e/random_call_steps.h"
#include "tests/e2e/random_calls_fingers.h"
#include "tests/e2e/random_calls_log.h"
#include "tests/e2e/random_calls_oracle.h"
#include "tests/e2e/random_calls_turns.h"
#include "tests/e2e/road_fixture.h"
#include "tools/logonui/lsa_handoff.h"
#include "tools/logonui/render.h"

namespace qve2e::random_calls {
namespace {

using namespace std::chrono_literals;
using qvtestidp::Endpoint;

// A seed and the version of the generator that draws its sequence (random_call_steps.h).
// In the seam mode (`seams`) a thread is held at a seam the seed chooses (chooseSeamHold).
struct Seed {
    std::uint64_t value = 0;
    unsigned version = kLatestVersion;
    bool seams = false;
    bool operator==(const Seed&) const = default;
};

void PrintTo(const Seed& seed, std::ostream* os)
{
    *os << seed.value;
    if (seed.version != kLatestVersion) *os << " of version " << seed.version;
    if (seed.seams) *os << " holding a seam";
}

// The seeds CI plays, drawn by the latest version: each a sequence that passes on the mended
// product, together covering every machine and call kind: the logon screen (1, 8, 10, 13), with
// demo in the bypass list (5, 11), the change-password scenario (4, 15), a Remote Desktop
// session (2); two selections at once (5, 10, 13), fingers during a submit (5, 8, 11) and during
// a held change's answer (17).
const std::vector<Seed> kCiSeeds = {{1}, {2}, {4}, {5}, {8}, {10}, {11}, {13}, {15}, {17}};
// The seeds CI plays in the seam mode (latest version), each a sequence with no two selections
// at once that holds a thread at its seam while LogonUI's other thread plays on: at the
// deselection's reset (300020), the enumeration's release of the old tiles (300026) and a load's
// end (300015). The seam mode's seeds in kSeedsThatFoundFaults hold the others.
const std::vector<Seed> kSeamCiSeeds = {{300020, kLatestVersion, true},
                                        {300026, kLatestVersion, true},
                                        {300015, kLatestVersion, true}};
// The fewer seeds of the ThreadSanitizer build, whose steps run several times slower: some of
// kCiSeeds (demo in the bypass list among them), two of kSeamCiSeeds, and of
// kSeedsThatFoundFaults the one whose fault only ThreadSanitizer sees.
const std::vector<Seed> kThreadSanitizerSeeds = {
    {4}, {5}, {10}, {11}, {300020, kLatestVersion, true}, {300026, kLatestVersion, true},
    {51157, 1}};
// Seeds whose sequences found faults of the product, each seen failing before its mend; CI
// replays them all (the ThreadSanitizer build the one whose fault only it sees). Replay one with
// QV_RANDOM_CALLS_SEED=<seed> (and QV_RANDOM_CALLS_VERSION=<version> for one of an earlier
// version) --gtest_filter='*LongRun*'.
const std::vector<Seed> kSeedsThatFoundFaults = {
    // Drawn by the first version, which they replay as they were.
    // An enumeration ends demo's change state while his password tile shows the change screen:
    // the tile, kept and selected again, shows fields 18 and 19 beside the logon's fields with
    // no change state (the module logs "No events or sender availables to reset this
    // credential").
    {10053, 1},
    // A change request handed out with an empty old password, before field 12 or a finger gave
    // it: on the Remote Desktop tile after it asked for the password, on the fingerprint tile for
    // anyone's and on demo's fingerprint tile's change screen, on demo's password tile after a
    // mismatch, on the change-password scenario's tile after Windows refused the old password.
    {30052, 1}, {40019, 1}, {50063, 1}, {40024, 1}, {41044, 1},
    // A fingerprint tile kept listening through an enumeration (a refresh after jdoe's card was
    // read, too) takes demo's finger while his password tile or jdoe's card tile is selected, and
    // starts a load (and its requests to the server).
    {10004, 1}, {20002, 1}, {51060, 1},
    // Under ThreadSanitizer (about one run in two): a lock-order inversion on the fingerprint
    // tile for anyone between its selection (SetSelectedInternal's lock, then the layout lock
    // through _dropUser and setUser) and the change state's end in an enumeration while a finger
    // is taken (the layout lock in _onCurrentAttemptOf, then SetSelectedInternal's lock).
    {51157, 1},
    // Drawn by the second version.
    // demo in the bypass list, his password set to must change: his finger alone signs in through
    // LogonUI's auto-logon enumeration, which UnAdvises and Advises the same tile and submits it
    // without a new SetSelected; Windows answers "must change", and the change screen of demo's
    // fingerprint tile (120167) and of the fingerprint tile for anyone (130173) says "Waiting for
    // your biometric device to be ready..." for good: UnAdvise took the tile's selection, and the
    // listening start refuses a tile it does not count as selected.
    {120167}, {130173},
    // The fingerprint tile for anyone shows demo's change screen and listens for his old
    // password; frank's finger goes the logon road's checks, becomes the tile's user and starts
    // his load while demo's state holds.
    {110032},
    // demo's kept password is stale: his change request on the fingerprint tile for anyone's
    // change screen, its old password from his finger, is held, the tile selected again listens;
    // Windows refuses it while his finger is read, the refusal deletes the kept password after
    // the finger loaded it, and the next Submit sends the refused text as the old password again
    // (three replays in four).
    {130070},
    // The change request on the fingerprint tile for anyone's change screen is held, the tile
    // selected again listens; Windows accepts it while demo's finger is read: the identification
    // replaced the attempt, the draw finds no change-screen mark on the new one after the state
    // ended, and the load hands out a logon with the password the change replaced (a narrow race:
    // 3 of 1,582 sequences; this seed failed once and rarely does on a replay).
    {140217},
    // Two selections at once on LogonUI's two threads: each tile tells the other before it marks
    // itself selected, both listen, and one finger of frank's starts a load on each (about one
    // replay in five).
    {200228},
    // In the seam mode, drawn by the second version.
    // frank's fingerprint tile's SetSelected is held after it wrote the selection record while
    // LogonUI's other thread selects the tile for anyone: the record names the tile for anyone,
    // which wrote it last, while frank's tile returns last and LogonUI shows it selected; it waits
    // for the reader for good (5 replays of 5).
    {340006, kLatestVersion, true},
    // demo's finger on his fingerprint tile (demo in the bypass list) is held in the framework's
    // callback after its look at the record while LogonUI selects the tile for anyone: let go, the
    // callback draws the finger on the tile the user left, its load asks for the auto-logon
    // enumeration, and LogonUI is taken back to demo's fingerprint tile, which shows its prompt
    // and does not listen (5 of 5).
    {300002, kLatestVersion, true},
    // Connect on the fingerprint tile for anyone is held after it judged the tile's attempt and
    // made the validator while LogonUI's other thread plays on: the selection that came meanwhile
    // reset the tile and dropped the validator, and Connect calls it through a null pointer
    // (UndefinedBehaviorSanitizer; a SEGV under ThreadSanitizer, seed 400135) (5 of 5).
    {320012, kLatestVersion, true},
    // demo's submit on his fingerprint tile (demo in the bypass list, his finger gave the
    // password) is held between GetSerialization's last judgement and the packing while a Connect
    // on LogonUI's other thread starts a new attempt: the block packed carries an empty password
    // (5 of 5).
    {330016, kLatestVersion, true},
};

const std::string kFrankPassword = "Frank-Passw0rd1";
const std::string kFrankStalePassword = "Frank-0ld-Passw0rd";
const std::string kDemoStalePassword = "Demo-0ld-Passw0rd";
const std::string kWrongPassword = "Wr0ng-Passw0rd9";
const std::string kNlaWrongPassword = "Nla-Wr0ng-Passw0rd";
const std::string kReader = "Reader A";
const std::string kPushMethod = "Approve login notification";

// A step whose call has not returned by then is stuck: every wait inside a step is bounded by
// 10 s, the quiet figure of a step is well under a second.
constexpr auto kStepBound = std::chrono::milliseconds(60s);
// What the checks wait for: the background work of a step to end, a tile to listen.
constexpr auto kSettleBound = std::chrono::milliseconds(10s);
constexpr auto kFingerWait = std::chrono::milliseconds(2s);
// How long a finger on LogonUI's second thread during a submit or a report waits for a tile to
// listen: one that starts listening once the result is in (a refused change) takes it.
constexpr auto kFingerMeanwhileWait = std::chrono::milliseconds(500ms);
// What the waiting screen of a fingerprint tile says until it listens.
const std::string kWaitingForTheReader = "Waiting for your biometric device to be ready...";

bool sanitizingThreads()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// How long a step LogonUI's other thread plays while a thread is held at a seam may take before
// it counts as blocked by the held thread, and how long one that waits for the selection lock:
// the steps' quiet figures are well under a second (several times more under ThreadSanitizer).
std::chrono::milliseconds meanwhileBound() { return sanitizingThreads() ? 15s : 5s; }
std::chrono::milliseconds contendedBound() { return sanitizingThreads() ? 1500ms : 500ms; }

// LogonUI's own thread: every call of the session runs on it, in order, while the test's thread
// waits for each with a bound.
class HostThread {
public:
    HostThread() : thread_([this] { loop(); }) {}
    ~HostThread()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Runs `work` on the host thread; false when it did not return within `bound`.
    bool run(std::function<void()> work, std::chrono::milliseconds bound)
    {
        std::future<void> done = start(std::move(work));
        if (done.wait_for(bound) != std::future_status::ready) return false;
        done.get();
        return true;
    }

    // Starts `work` on the host thread; the future is ready when it returned.
    std::future<void> start(std::function<void()> work)
    {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
        std::future<void> done = task->get_future();
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back([task] { (*task)(); });
        }
        wake_.notify_all();
        return done;
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    std::mutex mutex_;  // guards the two below
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

class RandomCalls : public CardRoadTest {
protected:
    void TearDown() override
    {
        if (host_ && hasSession_) {
            // The module goes on LogonUI's thread, as everything else did.
            const bool ended = host_->run([&] { endSession(); }, kStepBound);
            if (!ended) stuck("the unload");
        }
        hasSession_ = false;
        host_.reset();
        CardRoadTest::TearDown();
    }

    // The failures the test has recorded so far, over every sequence it played.
    static int failuresSoFar()
    {
        const ::testing::TestResult* result =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int failures = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).failed()) ++failures;
        return failures;
    }

    // Plays the sequence of `seed`; true when every check held.
    bool play(Seed seed)
    {
        const int failuresBefore = failuresSoFar();
        const auto failed = [&] { return failuresSoFar() != failuresBefore; };
        sequence_ = makeSequence(seed.value, seed.version);
        hold_.reset();
        if (seed.seams) hold_ = chooseSeamHold(sequence_);
        holdArmed_ = false;
        heldDuring_ = 0;
        meanwhileUntil_ = 0;
        blockedMeanwhile_ = 0;
        oracle_ = std::make_unique<Oracle>();
        host_ = std::make_unique<HostThread>();
        submitsChecked_ = 0;
        held_.clear();
        changesToItsTile_.clear();
        stateAccount_.clear();
        mustChangeReported_.reset();
        stateEntriesSeen_ = 0;
        currentStep_ = 0;
        moduleLog_ = std::make_unique<ModuleLog>(root_.path() + "/ProgramData/Quorvane/login.log");
        before_ = {};
        identificationLoadsSeen_ = 0;
        fingersTaken_ = 0;
        tracedSubmits_ = 0;
        passwords_ = {{"demo", kDemoPassword}, {"frank", kFrankPassword}};
        previous_.clear();
        setUpTheMachine();
        if (failed()) return false;
        const bool started = host_->run(
            [&] {
                startSession(scenario(), 0, remoteLogon());
                hasSession_ = true;
            },
            kStepBound);
        if (!started) stuck("the session's start");
        if (failed()) return false;
        session().setAroundModuleCall(turns_.aroundModuleCall());
        for (std::size_t i = 0; i < sequence_.steps.size(); ++i) {
            currentStep_ = i + 1;
            const Step& step = sequence_.steps[i];
            stepProblems_.clear();
            stepFingers_ = 0;
            if (hold_ && !holdArmed_ && currentStep_ >= hold_->from) {
                qvsim::holdSeam(hold_->seam, 1);
                holdArmed_ = true;
            }
            const auto began = std::chrono::steady_clock::now();
            std::size_t last = i;
            try {
                if (holdArmed_ && heldDuring_ == 0)
                    last = playWatchingTheSeam(i);
                else if (!host_->run(turned(step), kStepBound))
                    stuck(describe(step));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "step " << currentStep_ << " (" << describe(step)
                              << ") threw: " << e.what() << "\n" << replay();
                return false;
            }
            // The steps played while a thread was held are checked together, as one: which of
            // them a finger or a selection answered is not known.
            Step checked = step;
            if (last != i) {
                checked = Step{};
                expectListening_ = false;
            }
            const std::string what = last == i ? describe(step) : describeGroup(i, last);
            i = last;
            const auto played = std::chrono::steady_clock::now();
            {
                const Turns::Turn turn(turns_);
                settle();
                checkAfterStep(checked);
            }
            if (tracing()) trace(what, played - began, std::chrono::steady_clock::now() - played);
            if (!stepProblems_.empty()) {
                std::string all;
                for (const auto& problem : stepProblems_) all += "\n  - " + problem;
                ADD_FAILURE() << "after step " << currentStep_ << " (" << what << "):" << all
                              << "\n" << replay() << "\n" << screen();
                return false;
            }
        }
        if (hold_ && heldDuring_ == 0) {
            qvsim::releaseSeam(hold_->seam);
            ++sequencesHoldingNothing_;
            std::fprintf(stderr, "[ random calls ] seed %llu: no thread reached \"%s\" from step %zu on\n",
                         static_cast<unsigned long long>(sequence_.seed), hold_->seam, hold_->from);
        }
        summarize();
        keepTheLog();
        const bool ended = host_->run([&] { endSession(); }, kStepBound);
        hasSession_ = false;
        if (!ended) stuck("the unload");
        if (failed()) {
            ADD_FAILURE() << "at the end\n" << replay();
            return false;
        }
        return true;
    }

    // Sets everything of a sequence back, so that the next plays on a machine of its own.
    void startAfresh()
    {
        TearDown();
        for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
            std::filesystem::remove_all(entry.path());
        SetUp();
    }

    // The sequences of the seam mode so far in which no thread reached the seam.
    static inline std::size_t sequencesHoldingNothing_ = 0;

private:
    // Step `step` on a host thread, holding the turn.
    std::function<void()> turned(const Step& step)
    {
        return [this, step] {
            const Turns::Turn turn(turns_);
            playStep(step);
        };
    }

    // Plays step `i` (from 0) on LogonUI's own thread while the seam is held for the first
    // thread to reach it. When one is held there before the step and the work it started are
    // over, the step (or that work) goes on on its own thread while LogonUI's other thread plays
    // the next hold_->meanwhile steps, each until it returns or kMeanwhileBound passes: a step
    // that waits for a lock the held thread holds is blocked as it may be, and the hold ends
    // there. Then the seam lets the thread go and every step of the group returns within
    // kStepBound. Returns the index of the last step played.
    std::size_t playWatchingTheSeam(std::size_t i)
    {
        const std::vector<Step>& steps = sequence_.steps;
        const Step& step = steps[i];
        std::future<void> done = host_->start(turned(step));
        const auto began = std::chrono::steady_clock::now();
        bool held = false;
        while (!held && done.wait_for(0s) != std::future_status::ready) {
            held = qvsim::waitUntilSeamHeld(hold_->seam, 1, 2ms);
            if (!held && std::chrono::steady_clock::now() - began > kStepBound)
                stuck(describe(step));
        }
        if (!held) {
            done.get();
            // The step's background work (a load, a finger's drawing) may reach it after the
            // step returned.
            {
                const Turns::Turn turn(turns_);
                settle();
            }
            held = qvsim::waitUntilSeamHeld(hold_->seam, 1, 0ms);
            if (!held) return i;
        }
        heldDuring_ = currentStep_;
        std::size_t last = i;
        // A step that enumerates releases the tiles that the other thread's calls would be made
        // on: it ends first (the held thread holds no lock it waits for), or the hold ends there;
        // one held in its own enumeration has released the old tiles and makes no new ones
        // until the seam lets it go.
        const bool enumerates = (step.call == Call::Enumerate || step.call == Call::ProcessEvents ||
                                 step.call == Call::FingerWhileEnumerating) &&
                                hold_->seam != std::string(nc::seams::kEnumerationSwapped);
        const bool enumerationOver =
            !enumerates || !done.valid() ||
            returnsMeanwhile(done, qvsim::seamCount(nc::seams::kSelectionLockContended));
        {
            HostThread other;
            std::future<void> blocked;
            for (std::size_t k = 1;
                 enumerationOver && k <= hold_->meanwhile && i + k < steps.size(); ++k) {
                // LogonUI enumerates on one thread at a time, and never while its own thread is
                // in a call: the enumeration releases the tiles the call is made on.
                const Call call = steps[i + k].call;
                const bool ownThreadInACall =
                    done.valid() && done.wait_for(0s) != std::future_status::ready;
                if ((ownThreadInACall || hold_->seam == std::string(nc::seams::kEnumerationSwapped)) &&
                    (call == Call::Enumerate || call == Call::ProcessEvents ||
                     call == Call::FingerWhileEnumerating))
                    break;
                {
                    const Turns::Turn turn(turns_);
                    currentStep_ = i + k + 1;
                }
                last = i + k;
                const std::size_t contended = qvsim::seamCount(nc::seams::kSelectionLockContended);
                std::future<void> playing = other.start(turned(steps[last]));
                if (!returnsMeanwhile(playing, contended)) {
                    blocked = std::move(playing);
                    blockedMeanwhile_ = last + 1;
                    break;
                }
                playing.get();
            }
            meanwhileUntil_ = last + 1;
            qvsim::releaseSeam(hold_->seam);
            if (done.valid()) {
                if (done.wait_for(kStepBound) != std::future_status::ready)
                    stuck(describe(step) + ", held at \"" + hold_->seam + "\"");
                done.get();
            }
            if (blocked.valid()) {
                if (blocked.wait_for(kStepBound) != std::future_status::ready)
                    stuck(describe(steps[last]) + ", played while a thread was held");
                blocked.get();
            }
        }
        {
            const Turns::Turn turn(turns_);
            currentStep_ = last + 1;
        }
        std::fprintf(stderr, "[ random calls ] seed %llu: %s\n",
                     static_cast<unsigned long long>(sequence_.seed), holdText().c_str());
        return last;
    }

    // Whether a step played while a thread is held returns: false when it has not within
    // kMeanwhileBound, or soon after it waits for the selection lock (the held thread may hold
    // it).
    bool returnsMeanwhile(std::future<void>& playing, std::size_t contendedBefore)
    {
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> contended;
        while (playing.wait_for(2ms) != std::future_status::ready) {
            const auto now = std::chrono::steady_clock::now();
            if (!contended &&
                qvsim::seamCount(nc::seams::kSelectionLockContended) > contendedBefore)
                contended = now;
            if (now - began > meanwhileBound() ||
                (contended && now - *contended > contendedBound()))
                return false;
        }
        return true;
    }

    // What the seam mode did in this sequence, for the log and a failure's replay.
    std::string holdText() const
    {
        if (!hold_) return {};
        std::string text = describe(*hold_) + ": ";
        if (heldDuring_ == 0) return text + "no thread reached it yet";
        text += "a thread held during step " + std::to_string(heldDuring_);
        if (meanwhileUntil_ > heldDuring_)
            text += ", steps " + std::to_string(heldDuring_ + 1) + " to " +
                    std::to_string(meanwhileUntil_) + " played meanwhile on LogonUI's other thread";
        if (blockedMeanwhile_ != 0)
            text += ", step " + std::to_string(blockedMeanwhile_) +
                    " waited until the seam let the thread go";
        return text;
    }

    std::string describeGroup(std::size_t first, std::size_t last) const
    {
        std::string text;
        for (std::size_t i = first; i <= last; ++i)
            text += (i == first ? "" : "; ") + std::to_string(i + 1) + ". " +
                    describe(sequence_.steps[i]);
        return text + " (while a thread was held at \"" + hold_->seam + "\")";
    }

    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario() const
    {
        return sequence_.machine == Machine::ChangePassword ? CPUS_CHANGE_PASSWORD : CPUS_LOGON;
    }

    std::optional<qvlogonui::RemoteLogon> remoteLogon() const
    {
        if (sequence_.machine != Machine::RemoteDesktop) return std::nullopt;
        qvlogonui::RemoteLogon nla;
        nla.kind = qvlogonui::RemoteLogonKind::InteractiveProtected;
        nla.domain = u".";
        nla.user = u"demo";
        nla.password = wideText(sequence_.nlaPasswordRight ? kDemoPassword : kNlaWrongPassword);
        return nla;
    }

    // QV_RANDOM_CALLS_TRACE=1 prints every step with the tiles as they are after it: what
    // one reads to see what a seed's sequence reaches.
    static bool tracing() { return std::getenv("QV_RANDOM_CALLS_TRACE") != nullptr; }

    void trace(const std::string& what, std::chrono::nanoseconds playing,
               std::chrono::nanoseconds checking)
    {
        std::string shown;
        const auto all = kinds();
        const auto selected = session().selectedTile();
        for (std::size_t i = 0; i < all.size(); ++i)
            shown += std::string(selected == i ? " *" : " ") +
                     (all[i] ? tileKindName(*all[i]) : "?");
        const auto ms = [](std::chrono::nanoseconds time) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
        };
        std::fprintf(stderr, "[ step %zu ] %lld+%lld ms %s ->%s%s\n", currentStep_, ms(playing),
                     ms(checking), what.c_str(), shown.c_str(),
                     stepProblems_.empty() ? "" : " PROBLEM");
        const auto submits = session().submits();
        for (std::size_t i = tracedSubmits_; i < submits.size(); ++i) {
            const auto& outcome = submits[i];
            std::fprintf(stderr, "    submit: %s%s%s%s\n",
                         qvlogonui::responseText(outcome.response).c_str(),
                         outcome.lsa ? (" lsa " + qvlogonui::ntStatusText(outcome.lsa->status)).c_str()
                                     : "",
                         outcome.statusText.empty() ? "" : (" \"" + outcome.statusText + "\"").c_str(),
                         outcome.resultText.empty() ? "" : (" result \"" + outcome.resultText + "\"").c_str());
        }
        tracedSubmits_ = submits.size();
        if (std::string(std::getenv("QV_RANDOM_CALLS_TRACE")) == "2")
            std::fprintf(stderr, "%s\n", screen().c_str());
    }

    std::string replay() const
    {
        const std::string version =
            sequence_.version == kLatestVersion
                ? ""
                : " QV_RANDOM_CALLS_VERSION=" + std::to_string(sequence_.version);
        const std::string seams = hold_ ? " QV_RANDOM_CALLS_SEAMS=1" : "";
        return "replay: QV_RANDOM_CALLS_SEED=" + std::to_string(sequence_.seed) + version + seams +
               " (--gtest_filter='*LongRun*'); " + describe(sequence_) +
               (hold_ ? "\n  " + holdText() : "");
    }

    // A step that never returned: the module cannot be unloaded, so the process ends here with
    // the seed, the steps and the calls still running.
    [[noreturn]] void stuck(const std::string& what)
    {
        std::string running;
        if (hasSession_) {
            for (const auto& call : session().log().records())
                if (!call.result && call.escaped.empty())
                    running += "\n  still running: " + qvlogonui::recordText(call);
        }
        std::fprintf(stderr,
                     "\nFAILURE: step %zu (%s) has not returned within %lld s: a deadlock or a "
                     "hang.%s\n%s\n",
                     currentStep_, what.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kStepBound).count()),
                     running.c_str(), replay().c_str());
        std::fflush(stderr);
        std::_Exit(3);
    }

    // QV_RANDOM_CALLS_KEEP_LOG=<folder> keeps the module's log of each sequence there, as
    // <seed>.log, to read what a replay did.
    void keepTheLog() const
    {
        const char* folder = std::getenv("QV_RANDOM_CALLS_KEEP_LOG");
        if (folder == nullptr || *folder == '\0') return;
        std::error_code ignored;
        std::filesystem::copy_file(root_.path() + "/ProgramData/Quorvane/login.log",
                                   std::string(folder) + "/" + std::to_string(sequence_.seed) + ".log",
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }

    // One line of what the sequence reached, so that a run shows whether its sequences got to
    // the deep states at all.
    void summarize()
    {
        std::size_t accepted = 0, changes = 0;
        const auto calls = qvsim::lsaCalls();
        for (const auto& call : calls) {
            accepted += call.status == 0 ? 1 : 0;
            changes += call.function == "LsaCallAuthenticationPackage" ? 1 : 0;
        }
        std::size_t approved = 0;
        for (const auto& [account, count] : oracle_->approvals()) approved += count;
        std::fprintf(stderr,
                     "[ random calls ] seed %llu: %zu block(s) to the LSA (%zu change requests), "
                     "%zu accepted, %zu push(es) approved, %zu change state(s), %zu finger(s) "
                     "taken, %zu load(s)\n",
                     static_cast<unsigned long long>(sequence_.seed), calls.size(), changes,
                     accepted, approved, logFacts().stateEntries, fingersTaken_.load(),
                     logFacts().loadsStarted);
    }

    // ---- The machine ----

    void setUpTheMachine()
    {
        startServer([&](qvtestidp::ServerConfig& config) {
            config.sameRequestId = false;
            // The push alone: every attempt's second factor is one the server records.
            config.users.at("demo").factors = {
                R"({"id":"push1","value":"Demo phone","type":"push_accept"})"};
            config.users.at("jdoe").factors = {
                R"({"id":"push1","value":"Jdoe phone","type":"push_accept"})"};
            config.users.at("demo").approvalScript = {
                "PENDING", sequence_.demoApproves ? "ACCEPTED" : "DENIED"};
            config.users.at("jdoe").approvalScript = {"PENDING", "ACCEPTED"};
            qvtestidp::UserConfig frank;
            frank.factors = {R"({"id":"f1","value":"Frank phone","capabilities":["push_accept"]})"};
            frank.adaptiveAnswer = config.users.at("demo").adaptiveAnswer;
            frank.approvalScript = {"PENDING", "ACCEPTED"};
            config.users["frank"] = frank;
        });
        bookApprovals();
        if (sequence_.demoInBypass) oracle_->bypasses("demo");
        setUpMachine(
            [&](nlohmann::json& configuration) {
                configuration["store_seeds"] = false;
                // The machine joined to CORP (jdoe's card profile) shows the tiles for anyone
                // beside each user's own.
                if (sequence_.machine == Machine::Logon) {
                    configuration["passwordless_enabled"] = true;
                    configuration["smartcard_authentication_enabled"] = true;
                }
                // demo's password alone signs him in: his finger alone on a fingerprint tile.
                // The machine is CORP's, where a name without a domain is CORP's.
                if (sequence_.demoInBypass)
                    configuration["user_bypass"] = nlohmann::json::array({".\\demo"});
                if (sequence_.machine == Machine::ChangePassword)
                    configuration["change_password_mode"] = "built_in";
            },
            [&](qvlogonui::MachineProfile& profile) {
                profile.clocks.monotonicRate = 20;
                profile.clocks.systemTime = realUnixSeconds() * kTicksPerSecond;
                profile.localAccounts.push_back({"frank", kFrankPassword});
                if (sequence_.demoMustChange)
                    for (auto& account : profile.localAccounts)
                        if (account.name == "demo")
                            account.passwordState = qvlogonui::ProfilePasswordState::MustChange;
                if (sequence_.machine == Machine::Logon) {
                    profile.biometricUnits.push_back({WINBIO_TYPE_FINGERPRINT, 1});
                    for (const char* account : {"demo", "frank"}) {
                        qvlogonui::ProfileBiometricEnrolment enrolment;
                        enrolment.account = account;
                        enrolment.factors = WINBIO_TYPE_FINGERPRINT;
                        profile.biometricEnrolments.push_back(enrolment);
                    }
                    const auto sample =
                        qvlogonui::parseProfile(qvtest::readFile(QV_SMART_CARD_PROFILE));
                    profile.domain = sample.domain;
                    profile.domainAccounts = sample.domainAccounts;
                    profile.smartCards = sample.smartCards;
                }
                if (sequence_.machine == Machine::RemoteDesktop) {
                    qvlogonui::ProfileSession remote;
                    remote.remote = true;
                    profile.session = remote;
                }
            });
        if (sequence_.machine == Machine::Logon) {
            // The passwords a sign-in at the machine kept for the fingers, each maybe one its
            // account has changed since.
            keep("demo", sequence_.demosKeptIsStale ? kDemoStalePassword : kDemoPassword);
            keep("frank", sequence_.franksKeptIsStale ? kFrankStalePassword : kFrankPassword);
        }
    }

    static void keep(const std::string& account, const std::string& password)
    {
        const std::u16string wide = wideText(password);
        kestrov::ncryptutil::StoreUserBiometricSecret(
            qvsim::localAccountSid(account), nc::SecureWString(wide.data(), wide.size()));
    }

    // The server's answers to push requests and polls, booked as the server gave them.
    void bookApprovals()
    {
        Oracle* oracle = oracle_.get();
        server().setEndpointScript(Endpoint::PushRequest, [oracle](const qvtestidp::Exchange& e) {
            qvtestserver::Answer answer = e.normalAnswer();
            const auto request = nlohmann::json::parse(e.request().body, nullptr, false);
            const auto body = nlohmann::json::parse(answer.body, nullptr, false);
            if (request.is_object() && body.is_object() && body.contains("reference_id"))
                oracle->pushIssued(body.value("reference_id", ""), request.value("user_id", ""));
            return answer;
        });
        server().setEndpointScript(Endpoint::PushPoll, [oracle](const qvtestidp::Exchange& e) {
            qvtestserver::Answer answer = e.normalAnswer();
            std::string reference = e.request().target.substr(0, e.request().target.find('?'));
            reference.erase(0, reference.rfind('/') + 1);
            oracle->pushPolled(reference, answer.body.find("ACCEPTED") != std::string::npos);
            return answer;
        });
    }

    // ---- The tiles on the screen ----

    // The kind of each tile, by its title and its place: the provider lists each user's
    // password tile and fingerprint tile in the order of LogonUI's array (demo, frank, then
    // CORP\jdoe's password tile, whose kind no step names), then the card placeholders (one a
    // user, the one for anyone last) and card tiles, then the tiles for anyone.
    std::vector<std::optional<TileKind>> kinds()
    {
        const auto tiles = session().tiles();
        std::vector<std::optional<TileKind>> found(tiles.size());
        if (sequence_.machine != Machine::Logon) {
            const TileKind only = sequence_.machine == Machine::ChangePassword
                                      ? TileKind::ChangePassword
                                      : TileKind::Remote;
            std::fill(found.begin(), found.end(), only);
            return found;
        }
        std::vector<std::size_t> passwords, fingerprints;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            std::string title;
            for (const auto& view : tiles[i].fields)
                if (view.descriptor.id == kTitleField) title = view.text.value_or("");
            if (title.starts_with(kPlaceholderTitle))
                found[i] = TileKind::Placeholder;
            else if (title.starts_with(kCardTitle))
                found[i] = TileKind::Card;
            else if (title.starts_with(kOtherUserTitle))
                found[i] = TileKind::OtherUser;
            else if (title.starts_with("Fingerprint"))
                fingerprints.push_back(i);
            else if (title.starts_with("Password"))
                passwords.push_back(i);
        }
        const TileKind users[] = {TileKind::DemoPassword, TileKind::FrankPassword};
        for (std::size_t i = 0; i < passwords.size() && i < 2; ++i) found[passwords[i]] = users[i];
        // The fingerprint tile for anyone comes after the users' own.
        if (!fingerprints.empty()) found[fingerprints.back()] = TileKind::AnyoneFingerprint;
        const TileKind fingers[] = {TileKind::DemoFingerprint, TileKind::FrankFingerprint};
        for (std::size_t i = 0; i + 1 < fingerprints.size() && i < 2; ++i)
            found[fingerprints[i]] = fingers[i];
        return found;
    }

    std::optional<TileKind> kindOf(std::size_t index)
    {
        const auto all = kinds();
        if (index >= all.size()) return std::nullopt;
        return all[index];
    }

    // The tile of `kind`; of the card placeholders, the one of `person` (the one for anyone
    // for nobody the machine knows).
    std::optional<std::size_t> tileOfKind(TileKind kind, Person person = Person::Demo)
    {
        const auto all = kinds();
        std::vector<std::size_t> matching;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == kind) matching.push_back(i);
        if (matching.empty()) return std::nullopt;
        if (kind != TileKind::Placeholder) return matching.front();
        const std::size_t place = person == Person::Unknown ? matching.size() - 1
                                                             : static_cast<std::size_t>(person);
        return matching[std::min(place, matching.size() - 1)];
    }

    std::optional<TileKind> selectedKind()
    {
        const auto selected = session().selectedTile();
        if (!selected) return std::nullopt;
        return kindOf(*selected);
    }

    // The account the selected tile is for: its own, or the person a step named on a tile for
    // anyone.
    std::string accountFor(const Step& step)
    {
        const auto kind = selectedKind();
        const std::string own = kind ? accountOf(*kind) : "";
        if (!own.empty()) return own;
        return step.person == Person::Frank ? "frank" : "demo";
    }

    // ---- The steps ----

    void playStep(const Step& step)
    {
        switch (step.call) {
        case Call::Select:
            if (const auto tile = tileOfKind(step.tile, step.person)) {
                // A tile selected afresh listens; one selected once more goes on as it was.
                expectListening_ = session().selectedTile() != tile || listening();
                session().select(*tile);
            }
            break;
        case Call::SelectAgain:
            if (const auto tile = session().selectedTile()) {
                expectListening_ = listening();
                session().select(*tile);
            }
            break;
        case Call::TypePassword: {
            const std::string account = accountFor(step);
            std::string text = kWrongPassword;
            if (step.text == Text::Right || step.text == Text::Mismatch)
                text = passwordOf(account);
            if (step.text == Text::Previous && previous_.contains(account))
                text = previous_.at(account);
            type(kPasswordField, text);
            break;
        }
        case Call::TypeNewPasswords: {
            const std::string fresh = "Fresh-Passw0rd-" + std::to_string(currentStep_);
            type(kNewPasswordField, fresh);
            type(kConfirmPasswordField, step.text == Text::Mismatch ? fresh + "x" : fresh);
            break;
        }
        case Call::TypeUserName: {
            const std::string name = step.person == Person::Unknown ? "ghost"
                                     : step.person == Person::Jdoe  ? "CORP\\jdoe"
                                                                    : personName(step.person);
            type(kUserNameField, name);
            break;
        }
        case Call::TypePin: type(kPinField, step.text == Text::Wrong ? kWrongPin : kJdoePin); break;
        case Call::ChoosePush:
            if (const auto item = listItem(kMethodsField, kPushMethod))
                session().choose(kMethodsField, *item);
            break;
        case Call::Submit: session().submit(); break;
        case Call::Attempt:
            prepareAttempt(step);
            session().submit();
            break;
        case Call::SubmitCancelled: session().submit(true); break;
        case Call::Connect: session().connect(); break;
        case Call::GetSerialization: session().getSerialization(); break;
        case Call::HoldResult: {
            if (!session().selectedTile()) break;
            prepareAttempt(step);
            session().connect();
            const auto out = session().getSerializationDeselectingAfter(
                std::chrono::microseconds(step.delay));
            if (out && out->response == CPGSR_RETURN_CREDENTIAL_FINISHED && out->serialization &&
                !out->serialization->hex.empty())
                held_.push_back({*out->serialization, currentStep_, out->tile, enumerations()});
            // The user comes back to the tile for a new attempt, which the held answer finds.
            if (out) session().select(out->tile);
            break;
        }
        case Call::ReportHeld: reportHeld(); break;
        case Call::ReportStray:
            if (session().selectedTile()) {
                if (step.status == kStatusPasswordMustChange) {
                    const auto kind = selectedKind();
                    mustChangeReported_ = kind ? accountOf(*kind) : "";
                }
                session().reportResult(step.status);
            }
            break;
        case Call::Finger: finger(step.person); break;
        case Call::FingerWhileEnumerating:
        case Call::FingerWhileSelecting: fingerMeanwhile(step); break;
        case Call::SelectTwoAtOnce: {
            const auto one = tileOfKind(step.tile, step.person);
            const auto other = tileOfKind(step.otherTile, step.person);
            if (one && other && one != other) session().selectTwoAtOnce(*one, *other);
            break;
        }
        case Call::FingerWhileSubmitting:
            if (!session().selectedTile()) break;
            prepareAttempt(step);
            fingerDuring(step, [&] { session().submit(); });
            break;
        case Call::FingerWhileReporting: fingerDuring(step, [&] { reportHeld(); }); break;
        case Call::Enumerate: {
            const auto chosen = selectedKind();
            session().enumerate();
            checkAutoLogonKeeps(chosen);
            selectWhatLogonUISelects();
            break;
        }
        case Call::ProcessEvents: {
            const auto chosen = selectedKind();
            if (session().processEvents()) {
                checkAutoLogonKeeps(chosen);
                selectWhatLogonUISelects();
            }
            break;
        }
        case Call::CardOut:
        case Call::CardIn:
            try {
                if (step.call == Call::CardOut)
                    session().removeCard(kReader);
                else
                    session().insertCard(kReader);
            } catch (const std::invalid_argument&) {
                // The card is where the step would put it already.
            }
            break;
        case Call::Settle: {
            const Turns::Away away(turns_);
            std::this_thread::sleep_for(300ms);
            break;
        }
        case Call::Count: break;
        }
    }

    // What the user gives before an attempt: the push chosen, the right password or PIN (a
    // wrong one for Text::Wrong) typed where the field shows, a new password twice where the
    // change screen shows.
    void prepareAttempt(const Step& step)
    {
        if (const auto item = listItem(kMethodsField, kPushMethod))
            session().choose(kMethodsField, *item);
        const bool wrong = step.text == Text::Wrong;
        if (shown(kPinField)) type(kPinField, wrong ? kWrongPin : kJdoePin);
        if (shown(kPasswordField))
            type(kPasswordField, wrong ? kWrongPassword : passwordOf(accountFor(step)));
        if (shown(kNewPasswordField)) {
            const std::string fresh = "Fresh-Passw0rd-" + std::to_string(currentStep_);
            type(kNewPasswordField, fresh);
            type(kConfirmPasswordField, step.text == Text::Mismatch ? fresh + "x" : fresh);
        }
    }

    // The account's password as it stands; jdoe's domain password, which no step changes.
    std::string passwordOf(const std::string& account) const
    {
        const auto found = passwords_.find(account);
        if (found != passwords_.end()) return found->second;
        return account == "jdoe" ? kJdoePassword : kWrongPassword;
    }

    void type(DWORD field, const std::string& text)
    {
        if (session().type(field, wideText(text))) oracle_->typed(currentStep_, wideText(text));
    }

    // The oldest held block goes to the LSA as it was handed out; its answer comes to the tile
    // selected now.
    void reportHeld()
    {
        if (held_.empty() || !session().selectedTile()) return;
        const Held held = held_.front();
        held_.erase(held_.begin());
        const std::string& hex = held.serialization.hex;
        qvlogonui::SecretBytes bytes(hex.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes.data()[i] =
                static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        const auto block = readHandedBlock(bytes, held.step);
        const qvlogonui::LsaOutcome answer =
            qvlogonui::handToLsa(bytes.data(), static_cast<ULONG>(bytes.size()),
                                 held.serialization.package, scenario());
        // The answer goes to whichever tile is selected now: the module knows of a change it
        // accepted when that is the tile that handed it out, and it ends the change state.
        noteAnswer(block, answer, false);
        if (block && block->change && answer.status == 0 && session().selectedTile() == held.tile &&
            enumerations() == held.enumerations)
            changesToItsTile_.push_back(*block);
        session().reportResult(answer.status, answer.subStatus);
    }

    // What Windows' answer to a block tells the checks: a refusal of its credential, a change
    // accepted (the account's password is the new one from now on; `toItsTile`: the tile that
    // handed the request out was told, so the module knows the old one is replaced), a
    // must-change.
    void noteAnswer(const std::optional<HandedBlock>& block, const qvlogonui::LsaOutcome& answer,
                    bool toItsTile)
    {
        if (answer.status == kStatusPasswordMustChange)
            mustChangeReported_ = accountName(answer.domain, answer.user);
        if (!block) return;
        if (answer.status == kStatusLogonFailure || answer.status == kStatusWrongPassword ||
            answer.status == kStatusWrongPin)
            oracle_->refused(*block);
        if (answer.status == 0 && block->change) {
            const std::string account = block->account;
            if (passwords_.contains(account)) previous_[account] = passwords_[account];
            passwords_[account] = std::string(block->newPassword.begin(), block->newPassword.end());
            if (toItsTile) oracle_->replaced(*block, currentStep_);
        }
    }

    // The enumerations so far: a tile's index names the same tile while none came.
    std::size_t enumerations()
    {
        std::size_t count = 0;
        for (const auto& call : session().log().records())
            if (call.object == "provider" && call.method == "GetCredentialCount") ++count;
        return count;
    }

    // Whether the selected tile listens: an identification waits and its prompt shows.
    bool listening()
    {
        return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) > 0 &&
               field(kFingerprintMessageField).text.value_or("").find(kScanFinger) !=
                   std::string::npos;
    }

    // The loads the module started and the requests the server took that a tile's work makes.
    std::pair<std::size_t, std::size_t> workSoFar()
    {
        std::size_t requests = 0;
        for (const auto& record : serverRequests())
            if (record.endpoint != Endpoint::Probe) ++requests;
        return {logFacts().loadsStarted, requests};
    }

    // `person`'s finger on the reader, waiting up to `wait` for an identification; counted as a
    // finger of the step when one took it.
    void touch(Person person, std::chrono::milliseconds wait)
    {
        std::size_t reached = 0;
        {
            const Turns::Away away(turns_);
            reached = session().touchFinger(personName(person), wait).reached;
        }
        fingersTaken_ += reached;
        if (reached > 0) ++stepFingers_;
    }

    // Whether LogonUI shows a fingerprint tile selected (two at once after SelectTwoAtOnce).
    bool fingerprintTileSelected()
    {
        const auto tiles = session().tiles();
        const auto all = kinds();
        for (std::size_t i = 0; i < tiles.size() && i < all.size(); ++i)
            if (tiles[i].selected && all[i] && isFingerprint(*all[i])) return true;
        return false;
    }

    void finger(Person person)
    {
        if (qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 0) return;
        const auto kind = selectedKind();
        const bool fingerprintSelected = fingerprintTileSelected();
        const auto before = workSoFar();
        touch(person, kFingerWait);
        if (fingerprintSelected) return;
        // Whatever a tile LogonUI does not show selected would start after the finger starts in
        // this time.
        {
            const Turns::Away away(turns_);
            std::this_thread::sleep_for(300ms);
        }
        waitUntilQuiet();
        const auto after = workSoFar();
        if (after.first != before.first)
            stepProblems_.push_back("a finger on the reader while " +
                                    std::string(kind ? tileKindName(*kind) : "no tile") +
                                    " is selected started a load");
        if (after.second != before.second)
            stepProblems_.push_back("a finger on the reader while " +
                                    std::string(kind ? tileKindName(*kind) : "no tile") +
                                    " is selected sent " +
                                    std::to_string(after.second - before.second) +
                                    " request(s) to the server");
    }

    // A finger on LogonUI's second thread while its own enumerates or selects.
    void fingerMeanwhile(const Step& step)
    {
        std::optional<std::size_t> tile;
        if (step.call == Call::FingerWhileSelecting) {
            tile = tileOfKind(step.tile, step.person);
            if (!tile) return;
        }
        auto hand = std::async(std::launch::async, [&] {
            if (qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 0) return;
            touch(step.person, kFingerWait);
        });
        {
            const Turns::Away away(turns_);
            std::this_thread::sleep_for(std::chrono::microseconds(step.delay));
        }
        if (tile) {
            session().select(*tile);
        } else {
            const auto chosen = selectedKind();
            session().enumerate();
            checkAutoLogonKeeps(chosen);
            selectWhatLogonUISelects();
        }
        const Turns::Away away(turns_);
        hand.wait();
    }

    // LogonUI's own `call` (a submit, a held answer reported) while a finger comes on its second
    // thread `step.delay` after the call began: the finger meets the call's ReportResult, or
    // the listening that starts after it.
    void fingerDuring(const Step& step, const std::function<void()>& call)
    {
        auto hand = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::microseconds(step.delay));
            touch(step.person, kFingerMeanwhileWait);
        });
        call();
        const Turns::Away away(turns_);
        hand.wait();
    }

    // An enumeration with auto-logon, which LogonUI follows by submitting its default tile,
    // keeps the user on the kind of tile he chose: a tile's finger alone signs him in there; one
    // that names another tile takes him off the tile he chose.
    void checkAutoLogonKeeps(const std::optional<TileKind>& chosen)
    {
        const auto count = session().credentialCount();
        if (!chosen || !count || !count->autoLogonWithDefault) return;
        const auto named = kindOf(count->defaultTile);
        if (named != chosen)
            stepProblems_.push_back(std::string("an enumeration with auto-logon names ") +
                                    (named ? tileKindName(*named) : "an unknown tile") +
                                    " while LogonUI shows " + tileKindName(*chosen) +
                                    " selected: LogonUI submits a tile the user did not choose");
    }

    // After an enumeration LogonUI shows a tile selected: the provider's default, unless its
    // auto-logon selected one already.
    void selectWhatLogonUISelects()
    {
        if (session().selectedTile()) return;
        if (const auto tile = session().defaultSelection()) session().select(*tile);
    }

    // ---- The checks ----

    // The facts of the module's log as they stand.
    LogFacts logFacts() { return moduleLog_->facts(); }

    // Waits until no load runs and the biometric framework has delivered what it had to.
    // Work held at a seam goes on once the seam lets it go: the group's settle waits for it then.
    void waitUntilQuiet()
    {
        const Turns::Turn turn(turns_);
        const auto until = std::chrono::steady_clock::now() + kSettleBound;
        while (std::chrono::steady_clock::now() < until) {
            if (!qvsim::heldSeam().empty()) return;
            if (logFacts().loadsRunning <= 0) {
                const Turns::Away away(turns_);
                if (qvsim::waitForBiometricCompletions(kSettleBound)) return;
            }
            const Turns::Away away(turns_);
            std::this_thread::sleep_for(20ms);
        }
        stepProblems_.push_back("the background work did not end within " +
                                std::to_string(kSettleBound.count()) + " ms");
    }

    void settle()
    {
        {
            const Turns::Away away(turns_);
            std::this_thread::sleep_for(50ms);
        }
        waitUntilQuiet();
    }

    void checkAfterStep(const Step& step)
    {
        // Windows' answers to the submits of the step, and the blocks handed out (with the
        // tile that handed each out).
        const auto submits = session().submits();
        std::vector<std::pair<std::size_t, HandedBlock>> handed;
        for (; submitsChecked_ < submits.size(); ++submitsChecked_) {
            const auto& outcome = submits[submitsChecked_];
            std::optional<HandedBlock> block;
            if (outcome.serialization && !outcome.serialization->hex.empty()) {
                const std::string& hex = outcome.serialization->hex;
                qvlogonui::SecretBytes bytes(hex.size() / 2);
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes.data()[i] =
                        static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
                block = readHandedBlock(bytes, currentStep_);
                if (block) {
                    for (auto& problem : oracle_->problemsOf(*block))
                        stepProblems_.push_back(problem);
                    handed.emplace_back(outcome.tile, *block);
                }
            }
            if (outcome.lsa) noteAnswer(block, *outcome.lsa, true);
        }
        for (auto& problem : oracle_->unearned(qvsim::lsaCalls()))
            stepProblems_.push_back(problem);

        // The change state the provider holds, and whose it is.
        const LogFacts facts = logFacts();
        if (facts.stateEntries != stateEntriesSeen_) {
            stateEntriesSeen_ = facts.stateEntries;
            stateAccount_ = mustChangeReported_.value_or("");
        }
        mustChangeReported_.reset();
        const auto kind = selectedKind();
        const bool changeScreen = session().selectedTile() &&
                                  (shown(kNewPasswordField) || shown(kConfirmPasswordField));
        StateSeen now;
        now.holds = facts.changeState;
        now.entries = facts.stateEntries;
        now.account = stateAccount_;
        if (before_.holds && (!now.holds || now.entries != before_.entries))
            for (const auto& change : changesToItsTile_) oracle_->replaced(change, currentStep_);
        changesToItsTile_.clear();
        checkFingersAndChangeScreens(step, facts, now, std::move(handed));
        checkSelectedTileListens();
        before_ = now;
        if (changeScreen && sequence_.machine != Machine::ChangePassword) {
            const std::string name = kind ? tileKindName(*kind) : "an unknown tile";
            const std::string account = kind ? accountOf(*kind) : "";
            if (!facts.changeState)
                stepProblems_.push_back("the change screen shows on " + name +
                                        " with no change state");
            else if (!account.empty() && !stateAccount_.empty() && account != stateAccount_)
                stepProblems_.push_back("the change screen shows on " + name + " (" + account +
                                        "'s) in " + stateAccount_ + "'s change state");
        }

        // A fingerprint tile LogonUI selects listens (or says why it cannot).
        const bool selecting =
            (step.call == Call::Select || step.call == Call::SelectAgain) && expectListening_;
        expectListening_ = false;
        if (selecting && kind && isFingerprint(*kind) && !session().signedInUser()) {
            const auto says = [&](const std::string& text) {
                return field(kFingerprintMessageField).text.value_or("").find(text) !=
                       std::string::npos;
            };
            const auto until = std::chrono::steady_clock::now() + kSettleBound;
            bool listens = false;
            while (std::chrono::steady_clock::now() < until) {
                if (listening() || says(kUsePasswordFirst) || says("recently changed")) {
                    listens = true;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            if (!listens)
                stepProblems_.push_back("the selected " + std::string(tileKindName(*kind)) +
                                        " tile does not listen for a finger");
        }
    }

    // The rows of the fingers and the fingerprint tiles' change screens (random_calls_fingers.h),
    // and the selected fingerprint tile that answers the change screen and still needs the old
    // password: it listens for it, or says why it cannot (the reader stopped for another
    // account's finger, no password kept); waiting for the reader for good is no answer.
    void checkFingersAndChangeScreens(const Step& step, const LogFacts& facts,
                                      const StateSeen& now,
                                      std::vector<std::pair<std::size_t, HandedBlock>> handed)
    {
        FingerStep seen;
        seen.call = step.call;
        seen.person = step.person;
        seen.fingers = stepFingers_.load();
        seen.loads = facts.identificationLoads - identificationLoadsSeen_;
        identificationLoadsSeen_ = facts.identificationLoads;
        seen.handed = std::move(handed);
        const auto tiles = session().tiles();
        if (std::count_if(tiles.begin(), tiles.end(),
                          [](const auto& tile) { return tile.selected; }) == 1)
            seen.selected = session().selectedTile();
        const TileKinds all = kinds();
        for (auto& problem : fingerProblems(seen, all, before_, now))
            stepProblems_.push_back(std::move(problem));

        const auto& selected = seen.selected;
        if (!selected || !answersChangeScreen(all, *selected, now) || shown(kNewPasswordField) ||
            session().signedInUser())
            return;
        const auto waits = [&] {
            const std::string said = field(kFingerprintMessageField).text.value_or("");
            return said.find(kWaitingForTheReader) != std::string::npos ||
                   said.find(kScanFinger) != std::string::npos;
        };
        const auto until = std::chrono::steady_clock::now() + kSettleBound;
        while (std::chrono::steady_clock::now() < until) {
            if (listening() || !waits()) return;
            std::this_thread::sleep_for(20ms);
        }
        stepProblems_.push_back(
            "the selected " + std::string(tileKindName(*all[*selected])) + " tile answers " +
            now.account + "'s change screen and does not listen for the old password (it says \"" +
            field(kFingerprintMessageField).text.value_or("") + "\")");
    }

    // LogonUI shows one tile selected; the selected fingerprint tile listens wherever its screen
    // says it does (it asks for a finger, or waits for the reader), and it alone: one
    // identification pending at most, none while no fingerprint tile is selected. A tile that
    // ended its selection, or that an enumeration dropped, stops listening.
    void checkSelectedTileListens()
    {
        const auto tiles = session().tiles();
        const auto selectedCount =
            std::count_if(tiles.begin(), tiles.end(), [](const auto& tile) { return tile.selected; });
        if (selectedCount > 1)
            stepProblems_.push_back("LogonUI shows " + std::to_string(selectedCount) +
                                    " tiles selected");
        const auto kind = selectedKind();
        const bool fingerprint = kind && isFingerprint(*kind);
        const std::size_t pending = qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY);
        const std::size_t allowed = fingerprint ? 1 : 0;
        if (pending > allowed)
            stepProblems_.push_back(std::to_string(pending) + " identification(s) pending while " +
                                    (fingerprint ? "the fingerprint tile " + std::string(tileKindName(*kind)) +
                                                       " is selected"
                                                 : std::string("no fingerprint tile is selected")));
        if (!fingerprint || session().signedInUser() || shown(kNewPasswordField)) return;
        const auto saysItListens = [&] {
            const std::string said = field(kFingerprintMessageField).text.value_or("");
            return said.find(kWaitingForTheReader) != std::string::npos ||
                   said.find(kScanFinger) != std::string::npos;
        };
        const auto until = std::chrono::steady_clock::now() + kSettleBound;
        while (std::chrono::steady_clock::now() < until) {
            if (listening() || !saysItListens()) return;
            std::this_thread::sleep_for(20ms);
        }
        stepProblems_.push_back("the selected " + std::string(tileKindName(*kind)) +
                                " tile says \"" + field(kFingerprintMessageField).text.value_or("") +
                                "\" and does not listen for a finger");
    }

    struct Held {
        qvlogonui::ReceivedSerialization serialization;
        std::size_t step = 0;
        std::size_t tile = 0;  // the tile that handed it out
        std::size_t enumerations = 0;  // when it was handed out
    };
    // Changes accepted in this step whose answer reached the tile that handed them out (held
    // and reported late): the module knew of them when the change state ended in the step.
    std::vector<HandedBlock> changesToItsTile_;

    Sequence sequence_;
    std::unique_ptr<Oracle> oracle_;
    std::unique_ptr<HostThread> host_;
    bool hasSession_ = false;
    std::size_t currentStep_ = 0;
    std::vector<std::string> stepProblems_;
    std::size_t submitsChecked_ = 0;
    std::vector<Held> held_;
    // Each account's password as it stands, and before its last change.
    std::map<std::string, std::string> passwords_;
    std::map<std::string, std::string> previous_;
    // The account whose logon a must-change answer of this step was for ("" when not known),
    // and the account of the change state the provider entered last.
    std::optional<std::string> mustChangeReported_;
    std::string stateAccount_;
    std::size_t stateEntriesSeen_ = 0;
    // The step's selection must leave a fingerprint tile listening.
    bool expectListening_ = false;
    std::size_t tracedSubmits_ = 0;
    std::atomic<std::size_t> fingersTaken_{0};
    std::unique_ptr<ModuleLog> moduleLog_;
    // LogonUI's threads take turns at the books (random_calls_turns.h).
    Turns turns_;
    // The seam mode: the hold the seed chose, whether it is armed, the step during which a
    // thread was held (0: none yet), the last step played meanwhile, and the one of them that
    // waited until the seam let go (0: none).
    std::optional<SeamHold> hold_;
    bool holdArmed_ = false;
    std::size_t heldDuring_ = 0;
    std::size_t meanwhileUntil_ = 0;
    std::size_t blockedMeanwhile_ = 0;
    // The change state after the previous step, the identifications' loads seen so far, and the
    // fingers the reader took in this step.
    StateSeen before_;
    std::size_t identificationLoadsSeen_ = 0;
    std::atomic<std::size_t> stepFingers_{0};
};

std::optional<std::uint64_t> environmentNumber(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::stoull(value);
}

class RandomCallsSeed : public RandomCalls, public ::testing::WithParamInterface<Seed> {};

TEST_P(RandomCallsSeed, KeepsEveryRule)
{
    if (sanitizingThreads() &&
        std::find(kThreadSanitizerSeeds.begin(), kThreadSanitizerSeeds.end(), GetParam()) ==
            kThreadSanitizerSeeds.end())
        GTEST_SKIP() << "the ThreadSanitizer build plays kThreadSanitizerSeeds";
    play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(CiSeeds, RandomCallsSeed, ::testing::ValuesIn(kCiSeeds));
INSTANTIATE_TEST_SUITE_P(FaultSeeds, RandomCallsSeed,
                         ::testing::ValuesIn(kSeedsThatFoundFaults));
INSTANTIATE_TEST_SUITE_P(SeamCiSeeds, RandomCallsSeed, ::testing::ValuesIn(kSeamCiSeeds));

// A longer run, by hand: QV_RANDOM_CALLS_SEED=<seed> replays one sequence;
// QV_RANDOM_CALLS_SEEDS=<count> plays that many from QV_RANDOM_CALLS_FIRST (default 1000);
// QV_RANDOM_CALLS_MINUTES=<minutes> plays on from there until the time is up. The latest version
// of the generator draws them, QV_RANDOM_CALLS_VERSION=<version> an earlier one. Every failing
// seed is reported; a step that does not return ends the run. QV_RANDOM_CALLS_LIST=1 prints the
// sequences of the seeds instead of playing them.
TEST_F(RandomCalls, LongRun)
{
    const auto one = environmentNumber("QV_RANDOM_CALLS_SEED");
    const auto count = environmentNumber("QV_RANDOM_CALLS_SEEDS");
    const auto minutes = environmentNumber("QV_RANDOM_CALLS_MINUTES");
    if (!one && !count && !minutes) GTEST_SKIP() << "set QV_RANDOM_CALLS_SEED(S) or _MINUTES";
    const std::uint64_t first = one.value_or(environmentNumber("QV_RANDOM_CALLS_FIRST").value_or(1000));
    const std::uint64_t last =
        one ? first + 1 : count ? first + *count : std::numeric_limits<std::uint64_t>::max();
    const auto until = minutes ? std::chrono::steady_clock::now() + std::chrono::minutes(*minutes)
                               : std::chrono::steady_clock::time_point::max();
    const auto version =
        static_cast<unsigned>(environmentNumber("QV_RANDOM_CALLS_VERSION").value_or(kLatestVersion));
    if (version < kFirstVersion || version > kLatestVersion)
        GTEST_FAIL() << "QV_RANDOM_CALLS_VERSION: the generator's versions are " << kFirstVersion
                     << " to " << kLatestVersion;
    const bool seams = environmentNumber("QV_RANDOM_CALLS_SEAMS").value_or(0) != 0;
    if (std::getenv("QV_RANDOM_CALLS_LIST")) {
        // The sequences alone, not played: to pick seeds that reach an order one looks for.
        for (std::uint64_t seed = first; seed < last; ++seed) {
            const Sequence sequence = makeSequence(seed, version);
            std::printf("%s\n", describe(sequence).c_str());
            if (seams) std::printf("  %s\n", describe(chooseSeamHold(sequence)).c_str());
        }
        return;
    }
    std::vector<std::uint64_t> failed;
    std::size_t played = 0;
    const std::size_t holdingNothingBefore = sequencesHoldingNothing_;
    for (std::uint64_t seed = first; seed < last && std::chrono::steady_clock::now() < until;
         ++seed) {
        if (played > 0) startAfresh();
        ++played;
        std::fprintf(stderr, "[ random calls ] seed %llu\n", static_cast<unsigned long long>(seed));
        if (!play({seed, version, seams})) failed.push_back(seed);
    }
    std::fprintf(stderr, "[ random calls ] %zu sequence(s) played, %zu failed\n", played,
                 failed.size());
    if (seams)
        std::fprintf(stderr, "[ random calls ] %zu of them held no thread at their seam\n",
                     sequencesHoldingNothing_ - holdingNothingBefore);
    EXPECT_TRUE(failed.empty()) << "failing seeds: " << ::testing::PrintToString(failed);
}

}  // namespace
}  // namespace qve2e::random_calls
