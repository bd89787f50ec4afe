// The machine of the FIDO2 validator tests: the validator machine (validator_machine.h) with the
// stand-in's software security keys, driven by real libfido2, and alice's credentials on them,
// which the test identity server verifies for real. The steady clock is held, so that no pause of
// the validator, no touch poll and no presence time-out passes in real time: a test moves it on
// itself.
//
// Every test ends with no worker of an attempt alive, no key handle open, no request waiting for
// presence, no WebAuthn assertion unfreed and nothing of the smart-card service left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "tests/support/software_keys.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/watched_fido2.h"
#include "tests/validators/validator_machine.h"
#include "tools/testidp/test_identity_server.h"

namespace qvtest::validators {

using qvtest::base64Of;
using qvtest::kKeyPin;
using qvtest::kRelyingParty;
using qvtest::plainCard;
using qvtest::usbKey;
using qvtest::waitingForTouch;
using qvtest::withPin;

inline constexpr std::int64_t kHeldSteadyClock = 1000 * SECOND;

class SecurityKeyMachineTest : public ValidatorMachineTest {
protected:
    // Runs Validate of `validator`, which pauses for one second of the held steady clock: checks
    // the pause's deadline, runs `whilePaused`, moves the clock onto the deadline, and returns
    // what Validate answered. A Validate that returns without pausing is answered as it is.
    static int validateThroughPause(WatchedFido2& validator,
                                    const std::function<void()>& whilePaused = {})
    {
        const int waitsBefore = validator.waits();
        const std::int64_t before = steadyNow();
        auto validating = std::async(std::launch::async, [&] { return validator.Validate(); });
        EXPECT_TRUE(
            eventually([&] { return validator.waits() > waitsBefore || isReady(validating); }));
        if (validator.waits() == waitsBefore) return validating.get();
        EXPECT_EQ(validator.lastDeadline() - before, SECOND);
        if (whilePaused) whilePaused();
        EXPECT_FALSE(eventually([&] { return isReady(validating); }, REACTION_TIME))
            << "returned before the second passed";
        qvsim::advanceSteadyClock(SECOND);
        return validating.get();
    }

    void SetUp() override
    {
        ValidatorMachineTest::SetUp();
        qvsim::setSteadyClock(kHeldSteadyClock);
    }

    void TearDown() override
    {
        qvtest::expectNoSecurityKeyLeft();
        ValidatorMachineTest::TearDown();
    }

    // What a test does while the validator pauses: touches `key` once it asks for presence and
    // waits until its worker moved the validator to `step`.
    static std::function<void()> touching(WatchedFido2& validator, const std::string& key,
                                          nc::Validator::Step step)
    {
        return [&validator, key, step] {
            ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits(key));
            qvsim::touchSecurityKey(key);
            ASSERT_TRUE(eventually([&] { return validator.GetStep() == step; }));
        };
    }

    // Adds `key` to the machine with a credential of alice for the server's relying party; the
    // server knows it unless `known` is false. Returns the credential's id in base64.
    std::string addKeyForAlice(const qvsim::SecurityKey& key, bool known = true)
    {
        qvsim::addSecurityKey(key);
        const qvtestidp::FidoCredential credential = putAliceCredential(key.name);
        if (known) alice_.fido.push_back(credential);
        return credential.id;
    }

    // Puts a new credential of alice on the machine's key `key`: the server's record of it.
    static qvtestidp::FidoCredential putAliceCredential(const std::string& key)
    {
        return qvtest::putCredential(key, "alice");
    }

    // A key that is the card of an NFC reader named `reader`, with alice's credential.
    std::string addNfcKeyForAlice(qvsim::SecurityKey key, const std::string& reader,
                                  bool known = true)
    {
        key.transport = qvsim::SecurityKeyTransport::Card;
        const std::string id = addKeyForAlice(key, known);
        qvsim::SmartCard card = plainCard();
        card.securityKey = key.name;
        qvsim::plugInSmartCardReader({reader, 0x100, card});
        return id;
    }

    // The requests of `key` for the CTAP2 command `command` (0x02 getAssertion).
    static std::vector<qvsim::SecurityKeyRequest> requestsOf(const std::string& key,
                                                             std::uint8_t command)
    {
        std::vector<qvsim::SecurityKeyRequest> found;
        for (const auto& request : qvsim::securityKeyRequests(key))
            if (request.command == command) found.push_back(request);
        return found;
    }

    // The requests the server answered at `endpoint`, with their answers' status.
    std::vector<int> statusesAt(qvtestidp::Endpoint endpoint) const
    {
        std::vector<int> statuses;
        for (const auto& record : requestsTo(endpoint)) statuses.push_back(record.status);
        return statuses;
    }
};

// The local-key validator of alice on that machine.
class LocalKeyValidatorTest : public SecurityKeyMachineTest {
protected:
    // Installs the server knowing alice as set up, and makes her validator.
    WatchedFido2& installValidator()
    {
        install();
        validator_ = std::make_shared<WatchedFido2>(makeAlice());
        return *validator_;
    }
    void TearDown() override
    {
        validator_.reset();
        SecurityKeyMachineTest::TearDown();
    }

    std::shared_ptr<WatchedFido2> validator_;
};

}  // namespace qvtest::validators
