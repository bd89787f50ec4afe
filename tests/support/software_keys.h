// The stand-in's software security keys as the FIDO2 tests set them up: keys by their presence and
// PIN, a user's credential put on a key and the test identity server's record of it, and the
// check that a test left nothing of the keys, the WebAuthn service or the smart-card service
// behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "runtime/base64.h"
#include "tests/support/steady_clock_driver.h"
#include "tools/testidp/server_config.h"
#include "validators/fido2_attempt.h"

namespace qvtest {

// The relying party of the test identity server: its host.
inline constexpr const char* kRelyingParty = "127.0.0.1";
inline constexpr const char* kKeyPin = "4321";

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

// Presence only from a touch.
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

// Puts a new credential of `user` for the server's relying party on the machine's key `key`, and
// returns the server's record of it.
inline qvtestidp::FidoCredential putCredential(const std::string& key, const std::string& user)
{
    qvsim::SecurityKeyCredential credential;
    credential.rpId = kRelyingParty;
    credential.userName = user;
    const qvsim::AddedSecurityKeyCredential added = qvsim::addSecurityKeyCredential(key, credential);
    return {base64Of(added.id), added.publicKeyPem, 0};
}

// No worker of an attempt alive, no key handle open, no request waiting for presence, no WebAuthn
// assertion unfreed, nothing of the smart-card service open.
inline void expectNoSecurityKeyLeft()
{
    EXPECT_TRUE(eventually([] { return nc::Fido2Attempt::liveWorkersInProcess() == 0; }))
        << nc::Fido2Attempt::liveWorkersInProcess() << " worker(s) still alive";
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "a key handle is still open";
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "a request still waits";
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u) << "a WebAuthn assertion was not freed";
    EXPECT_EQ(qvsim::webAuthnFreeFaults().size(), 0u);
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
}

}  // namespace qvtest
