// nc::FIDO2OnlineValidator: the FIDO2 validator of local sessions, the factory's "fido2". The
// identity server gives the assertion options and verifies the assertion; the keys are asked
// through their device clients. Built from the user alone: its capability strings stay empty and
// are not checked.
#pragma once

#include <memory>
#include <string>

#include "validators/fido2_validator.h"

namespace nc {

class FIDO2OnlineValidator : public FIDO2Validator {
public:
    explicit FIDO2OnlineValidator(std::shared_ptr<User> user);
    ~FIDO2OnlineValidator() override;

    // Why a worker cancelled the attempt: 1443 no credential on the key, 1438 its PIN blocked,
    // 1426 no touch in time; 1436 for any other cancel.
    int GetErrorCode() override;

protected:
    // The server's options for the user's logon name; their user verification is kept.
    fido::webauthn::AssertBeginResponse _do_assert_begin() override;
    int _do_assert_finish(const fido::Assertion& assertion, const std::string& userName) override;
};

}  // namespace nc
