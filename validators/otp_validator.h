// nc::OTPValidator: the passcodes of OATH authenticators ("oath" methods of token type "totp" or
// "hotp").
//
// With `store_seeds` off every passcode goes to the identity server. With it on, the validator
// keeps each method's seed in the data store and checks passcodes on the machine, so that sign-in
// works without the server: the first passcode of a method without a cached seed is exchanged,
// together with the user's password, for the seed; from then on no server call is made. A
// time-based passcode is accepted once (the used-code table), a counter-based one moves the
// stored counter to the counter that matched.
//
// Passwords, passcodes and seeds are secrets: they stay in wiping buffers and are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

struct OATHSettings;

class OTPValidator : public Validator {
public:
    OTPValidator(std::shared_ptr<User> user, std::string capabilityId, std::string capabilityType,
                 std::string tokenType);

    // The capability check, a passcode required (1431), then the server or the cached seed by
    // `store_seeds`. Returns 0, or 4 when the seed request needs the directory password (the
    // server refused the logon password although Windows accepts it): the caller sets it with
    // SetADPassword and calls again. A wrong passcode throws FailLoginException 1438.
    int Validate() override;

    // The passcode checked by the identity server.
    int ValidateOTP();
    // The passcode checked against the cached seed, fetched first when there is none.
    int ValidateOTPUsingSeeds();

    // The cached seed of `capabilityId`, or the one the server hands out when none is cached.
    // `*acceptedWithoutSeed` is set when the server accepted the passcode but sent no seed; the
    // record is then empty.
    OATHSettings ObtainOATHSettings(const std::string& capabilityId, bool* acceptedWithoutSeed);
    // The cached row; DataStoreTableException 1135 without one.
    OATHSettings ObtainLocalOATHSettings(const std::string& capabilityId);
    // The seed request: the logon password is required (1428); the directory password is sent
    // in its place when the caller set one. A refusal of the server is raised as
    // WrappedException of its code; a seed received is stored ("hotp": with the counter before
    // the one the server consumed, so that the passcode just typed matches).
    OATHSettings ObtainRemoteOATHSettings(const std::string& capabilityId,
                                          bool* acceptedWithoutSeed);

    // Time-based passcodes only: drops the user's used codes that fell out of the acceptance
    // window and answers whether the typed passcode is among the rest. A failure counts as "not
    // used" (WARN).
    bool OTPAlreadyUsed(const OATHSettings& settings);
    // Records the typed passcode as used at `counter`. Returns 0 or the code of the failure,
    // which is logged and never thrown.
    std::int32_t StoreUsedOTP(std::int64_t counter);
    // Moves the cached counter of a counter-based method to `counter`. Returns 0 or the code of
    // the failure, which is logged and never thrown.
    std::int32_t StoreHotpCounter(std::int64_t counter);
};

}  // namespace nc
