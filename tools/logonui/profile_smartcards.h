// The "smart_cards" member of machine profiles (tools/logonui/profile.h): its reading and its
// application to the simulated smart-card service. Used by profile.cpp only.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/sim/smartcard.h"

#include "tools/logonui/profile.h"

namespace qvlogonui {

// Throws ProfileError naming the member at fault.
ProfileSmartCards parseSmartCards(const nlohmann::json& value);

// Makes the certificates and sets the card database and readers up; the machine's refusals come
// as std::invalid_argument. Returns the card put into each reader, by the reader's name.
std::map<std::string, qvsim::SmartCard> applySmartCards(const ProfileSmartCards& smartCards);

}  // namespace qvlogonui
