// The script's key, card, finger and face steps (script.h) played on the session's machine, for
// qvlogonui.
#pragma once

#include <string>

#include "tools/logonui/script.h"
#include "tools/logonui/session.h"

namespace qvlogonui {

// Plays a Key, Card, Finger or Face step through the session's hands on the machine and says
// what became of it, one line:
//   == Key "Demo key" touched: kept for the next request that asks for presence
//   == Key "Demo key" touched: the request waiting for presence took it
//   == Key "Demo key" plugged in            == Key "Demo key" pulled out
//   == Key "Demo key" gives presence: wait
//   == Card put into "NFC Reader"           == Card taken out of "NFC Reader"
//   == Finger of "demo" on the reader: 1 identification(s) ended
//   == Face "arrive" in front of the camera: 1 presence watch(es) told
//   == Face "recognize" ("demo", "unknown") in front of the camera: 1 presence watch(es) told
//   == Finger of "demo" on the reader: no identification was waiting within 60 s
//   == Line 7 refused by the machine: the security key 'Demo key' is not plugged in
// A finger or face step whose completions the framework did not deliver within its bound says
// so after the count ("..., not all delivered yet").
std::string playHandStep(const Session& session, const ScriptStep& step);

}  // namespace qvlogonui
