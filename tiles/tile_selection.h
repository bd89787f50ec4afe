// kestrov::TileSelection: which tile LogonUI has selected, one record per provider. LogonUI shows
// one tile selected; its SetSelected of a tile makes that tile the selected one and its
// SetDeselected of that tile clears the record (Credential's two entries are its only writers).
// Nothing a tile does on its own (UnAdvise, an enumeration that keeps it, work it left for
// later) writes it, and a tile is selected exactly when the record names it.
//
// Tiles are named by their serial number (Credential::serial), never by address: a tile that
// went cannot be mistaken for a new one made at its address. Every selection takes a sequence
// number of its own, so that work queued under one selection can tell whether that selection
// still stands (the tile selected again since is another selection).
//
// Two locks. The record's own is a leaf lock: held only for a read or a write of the record,
// under any of the tile's locks. The selection lock (hold) orders LogonUI's selections and
// deselections against each other where its two threads call them at once: SetSelected holds it
// across the record's write, the telling of the tile it replaced (that tile's look at the record
// and its deselection) and the tile kind's selection; SetDeselected across the record's write and
// the kind's deselection; an enumeration across its look at a dropped tile and that tile's end;
// a selection a tile makes anew after a change or a refusal across its look and the selection.
// So a second selection of a tile runs wholly before or wholly after a deselection of it that is
// under way. It comes first in the lock order, before every tile lock (mfa_credential.h), and is
// recursive: a selection tells the tile it replaced under the hold it already has. Nothing that
// runs under a tile lock, on a load's thread or on the biometric framework's takes it: those
// judge the record in their own hold instead (isSelectedAs).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/tile_lock_check.h"

namespace kestrov {

class TileSelection {
public:
    using Lock = nc::BeforeTileLocks<std::recursive_mutex>;

    // Takes the selection lock (see above); a take that must wait for another thread's hold is a
    // seam of the test builds.
    [[nodiscard]] std::unique_lock<Lock> hold();

    // One selection of one tile: the tile's serial and the selection's sequence number.
    struct Stamp {
        std::uint64_t serial = 0;
        std::uint64_t sequence = 0;
    };

    struct Selected {
        // The sequence number of this selection.
        std::uint64_t sequence = 0;
        // The serial of the tile the record named before, which this selection replaced; 0 for
        // none (or the same tile).
        std::uint64_t replaced = 0;
    };

    // LogonUI selected tile `serial`: it is the selected one from now on.
    Selected select(std::uint64_t serial);
    // LogonUI deselected tile `serial`, or the provider no longer lists it: where the record
    // names it, no tile is selected any more. Answers whether it named it.
    bool deselect(std::uint64_t serial);
    // The sequence number under which tile `serial` is selected; none when it is not.
    std::optional<std::uint64_t> sequenceOf(std::uint64_t serial) const;
    // Whether tile `serial` is selected by the selection numbered `sequence`.
    bool holds(std::uint64_t serial, std::uint64_t sequence) const;

private:
    Lock selectionLock_;
    mutable std::mutex mutex_;
    std::uint64_t selected_ = 0;
    std::uint64_t sequence_ = 0;
};

}  // namespace kestrov
