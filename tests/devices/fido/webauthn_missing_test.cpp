// The WebAuthn wrapper on a machine whose "webauthn" library is missing or lacks one of its five
// functions. The wrapper decides once per process, so every case runs in a process of its own
// (CTest runs each test alone).
#include <gtest/gtest.h>

#include "devices/fido/webauthn_wrapper.h"
#include "platform/sim/machine.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace qvtest;
using nc::fido::webauthnlib::WebAuthNWrapper;
using nc::fido::webauthnlib::WebAuthnLibException;

// "" stands for the whole library.
class WebAuthnMissing : public FidoMachineTest, public ::testing::WithParamInterface<std::string> {
protected:
    // Takes away the library or a single function before the wrapper is first asked for. The order
    // matters, as the wrapper looks for them once per process. Lacking one function must have the
    // same effect as lacking the library.
    void SetUp() override
    {
        FidoMachineTest::SetUp();
        if (GetParam().empty())
            qvsim::setLibraryPresent("webauthn", false);
        else
            qvsim::setLibraryFunctionMissing("webauthn", GetParam());
    }
};

TEST_P(WebAuthnMissing, TheWrapperIsMadeButOffersNothing)
{
    // Two calls but one DEBUG line: the instance is made, and the load tried, only the first time.
    // These must be the first uses of the wrapper in the process, or the line would be missed.
    const auto lines = unindented(logged([] {
        WebAuthNWrapper::get_instance();
        WebAuthNWrapper::get_instance();
    }));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{"DEBUG", "Uhable to load webauthn lib"}),
              1);

    const WebAuthNWrapper& wrapper = WebAuthNWrapper::get_instance();
    EXPECT_FALSE(wrapper.available());
    expectThrows<WebAuthnLibException>([&] { wrapper.get_api_version(); },
                                       "Webauthn lib: FIDO2 authenticators not available", 1444);
    // A complete request, so that the exception can only come from the unavailable library.
    const nc::fido::webauthn::AssertBeginResponse request(secure("AAAA"), "127.0.0.1", 1, {},
                                                          secure("s"), 1000);
    expectThrows<WebAuthnLibException>([&] { wrapper.get_assertion(request, nullptr); },
                                       "Webauthn lib: FIDO2 authenticators not available", 1444);

    // Starts non-empty, so that the empty result is known to come from the call. Unlike the two
    // calls above, get_error_name does not throw; it writes an ERROR line and returns an empty
    // name.
    std::u16string name = u"x";
    const auto nameLines = unindented(logged([&] { name = wrapper.get_error_name(0); }));
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(nameLines, (std::vector<LogLine>{{"ERROR", "Weabauthn lib not loaded"}}));
}

INSTANTIATE_TEST_SUITE_P(LibraryOrFunction, WebAuthnMissing,
                         ::testing::Values("", "WebAuthNAuthenticatorGetAssertion",
                                           "WebAuthNCancelCurrentOperation", "WebAuthNGetErrorName",
                                           "WebAuthNFreeAssertion", "WebAuthNGetApiVersionNumber"),
                         [](const auto& info) {
                             // gtest doesn't allow an empty test name, so the "" case needs a name
                             // of its own.
                             return info.param.empty() ? std::string("Library") : info.param;
                         });

}  // namespace
