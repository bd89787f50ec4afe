// The random LogonUI call orders: a seed gives a machine set-up and a list of steps (LogonUI's
// calls on its own thread and on its second one, the user's hands on the reader and the card
// readers, results held back and reported late). The list is a pure function of the seed and the
// generator's version, so a failure's seed replays it; each step names its abstract target (a
// tile kind, a person, a status) and the runner finds what it stands for on the screen as it is
// then.
//
// Version 1 is the generator as it first was: its seeds keep their sequences, the ones that found
// faults of the product among them. Version 2, the one played by default, adds demo in the bypass
// list and demo's kept password gone stale to the logon screen, and steps and stretches of the
// roads version 1 never met: two selections at once, a finger while LogonUI submits or reports a
// held result, another account's finger on a change screen, the auto-logon that answers "must
// change".
//
// The seam mode plays a sequence of either version with one thread held at a seam of the module
// (runtime/seams.h: a place where a thread has looked at a fact another thread writes and is
// about to act on it). Its choice is a draw of its own from the seed (chooseSeamHold), made after
// the sequence and from a random stream apart, so that the sequence's steps stay those of the
// seed in either mode and version 1 and 2 sequences stay as they were: the seam, the step from
// which the first thread to reach it is held (one of the steps whose calls can reach it, so that
// most sequences hold one), and how many of the next steps LogonUI's other thread plays while it
// is held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace qve2e::random_calls {

// The machine a sequence runs on.
enum class Machine {
    // A logon screen with every local tile kind: demo's and frank's password tiles, "Other user",
    // demo's and frank's fingerprint tiles and the fingerprint tile for anyone, the card
    // placeholders and jdoe's card tile (after the placeholder's reading).
    Logon,
    // The change-password scenario: demo's change-password tile.
    ChangePassword,
    // A Remote Desktop session whose client handed in demo's password (or a wrong one).
    RemoteDesktop,
};

// The tiles a step can aim at.
enum class TileKind {
    DemoPassword,
    FrankPassword,
    OtherUser,
    DemoFingerprint,
    FrankFingerprint,
    AnyoneFingerprint,
    Placeholder,
    Card,
    ChangePassword,  // demo's tile in the change-password scenario
    Remote,          // the Remote Desktop session's tile
    Count,
};

enum class Call {
    Select,            // SetDeselected of the selected tile, SetSelected of `tile`
    SelectAgain,       // the selected tile once more
    TypePassword,      // field 12: `text` is one of Text
    TypeNewPasswords,  // fields 18 and 19
    TypeUserName,      // field 8
    TypePin,           // field 11
    ChoosePush,        // the push in the methods' list
    Submit,            // Connect and GetSerialization, the LSA, ReportResult
    // The user's whole attempt on the selected tile: the push chosen, the right password or PIN
    // typed where the field shows (`text` Wrong: a wrong one), submitted
    Attempt,
    SubmitCancelled,   // the same, the user cancelling the first QueryContinue
    Connect,
    GetSerialization,  // without Connect of its own (twice, or after another selection)
    HoldResult,  // the attempt given as Attempt gives it, Connect, GetSerialization deselected
                 // after it: the block held back
    ReportHeld,        // the oldest held block to the LSA, its answer to the selected tile
    ReportStray,       // ReportResult(`status`) with nothing handed to the LSA
    Finger,            // `person`'s finger on the reader
    FingerWhileEnumerating,  // a finger on the second thread while LogonUI enumerates
    FingerWhileSelecting,    // a finger on the second thread while LogonUI selects `tile`
    // From version 2 on:
    // LogonUI's two threads select `tile` and `otherTile` at the same moment, after the
    // SetDeselected of the tile selected before; LogonUI deselects neither after
    SelectTwoAtOnce,
    // A finger on the second thread while LogonUI's own submits the user's attempt (as Attempt):
    // the finger meets the logon's or the change's ReportResult
    FingerWhileSubmitting,
    // A finger on the second thread while LogonUI's own reports the oldest held block's answer
    FingerWhileReporting,
    Enumerate,         // GetCredentialCount, GetCredentialAt for each tile
    ProcessEvents,     // the enumeration the provider asked for, when it did
    CardOut,
    CardIn,
    Settle,            // LogonUI waits a moment: the background work goes on
    Count,
};

// What a typing step types.
enum class Text {
    Right,     // the account's password as it stands
    Wrong,     // a password no account has
    Previous,  // the account's password before its last change
    Mismatch,  // new passwords that do not match (TypeNewPasswords)
};

enum class Person { Demo, Frank, Jdoe, Unknown };

struct Step {
    Call call = Call::Settle;
    TileKind tile = TileKind::DemoPassword;
    TileKind otherTile = TileKind::DemoFingerprint;  // SelectTwoAtOnce's second tile
    Text text = Text::Right;
    Person person = Person::Demo;
    NTSTATUS status = 0;
    // Microseconds: HoldResult's deselection after GetSerialization began; how long after the
    // finger began LogonUI's own call of FingerWhileEnumerating or FingerWhileSelecting comes;
    // how long after LogonUI's own call began the finger of FingerWhileSubmitting or
    // FingerWhileReporting comes.
    unsigned delay = 0;
};

// The statuses a stray or held ReportResult plays.
inline constexpr NTSTATUS kStatusSuccess = 0;
inline constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006Du);
inline constexpr NTSTATUS kStatusWrongPassword = static_cast<NTSTATUS>(0xC000006Au);
inline constexpr NTSTATUS kStatusPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
inline constexpr NTSTATUS kStatusAccountRestriction = static_cast<NTSTATUS>(0xC000006Eu);
inline constexpr NTSTATUS kStatusWrongPin = static_cast<NTSTATUS>(0xC0000380u);

// The generator's versions (see above).
inline constexpr unsigned kFirstVersion = 1;
inline constexpr unsigned kLatestVersion = 2;

// A sequence: the machine, who must change the password, and the steps.
struct Sequence {
    std::uint64_t seed = 0;
    unsigned version = kLatestVersion;
    Machine machine = Machine::Logon;
    bool demoMustChange = false;   // demo's password is set to must change
    bool franksKeptIsStale = false;  // frank's kept password is one he changed since
    bool demoApproves = true;      // demo's pushes are approved (else refused)
    bool nlaPasswordRight = true;  // the Remote Desktop client's password
    // From version 2 on, on the logon screen:
    // demo is in the bypass list: the password alone signs him in, so his finger alone does
    // (the tile's auto-submit and LogonUI's auto-logon enumeration)
    bool demoInBypass = false;
    bool demosKeptIsStale = false;  // demo's kept password is one he changed since
    std::vector<Step> steps;
};

// A thread held at a seam in the seam mode.
struct SeamHold {
    const char* seam = "";  // one of nc::seams::kAll
    std::size_t from = 1;   // from this step (from 1) on, the first thread that reaches it is held
    // How many of the steps after the one that reached it LogonUI's other thread plays while the
    // thread is held (fewer when the sequence ends first).
    std::size_t meanwhile = 1;
};

// The sequence of `seed` as version `version` of the generator draws it: `length` steps (0: a
// length the seed chooses, 20 to 45).
Sequence makeSequence(std::uint64_t seed, unsigned version = kLatestVersion,
                      std::size_t length = 0);

// The seam mode's choice for `sequence` (a pure function of its seed and steps).
SeamHold chooseSeamHold(const Sequence& sequence);
// Whether a step of `call` can bring a thread to `seam`: LogonUI's own call, or the module's work
// it starts (a load, a finger's drawing), reaches it.
bool mayReach(const char* seam, Call call);
// "hold \"finger: looked\" from step 7, 2 step(s) meanwhile"
std::string describe(const SeamHold& hold);

const char* tileKindName(TileKind kind);
bool isFingerprint(TileKind kind);
// The account a tile of this kind is for ("demo", "frank", "jdoe"); empty for the tiles for
// anyone.
std::string accountOf(TileKind kind);
const char* personName(Person person);
std::string describe(const Step& step);
// "seed 17 (logon screen, demo must change, ...): 1 select DemoPassword; 2 ..." for a failure
// message (the version named when it is not the latest).
std::string describe(const Sequence& sequence);

}  // namespace qve2e::random_calls
