// What the smart-card monitor's threads hand each other and its owner: the change seen on one
// reader, and where the events thread stands with one batch of such changes.
#pragma once

#include <cstdint>
#include <string>

namespace nc::smartcard {

enum class ReaderChange : std::uint32_t {
    None = 0,  // nothing to report; never queued
    CardInserted = 1,
    CardRemoved = 2,
};

// One change seen on one reader.
struct ReaderEvent {
    ReaderChange change = ReaderChange::None;
    std::u16string reader;  // as WinSCard names it

    bool operator==(const ReaderEvent&) const = default;
};

// Reported before and after the events thread handles one batch of reader events.
enum class ProcessingState : int {
    Started = 0,
    Finished = 1,
};

}  // namespace nc::smartcard
