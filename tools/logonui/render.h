// Text renderings of a LogonUI stand-in session for qvlogonui: the tiles as the screen shows
// them, the remote logon, the submits, the record of calls, and the end-of-session report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/logonui/call_log.h"
#include "tools/logonui/session.h"

namespace qvlogonui {

// One tile: a heading ("Tile 1 (default, selected)") and one line per field the tile shows, in
// the selected or the deselected view; a password shows as '*'s.
//   Tile 1 (default, selected)
//     [1] large text "Title": "Tile B on QV-WKS01"
//     [2] password "Password": "*****" (focused)
//     [3] submit button "Submit", next to field 2
std::string renderTile(const TileState& tile, std::size_t index, bool isDefault);

// The tiles of an enumeration, or why there are none.
std::string renderTiles(const std::vector<TileState>& tiles,
                        const std::optional<CredentialCount>& count);

// One line per call (recordText), each indented by two blanks.
std::string renderCalls(const std::vector<CallRecord>& records);

// What became of a remote logon: a heading, the logon's package, CLSID and size, the filter's
// answer, the serialization line of its out, and what SetSerialization got.
std::string renderRemote(const RemoteLogon& logon, const RemoteOutcome& outcome);

// What became of the credential dialog's incoming credential: a heading with the account it
// names, its package and size, and SetSerialization's answer (never the password).
std::string renderCredUIIncoming(const CredUIIncoming& incoming,
                                 const CredUIIncomingOutcome& outcome);

// What a submit did: a heading ("== Submit on tile 2", with " (auto-logon)" when the host
// submitted on its own), when the user cancels, then Connect with the status texts,
// GetSerialization with its response, status text and icon, the serialization line, the LSA's
// status and sub-status with the logon result, ReportResult with its status text and icon, and in
// the credential dialog what its caller made of the credential.
std::string renderSubmit(const SubmitOutcome& outcome);

// "clean" or one line per problem, then the CoTaskMem report.
std::string renderReport(const SessionReport& report);

}  // namespace qvlogonui
