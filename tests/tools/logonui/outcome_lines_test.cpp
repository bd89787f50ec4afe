// The reason qvlogonui gives on its last line for a run that signed nobody in, from how the run's
// submits ended.
#include "tools/logonui/outcome_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using qvlogonui::LsaOutcome;
using qvlogonui::SubmitOutcome;

// The literal lies above the signed 32-bit range, so the cast makes it a negative NTSTATUS. The
// reason line is expected to show it in its unsigned form again, as 0xC000006D.
constexpr NTSTATUS kLogonFailure = static_cast<NTSTATUS>(0xC000006D);
constexpr NTSTATUS kWrongPassword = static_cast<NTSTATUS>(0xC000006A);

// A submit whose GetSerialization answered S_OK with `response` and `statusText`.
SubmitOutcome serialized(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response,
                         const std::string& statusText = {})
{
    // Fields of the later stages (lsa, reportResult, caller) keep their defaults here, so the
    // submit ends at GetSerialization. A case that goes further sets those fields on the returned
    // value.
    SubmitOutcome submit;
    submit.connect = S_OK;
    submit.getSerialization = S_OK;
    submit.response = response;
    submit.statusText = statusText;
    return submit;
}

// A finished logon the LSA answered with `status`, and what ReportResult showed.
SubmitOutcome reported(NTSTATUS status, NTSTATUS subStatus, const std::string& resultText,
                       const char* function = "LsaLogonUser")
{
    // Starts without a status text, so the only text this submit can offer is the one ReportResult
    // showed.
    SubmitOutcome submit = serialized(CPGSR_RETURN_CREDENTIAL_FINISHED);
    // The last two values, the domain "." and the user "demo", appear in none of the reasons
    // expected for an LSA answer.
    submit.lsa = LsaOutcome{function, status, subStatus, ".", "demo"};
    submit.reportResult = S_OK;
    submit.resultText = resultText;
    return submit;
}

// One row of the table below. The name only labels a failure; submits, scenario and escaped are
// the arguments of notSignedInReason, and reason is the exact line it has to return.
struct ReasonCase {
    const char* name;
    // In the order they were made: the last element decides the reason, and an empty vector means
    // that the run never submitted.
    std::vector<SubmitOutcome> submits;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    // Describes an exception that left the module. When there is one, it takes precedence over
    // whatever the submits say.
    std::string escaped;
    std::string reason;
};

TEST(NotSignedInReasonTest, TheLastSubmitSaysWhyInOneLine)
{
    SubmitOutcome timedOut = serialized(CPGSR_NO_CREDENTIAL_FINISHED,
                                        "The login attempt timed out.\r\n");
    SubmitOutcome withCustomMessage = serialized(
        CPGSR_NO_CREDENTIAL_FINISHED, "Push notification was rejected or invalid.\r\nCall the desk.");
    // Only getSerialization is set, so the reason has to come from the failing HRESULT and not
    // from a response or a text.
    SubmitOutcome refusedGet;
    refusedGet.getSerialization = E_FAIL;
    SubmitOutcome toTheCaller = serialized(CPGSR_RETURN_CREDENTIAL_FINISHED);
    // Account, whether the caller accepted it, and the error. Even an accepted credential signs
    // nobody in here, because it never goes to the LSA.
    toTheCaller.caller = qvlogonui::CallerCheck{".\\demo", true, 0};
    SubmitOutcome refusedByTheCaller = serialized(CPGSR_RETURN_CREDENTIAL_FINISHED);
    refusedByTheCaller.caller = qvlogonui::CallerCheck{".\\demo", false, 1326};
    SubmitOutcome unreadable = serialized(CPGSR_RETURN_CREDENTIAL_FINISHED);
    // The reason expected for this one names no account and gives just error 87, while the refusal
    // above names .\demo along with error 1326.
    unreadable.caller = qvlogonui::CallerCheck{"", false, 87};
    SubmitOutcome connectOnly;
    connectOnly.connect = E_ABORT;

    // The rows fix an order of precedence. A text from the submit or from ReportResult comes
    // before status codes, but one of only blanks and line breaks, "  \r\n", counts as no text,
    // and the LSA's status is given instead. A line break inside a text becomes one space:
    // "invalid.\r\nCall" is expected as "invalid. Call". For a password change the status chooses:
    // 0 gives the sentence that it signs nobody in, 0xC000006C gives the LSA's answer.
    const std::vector<ReasonCase> cases = {
        {"nothing submitted", {}, CPUS_LOGON, "", "nothing was submitted"},
        {"a status text, its line break dropped", {timedOut}, CPUS_LOGON, "",
         "The login attempt timed out."},
        {"a status text of two lines", {withCustomMessage}, CPUS_LOGON, "",
         "Push notification was rejected or invalid. Call the desk."},
        {"the last submit counts, not an earlier one",
         {timedOut, serialized(CPGSR_NO_CREDENTIAL_FINISHED, "Wrong passcode.")}, CPUS_LOGON, "",
         "Wrong passcode."},
        {"ReportResult's text after the LSA refused",
         {reported(kLogonFailure, kWrongPassword, "The user name or password is incorrect.")},
         CPUS_LOGON, "", "The user name or password is incorrect."},
        {"the LSA's status when ReportResult shows no text",
         {reported(kLogonFailure, kWrongPassword, "  \r\n")}, CPUS_LOGON, "",
         "LsaLogonUser answered 0xC000006D, sub-status 0xC000006A"},
        {"a password change signs nobody in",
         {reported(0, 0, "", "LsaCallAuthenticationPackage")}, CPUS_CHANGE_PASSWORD, "",
         "a password change signs nobody in"},
        {"a refused password change",
         {reported(static_cast<NTSTATUS>(0xC000006C), 0, "", "LsaCallAuthenticationPackage")}, CPUS_CHANGE_PASSWORD, "",
         "LsaCallAuthenticationPackage answered 0xC000006C, sub-status 0x00000000"},
        {"the credential dialog gives its credential to its caller", {toTheCaller}, CPUS_CREDUI,
         "", "the credential dialog hands its credential to its caller, not to the LSA"},
        {"the dialog's caller refused the credential", {refusedByTheCaller}, CPUS_CREDUI, "",
         "the dialog's caller refused .\\demo (LogonUserW error 1326)"},
        {"the dialog's caller could not read it", {unreadable}, CPUS_CREDUI, "",
         "the dialog's caller could not read the credential (error 87)"},
        {"no text: the response", {serialized(CPGSR_NO_CREDENTIAL_NOT_FINISHED)}, CPUS_LOGON, "",
         "GetSerialization answered CPGSR_NO_CREDENTIAL_NOT_FINISHED"},
        {"a failing GetSerialization", {refusedGet}, CPUS_LOGON, "",
         "GetSerialization answered E_FAIL (0x80004005)"},
        {"Connect alone", {connectOnly}, CPUS_LOGON, "", "Connect answered E_ABORT (0x80004004)"},
        {"an exception that left the module outweighs the submit's text", {timedOut}, CPUS_LOGON,
         "std::runtime_error: boom", "an exception left the module"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message. The check below does not end the test, so one
        // wrong row does not hide the rows after it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvlogonui::notSignedInReason(c.submits, c.scenario, c.escaped), c.reason);
    }
}

}  // namespace
