// The WebAuthn service's HRESULT as a system error: the system's text, then the service's name.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/system_error.h"

namespace {

using nc::fido::webauthnlib::WebAuthnError;

TEST(WebAuthnError, TextAndSuccess)
{
    const WebAuthnError denied(static_cast<std::int32_t>(0x80070005u), "NotAllowedError");
    EXPECT_EQ(denied.toString(), "error:  -2147024891 (0x80070005) - 'Access is denied.' - "
                                 "WebAuthN tranlsated error: NotAllowedError");
    EXPECT_FALSE(denied.succeeded());

    const WebAuthnError success(0, "Success");
    EXPECT_TRUE(success.succeeded());
    EXPECT_TRUE(success.toString().ends_with(" - WebAuthN tranlsated error: Success"));
    EXPECT_TRUE(WebAuthnError(1223, "").succeeded());

    // Logged through the base, it renders as itself.
    std::ostringstream os;
    os << static_cast<const nc::err::SystemError&>(denied);
    EXPECT_EQ(os.str(), denied.toString());
}

}  // namespace
