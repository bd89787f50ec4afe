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

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "runtime/base64.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/watched_fido2.h"
#include "tests/validators/validator_machine.h"
#include "tools/testidp/test_identity_server.h"
#include "validators/fido2_attempt.h"

namespace qvtest::validators {

// The relying party of the test identity server: its host.
inline constexpr const char* kRelyingParty = "127.0.0.1";
inline constexpr const char* kKeyPin = "4321";
inline constexpr std::int64_t kHeldSteadyClock = 1000 * SECOND;

inline std::string base64Of(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    nc::crypto::base64Encode(bytes, &text);
    return text;
}

// A USB key that gives presence as asked and has no PIN, unless changed.
inline qvsim::SecurityKey usbKey(const std::string& name)
{
    qvsim::SecurityKey key;
    key.name = name;
    return key;
}

inline qvsim::SecurityKey withPin(qvsim::SecurityKey key, const std::string& pin = kKeyPin)
{
    key.pinState = qvsim::SecurityKeyPin::Set;
    key.pin = pin;
    return key;
}

inline qvsim::SecurityKey waitingForTouch(qvsim::SecurityKey key)
{
    key.presence = qvsim::SecurityKeyPresence::Wait;
    return key;
}

// A T=0/T=1 card whose ATR names nothing in particular.
inline qvsim::SmartCard plainCard()
{
    qvsim::SmartCard card;
    card.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    return card;
}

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
        EXPECT_TRUE(eventually([] { return nc::Fido2Attempt::liveWorkersInProcess() == 0; }))
            << nc::Fido2Attempt::liveWorkersInProcess() << " worker(s) still alive";
        EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "a key handle is still open";
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "a request still waits";
        EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u) << "a WebAuthn assertion was not freed";
        EXPECT_EQ(qvsim::webAuthnFreeFaults().size(), 0u);
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        ValidatorMachineTest::TearDown();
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
        qvsim::SecurityKeyCredential credential;
        credential.rpId = kRelyingParty;
        credential.userName = "alice";
        const qvsim::AddedSecurityKeyCredential added =
            qvsim::addSecurityKeyCredential(key, credential);
        return {base64Of(added.id), added.publicKeyPem, 0};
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
