// How the multi-factor tile presents one second-factor method: the entry of the methods list, the
// label above the devices list, and the status line shown once a passcode has been sent. Each text
// is chosen by the method's type and, for OATH, biometric approval and link approval, its token
// type.
#pragma once

#include <string>

#include "user_records/capability/capability.h"

namespace kestrov {

struct CapabilityUIItem {
    std::string methodText;      // the entry of 2FA Methods (14)
    std::string deviceLabel;     // 2FA Device Message (15); empty for some types
    std::u16string statusText;   // shown after a passcode was sent; empty for types that send none
};

// The presentation of `capability`. An empty type raises nc::NotFound "Empty capability"; a type
// the tile does not know raises nc::NotFound "Error with " + the type.
CapabilityUIItem capabilityToUIItem(const nc::Capability& capability);

}  // namespace kestrov
