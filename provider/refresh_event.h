// The events that make the provider refresh its tiles: what they carry, and the reason a refresh
// leaves behind for the next enumeration.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/smartcard/certificate_info.h"

namespace kestrov {

enum class RefreshEventType : std::int32_t {
    AutoSubmit = 0,               // payload: std::string, the id of the tile that submits
    SmartcardStateChanged = 1,    // payload: SmartcardStateChangeData
    SmartcardLoadingMessage = 2,  // payload: bool, true to show the loading message
};

// Copies share the payload.
struct RefreshEvent {
    RefreshEventType type = RefreshEventType::AutoSubmit;
    std::shared_ptr<void> data;
};

// The cards a batch of reader events inserted and removed, by the lower-case user principal
// name of their certificates.
struct SmartcardStateChangeData {
    nc::smartcard::SmartCardsByUser insertedCards;
    nc::smartcard::SmartCardsByUser removedCards;
};

enum class RefreshReason : std::int32_t {
    None = 0,
    AutoSubmit = 1,        // data: std::string, the tile id
    SmartcardChanged = 2,  // data: SmartcardStateChangeData
};

// A refresh reason with its payload, as the handlers leave it for the next enumeration.
struct PendingRefresh {
    RefreshReason reason = RefreshReason::None;
    std::shared_ptr<void> data;
};

}  // namespace kestrov
