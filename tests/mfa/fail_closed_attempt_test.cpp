// A multi-factor tile hands Windows no logon for a status that refuses the user, sends the user to
// a web form, or is not the one the tile was laid out for, whatever LogonUI calls and in whatever
// order: with or without Connect, GetSerialization once or twice, the password held all the same.
// The Connect of an attempt ends it with the status' text; a GetSerialization of an attempt that
// had no Connect of its own (none ran, or the refusal's reset started a new attempt) answers
// "not finished" with no text.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/mfa/attempt_fixture.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;
using nc::LoginFlow::kRedirect;
using nc::LoginFlow::kReject;
using nc::LoginFlow::LoginFlowAction;

const nc::Capability kSmsPhone = capability("s1", "+15551234567", "sms");
constexpr char kAccessDenied[] = "Access is denied.\r\n";
constexpr char kMoreInformation[] = "Additional information required.\r\n";
constexpr char kTimedOut[] = "The login attempt timed out.\r\n";

struct RefusedCase {
    const char* name;
    LoginFlowAction laidOut;                // the status the tile was laid out for
    std::optional<LoginFlowAction> after;   // the status put on the user after the layout
    bool connect;                           // LogonUI calls Connect first
    int serializations;                     // GetSerialization calls
    const char* statusText;                 // the head of the connected call's status text
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class MfaRefusedAttempt : public MfaAttempt, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(MfaRefusedAttempt, NoCallOrderYieldsALogon)
{
    const RefusedCase& c = GetParam();
    auto user = aliceWith(c.laidOut, c.laidOut == kAskForSecondFactor
                                         ? std::vector<nc::Capability>{kSmsPhone}
                                         : std::vector<nc::Capability>{});
    // The password the user typed, whether or not its field showed.
    user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
    selectTile(user);
    if (c.after)
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            *c.after, *c.after == kAskForSecondFactor ? std::vector<nc::Capability>{kSmsPhone}
                                                      : std::vector<nc::Capability>{},
            "", nc::LoginFlow::kCapabilities, 10, false));

    StderrCapture capture;
    if (c.connect) {
        StatusSink status;
        EXPECT_EQ(driver().connect(&status), S_OK);
    }
    for (int call = 0; call < c.serializations; ++call) {
        SCOPED_TRACE("GetSerialization " + std::to_string(call + 1));
        const qvlogonui::SerializationAnswer answer = driver().getSerialization();
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_FALSE(answer.blockHandedOut);
        if (c.connect && call == 0) {
            EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
            EXPECT_EQ(answer.icon, CPSI_ERROR);
            EXPECT_TRUE(startsWith(answer.statusText, c.statusText))
                << answer.statusText.value_or("(none)");
        } else {
            EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
            EXPECT_EQ(answer.icon, CPSI_NONE);
            EXPECT_FALSE(answer.statusText.has_value()) << *answer.statusText;
        }
    }

    EXPECT_FALSE(tile().validator()) << "a validator was made for a status that refuses";
    EXPECT_FALSE(has(lines(capture), "DEBUG",
                     "Credential does not have second factor, continue with empty validator"));
    for (const auto& result : loginResults())
        EXPECT_NE(result.value("authenticated", ""), "success") << result.dump();
}

INSTANTIATE_TEST_SUITE_P(
    , MfaRefusedAttempt,
    ::testing::Values(
        RefusedCase{"Stop", kReject, std::nullopt, true, 1, kAccessDenied},
        RefusedCase{"StopWithoutConnect", kReject, std::nullopt, false, 1, kAccessDenied},
        RefusedCase{"StopSerializedTwice", kReject, std::nullopt, true, 2, kAccessDenied},
        RefusedCase{"Redirect", kRedirect, std::nullopt, true, 1, kMoreInformation},
        RefusedCase{"RedirectWithoutConnectTwice", kRedirect, std::nullopt, false, 2,
                    kMoreInformation},
        // A refresh put another decision on the user after the layout: the user never saw it.
        RefusedCase{"PasswordOnlyTurnedStop", kPasswordOnly, kReject, true, 1, kTimedOut},
        RefusedCase{"SecondFactorTurnedPasswordOnly", kAskForSecondFactor, kPasswordOnly, true,
                    2, kTimedOut},
        RefusedCase{"StopTurnedPasswordOnlyWithoutConnect", kReject, kPasswordOnly, false, 1,
                    kTimedOut}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(MfaAttempt, AStatusRefusedAtConnectLogsWhyAndMakesNoValidator)
{
    selectTile(aliceWith(kReject));
    StderrCapture capture;
    StatusSink status;
    EXPECT_EQ(driver().connect(&status), S_OK);
    EXPECT_EQ(status.texts, std::vector<std::string>{"Connecting..."});
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "The login flow status does not allow a logon (reject(adaptive)), no "
                    "validator is made"));
}

}  // namespace
}  // namespace qvtest::mfa
