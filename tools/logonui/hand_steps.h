// The script's key and card steps (script.h) played on the session's machine, for qvlogonui.
#pragma once

#include <string>

#include "tools/logonui/script.h"
#include "tools/logonui/session.h"

namespace qvlogonui {

// Plays a Key or Card step through the session's hands on the machine and says what became of
// it, one line:
//   == Key "Demo key" touched: kept for the next request that asks for presence
//   == Key "Demo key" touched: the request waiting for presence took it
//   == Key "Demo key" plugged in            == Key "Demo key" pulled out
//   == Key "Demo key" gives presence: wait
//   == Card put into "NFC Reader"           == Card taken out of "NFC Reader"
//   == Line 7 refused by the machine: the security key 'Demo key' is not plugged in
std::string playHandStep(const Session& session, const ScriptStep& step);

}  // namespace qvlogonui
