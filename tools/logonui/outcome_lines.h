// The lines that end qvlogonui's output: whether the LSA signed a user in, and when it did not,
// why, so that the reader of a long run finds the reason on the last lines; in the credential
// dialog, whether its caller accepted a credential; each password the LSA changed.
#pragma once

#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "tools/logonui/session.h"

namespace qvlogonui {

// Why a run signed nobody in, as one line, from how it ended (`escaped`: the first exception that
// left the module, empty when none did) and from the last of its submits:
//   an exception that left the module: "an exception left the module";
//   no submit: "nothing was submitted";
//   else the last submit's ReportResult status text, the LSA's answer ("LsaLogonUser answered
//   0xC000006D, sub-status 0xC000006A", or "a password change signs nobody in" when the LSA made
//   the change) when that text is empty, in the credential dialog that
//   the credential went to the dialog's caller (or why the caller refused it),
//   GetSerialization's status text, or GetSerialization's answer; the first of these the submit
//   has.
// A status text's lines are joined by single blanks (every run of blanks becomes one).
std::string notSignedInReason(const std::vector<SubmitOutcome>& submits,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                              const std::string& escaped);

// "== Signed in: <user>" or "== Not signed in: <reason>"; in the credential dialog then
// "== Credential dialog: <account> accepted by the caller" or "== Credential dialog: no
// credential accepted"; then "== Password changed: <account>" for each change the LSA accepted.
// Each line ends with a line break.
std::string outcomeLines(const Session& session);

}  // namespace qvlogonui
