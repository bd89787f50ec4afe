// nc::FIDO2WebAuthnValidator: the FIDO2 validator of Remote Desktop sessions, where the keys sit on
// the client computer and only the system's WebAuthn service reaches them. The identity server
// gives the assertion options and verifies the result, as for local keys; the assertion comes from
// the service's own dialog, shown over the window LogonUI lent the tile.
//
// The tile's thread drives it; Cancel may come from another thread while Assert blocks in the
// dialog. The options and the assertion are held through shared pointers read and replaced under
// a mutex, so Assert keeps its own share of the options for the whole call while Cancel drops the
// validator's; Cancel does not close a dialog already open.
#pragma once

#include <memory>
#include <mutex>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "platform/windows_types.h"
#include "validators/validator.h"

namespace nc {

class FIDO2WebAuthnValidator : public Validator {
public:
    // Raises nc::CreationException<FIDO2WebAuthnValidator> "Unable to load webauthn library" when
    // the system's WebAuthn library cannot be loaded. `parentWindow` is the tile's window holder;
    // it holds a null handle until LogonUI lent the tile a window.
    FIDO2WebAuthnValidator(std::shared_ptr<User> user, std::shared_ptr<HWND> parentWindow);
    ~FIDO2WebAuthnValidator() override;

    // Initial fetches the options, WaitingForAssert shows the service's dialog, WaitingForAuth
    // has the server verify the assertion.
    int Validate() override;
    // 173 while the dialog is due, 168 while the server verifies, else 39.
    int GetMessageCode() override;
    // Marks the validator cancelled and drops the options and the assertion.
    void Cancel() override;

private:
    int _invoke();
    int _assert();
    int _finish();

    fido::webauthn::AssertBeginResponse _do_assert_begin();
    fido::Assertion _do_get_assertion(const fido::webauthn::AssertBeginResponse& options,
                                      HWND parent);
    void _do_assert_finish(const fido::Assertion& assertion);

    void _clear_internal_state();
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> _options() const;
    std::shared_ptr<const fido::Assertion> _assertion() const;

    const std::shared_ptr<HWND> parentWindow_;
    mutable std::mutex stateMutex_;  // guards the two shares below
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options_;
    std::shared_ptr<const fido::Assertion> assertion_;
};

}  // namespace nc
