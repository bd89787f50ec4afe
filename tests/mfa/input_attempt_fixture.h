// The logon attempts that take more than one Submit or typed answers: alice's tile selected with
// the methods the test offers and her Windows password typed, LogonUI's Submit, and what
// GetSerialization answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/mfa/attempt_fixture.h"

namespace qvtest::mfa {

using nc::LoginFlow::kAskForSecondFactor;

inline constexpr char16_t kWindowsPassword[] = u"Correct-Horse-7";
inline const std::string kInternalError =
    "There was an internal error. Please contact your administrator for assistance.";

class MfaInputAttempt : public MfaAttempt {
protected:
    // alice with `methods` offered, holding her Windows password as a typed one, which the
    // simulated LSA accepts.
    std::shared_ptr<kestrov::User> selectWith(std::vector<nc::Capability> methods,
                                              const nlohmann::json& keys = nlohmann::json::object())
    {
        setAlicePassword("Correct-Horse-7");
        auto user = aliceWith(kAskForSecondFactor, std::move(methods));
        user->SetPassword(nc::SecureWString(kWindowsPassword, std::char_traits<char16_t>::length(
                                                                  kWindowsPassword)));
        selectTile(user, keys);
        return user;
    }

    // One Connect: LogonUI's Submit. Returns the texts it showed.
    std::vector<std::string> submit(HRESULT expected = S_OK)
    {
        StatusSink status;
        EXPECT_EQ(driver().connect(&status), expected);
        return status.texts;
    }

    static void expectSignedIn(const qvlogonui::SerializationAnswer& answer)
    {
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_EQ(answer.icon, CPSI_SUCCESS);
        ASSERT_TRUE(answer.blockHandedOut);
        EXPECT_EQ(lsaStatus(answer), 0) << "the LSA takes the packed logon";
    }
    static void expectNotFinished(const qvlogonui::SerializationAnswer& answer)
    {
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_FALSE(answer.blockHandedOut);
        EXPECT_FALSE(answer.statusText.has_value());
    }
    static void expectAborted(const qvlogonui::SerializationAnswer& answer, const std::string& text)
    {
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
        EXPECT_EQ(answer.icon, CPSI_ERROR);
        EXPECT_TRUE(startsWith(answer.statusText, text + "\r\n"))
            << answer.statusText.value_or("(none)");
        EXPECT_FALSE(answer.blockHandedOut);
    }
};

}  // namespace qvtest::mfa
