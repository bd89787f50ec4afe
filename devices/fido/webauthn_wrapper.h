// nc::fido::webauthnlib::WebAuthNWrapper: the operating system's WebAuthn service as the validator
// of remote sessions uses it: whether the service is there, its version, and an assertion through
// its dialog. One instance per process, built on first use and read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "platform/windows_types.h"
#include "runtime/exception.h"

namespace nc::fido::webauthnlib {

class WebAuthNDLL;

// A failure of the service, or the service missing (1444).
class WebAuthnLibException : public nc::Exception {
public:
    WebAuthnLibException(std::int32_t code, const std::string& text);
};

// The user closed the service's dialog.
class WebAuthnAssertCancelException : public nc::Exception {
public:
    WebAuthnAssertCancelException();
};

class WebAuthNWrapper {
public:
    // The process's wrapper. Whether the library could be loaded is decided once, here.
    static const WebAuthNWrapper& get_instance();

    WebAuthNWrapper(const WebAuthNWrapper&) = delete;
    WebAuthNWrapper& operator=(const WebAuthNWrapper&) = delete;

    bool available() const noexcept { return available_; }

    // The service's API version; WebAuthnLibException 1444 without the library.
    std::uint32_t get_api_version() const;

    // The assertion of the prepared request through the service's dialog, shown over `parent`
    // (blocks until the dialog ends). The user's cancel raises WebAuthnAssertCancelException,
    // any other failure WebAuthnLibException (1137, or 1444 without the library).
    Assertion get_assertion(const webauthn::AssertBeginResponse& request, HWND parent) const;

    // The service's name for a result; empty, with an ERROR line, without the library.
    std::u16string get_error_name(HRESULT result) const;

private:
    WebAuthNWrapper();
    void _initialize();

    std::shared_ptr<WebAuthNDLL> library_;  // empty when the library could not be loaded
    bool available_ = false;
};

}  // namespace nc::fido::webauthnlib
