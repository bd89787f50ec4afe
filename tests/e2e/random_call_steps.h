// The random LogonUI call orders: a seed gives a machine set-up and a list of steps (LogonUI's
// calls on its own thread and on its second one, the user's hands on the reader and the card
// readers, results held back and reported late). The list is a pure function of the seed, so a
// failure's seed replays it; each step names its abstract target (a tile kind, a person, a
// status) and the runner finds what it stands for on the screen as it is then.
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
    Text text = Text::Right;
    Person person = Person::Demo;
    NTSTATUS status = 0;
    // Microseconds: HoldResult's deselection after GetSerialization began; how long after the
    // finger began LogonUI's own call of FingerWhileEnumerating or FingerWhileSelecting comes.
    unsigned delay = 0;
};

// The statuses a stray or held ReportResult plays.
inline constexpr NTSTATUS kStatusSuccess = 0;
inline constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006Du);
inline constexpr NTSTATUS kStatusWrongPassword = static_cast<NTSTATUS>(0xC000006Au);
inline constexpr NTSTATUS kStatusPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
inline constexpr NTSTATUS kStatusAccountRestriction = static_cast<NTSTATUS>(0xC000006Eu);
inline constexpr NTSTATUS kStatusWrongPin = static_cast<NTSTATUS>(0xC0000380u);

// A sequence: the machine, who must change the password, and the steps.
struct Sequence {
    std::uint64_t seed = 0;
    Machine machine = Machine::Logon;
    bool demoMustChange = false;   // demo's password is set to must change
    bool franksKeptIsStale = false;  // frank's kept password is one he changed since
    bool demoApproves = true;      // demo's pushes are approved (else refused)
    bool nlaPasswordRight = true;  // the Remote Desktop client's password
    std::vector<Step> steps;
};

// The sequence of `seed`: `length` steps (0: a length the seed chooses, 20 to 45).
Sequence makeSequence(std::uint64_t seed, std::size_t length = 0);

const char* tileKindName(TileKind kind);
const char* personName(Person person);
std::string describe(const Step& step);
// "seed 17 (Logon, demo must change, ...): 1 Select DemoPassword; 2 ..." for a failure message.
std::string describe(const Sequence& sequence);

}  // namespace qve2e::random_calls
