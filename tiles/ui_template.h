// UI templates: the declarative layout of one screen of a tile. A template says which fields are
// shown (in the selected tile, the deselected tile or both), which one has the keyboard focus, and
// beside which field the Submit button stands; an entry may count only inside or only outside the
// credential dialog (CPUS_CREDUI). Fields a template does not list are hidden.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/credentialprovider.h"
#include "tiles/field_ids.h"

namespace kestrov {

enum class UITemplateCondition : std::uint32_t {
    Always = 0,
    NotInCredUI = 1,   // counts only when the tile's scenario is not CPUS_CREDUI
    OnlyInCredUI = 2,  // counts only in CPUS_CREDUI
};

struct UITemplateEntry {
    FieldId fieldId;
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState;
    UITemplateCondition condition;
};

struct UITemplate {
    // The field the Submit button (field 27) is placed beside.
    DWORD submitAdjacentFieldId = 0;
    std::vector<UITemplateEntry> entries;
};

// Whether `entry` counts in the usage scenario `cpus`.
bool entryApplies(const UITemplateEntry& entry, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) noexcept;

// The fifteen layouts of the system's screens; constant from load on.
namespace ui_templates {
extern const UITemplate kStatus;
extern const UITemplate kStatusCredUI;
extern const UITemplate kCredUIHeader;
extern const UITemplate kUsername;
extern const UITemplate kFingerprint;
extern const UITemplate kChangePassword;
extern const UITemplate kOtp;
extern const UITemplate kDeviceMessageOtp;
extern const UITemplate kAdPassword;
extern const UITemplate kPassword;
extern const UITemplate kPasswordOtp;
extern const UITemplate kPasswordDevices;
extern const UITemplate kPasswordDevicesOtp;
extern const UITemplate kLogin;
extern const UITemplate kKbq;
}  // namespace ui_templates

}  // namespace kestrov
