// The record of which tile LogonUI has selected.
#include "tiles/tile_selection.h"

#include "runtime/seams.h"

namespace kestrov {

std::unique_lock<TileSelection::Lock> TileSelection::hold()
{
    // The lock is tried first only so that a take that must wait can be reported before it blocks.
    // A thread that already holds this recursive lock gets it at once.
    std::unique_lock held(selectionLock_, std::try_to_lock);
    if (held.owns_lock()) return held;
    nc::seam(nc::seams::kSelectionLockContended);
    held.lock();
    return held;
}

TileSelection::Selected TileSelection::select(std::uint64_t serial)
{
    const std::lock_guard lock(mutex_);
    Selected selected;
    // Selecting the same tile again replaces nothing but still takes a new number: with tile 7 at
    // sequence 4, select(7) answers {5, 0} and select(9) then {6, 7}.
    if (selected_ != serial) selected.replaced = selected_;
    selected_ = serial;
    selected.sequence = ++sequence_;
    return selected;
}

bool TileSelection::deselect(std::uint64_t serial)
{
    const std::lock_guard lock(mutex_);
    // Serial 0 means that no tile is selected, so deselect(0) on an empty record must not match
    // it.
    if (serial == 0 || selected_ != serial) return false;
    selected_ = 0;
    ++sequence_;
    return true;
}

std::optional<std::uint64_t> TileSelection::sequenceOf(std::uint64_t serial) const
{
    const std::lock_guard lock(mutex_);
    if (serial == 0 || selected_ != serial) return std::nullopt;
    return sequence_;
}

bool TileSelection::holds(std::uint64_t serial, std::uint64_t sequence) const
{
    const std::lock_guard lock(mutex_);
    return serial != 0 && selected_ == serial && sequence_ == sequence;
}

}  // namespace kestrov
