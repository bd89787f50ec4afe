// The module's seams: the places where a thread has looked at a fact that another thread writes
// (which tile LogonUI selected, an account's change state, the password storage keeps, the
// tile's attempt) and is about to act on what it saw. Each is one step with its act, held under
// the lock its fact's writers take; the test builds announce each one (nc::seam), so that a test
// can hold a thread there while another thread plays and show that nothing the other thread does
// meanwhile makes the act wrong (qvsim's seam controls, platform/sim/seams.h). The product's
// builds announce nothing and pay nothing.
#pragma once

#include "runtime/tile_lock_check.h"

namespace nc {

namespace seams {

// LogonUI's SetSelected has written the record and has yet to tell the tile it replaced and run
// the tile kind's selection.
inline constexpr char kSelectionRecorded[] = "selection: recorded";
// A tile told that its selection ended has looked at the record and has yet to deselect.
inline constexpr char kSelectionEndLooked[] = "selection end: looked";
// LogonUI's SetDeselected has written the record and has yet to run the tile kind's deselection.
inline constexpr char kDeselectionRecorded[] = "deselection: recorded";
// A thread waits for the selection lock that another thread holds.
inline constexpr char kSelectionLockContended[] = "selection lock: contended";
// A thread waits for the hold of the kept passwords' rows that another thread holds.
inline constexpr char kKeptSecretsContended[] = "kept secrets: contended";
// The framework's callback has looked at the record for a finger or a face and has yet to act
// on the event.
inline constexpr char kFingerLooked[] = "finger: looked";
// A finger's drawing has put the stored password on the user and has yet to start the load.
inline constexpr char kFingerDrawn[] = "finger: drawn";
// A load has laid the tile out and has yet to run its post-load actions (an auto-submit).
inline constexpr char kLoadEnded[] = "load: ended";
// Connect has judged what the tile kept and made the validator, and has yet to ask the server
// or the key.
inline constexpr char kConnectJudged[] = "connect: judged";
// GetSerialization's second factor passed and the kept read was judged; the block is yet to be
// packed.
inline constexpr char kSerializationJudged[] = "serialization: judged";
// An enumeration has swapped the provider's list and has yet to let the old one go.
inline constexpr char kEnumerationSwapped[] = "enumeration: swapped";

// Every seam, for tests that choose one.
inline constexpr const char* kAll[] = {
    kSelectionRecorded, kSelectionEndLooked, kDeselectionRecorded, kFingerLooked,
    kFingerDrawn,       kLoadEnded,          kConnectJudged,       kSerializationJudged,
    kEnumerationSwapped,
};

}  // namespace seams

#if QV_TILE_LOCK_CHECKS_ENABLED
// A thread has reached seam `name` (one of nc::seams): a test may hold it here.
void seam(const char* name) noexcept;
#else
inline void seam(const char* /*name*/) noexcept {}
#endif

}  // namespace nc
