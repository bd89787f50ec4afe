#include "tools/logonui/outcome_lines.h"

#include <string>
#include <vector>

#include "tools/logonui/call_log.h"
#include "tools/logonui/lsa_handoff.h"

namespace qvlogonui {
namespace {

// A status text on one line: every run of blanks and line breaks (a tile puts the administrator's
// own message on a line of its own) one blank, none at either end.
std::string oneLine(const std::string& text)
{
    std::string line;
    bool blank = false;  // a blank is owed before the next word
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    return line;
}

// What the tile showed or the host saw at the end of one submit.
std::string submitReason(const SubmitOutcome& submit, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario)
{
    if (const std::string text = oneLine(submit.resultText); !text.empty()) return text;
    // A change the LSA made is no failure: a password change signs nobody in, and the line after
    // this one names the account whose password changed.
    if (submit.lsa && submit.lsa->function == "LsaCallAuthenticationPackage" &&
        submit.lsa->status == 0)
        return "a password change signs nobody in";
    if (submit.lsa)
        return submit.lsa->function + " answered " + ntStatusText(submit.lsa->status) +
               ", sub-status " + ntStatusText(submit.lsa->subStatus);
    if (scenario == CPUS_CREDUI && submit.caller) {
        const CallerCheck& check = *submit.caller;
        if (check.accepted)
            return "the credential dialog hands its credential to its caller, not to the LSA";
        if (check.account.empty())
            return "the dialog's caller could not read the credential (error " +
                   std::to_string(check.error) + ")";
        return "the dialog's caller refused " + check.account + " (LogonUserW error " +
               std::to_string(check.error) + ")";
    }
    if (const std::string text = oneLine(submit.statusText); !text.empty()) return text;
    if (!submit.getSerialization) {
        if (submit.connect) return "Connect answered " + hresultText(*submit.connect);
        return "the submit ended before GetSerialization";
    }
    if (FAILED(*submit.getSerialization))
        return "GetSerialization answered " + hresultText(*submit.getSerialization);
    return "GetSerialization answered " + responseText(submit.response);
}

}  // namespace

std::string notSignedInReason(const std::vector<SubmitOutcome>& submits,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                              const std::string& escaped)
{
    // Nothing the module did after the exception counts: the host stopped driving it there.
    if (!escaped.empty()) return "an exception left the module";
    if (submits.empty()) return "nothing was submitted";
    return submitReason(submits.back(), scenario);
}

std::string outcomeLines(const Session& session)
{
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = session.options().scenario;
    std::string text;
    if (const auto user = session.signedInUser())
        text = "== Signed in: " + *user + "\n";
    else
        text = "== Not signed in: " +
               notSignedInReason(session.submits(), scenario, session.report().escaped) + "\n";
    if (scenario == CPUS_CREDUI) {
        if (const auto account = session.credentialDialogAccount())
            text += "== Credential dialog: " + *account + " accepted by the caller\n";
        else
            text += "== Credential dialog: no credential accepted\n";
    }
    for (const auto& account : session.passwordsChanged())
        text += "== Password changed: " + account + "\n";
    return text;
}

}  // namespace qvlogonui
