// The fixture of the device-layer tests: a fresh simulated machine whose software security keys
// libfido2 drives for real, with helpers to set keys up, and the check every test ends with:
// nothing left open on the machine (key handles, requests waiting for presence, smart-card
// contexts, connections and buffers, WebAuthn assertions).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "runtime/base64.h"
#include "runtime/secure_buffer.h"
#include "tests/support/simulated_machine.h"

namespace qvtest {

class FidoMachineTest : public SimulatedMachineTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "a key handle is still open";
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "a request still waits";
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{})
            << "a smart-card context, connection or buffer is still open";
        EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u) << "an assertion was not given back";
        EXPECT_TRUE(qvsim::webAuthnFreeFaults().empty()) << "an assertion was given back wrongly";
        SimulatedMachineTest::TearDown();
    }

    // A plugged FIDO2 USB key that gives presence when asked, without a presence time-out.
    static qvsim::SecurityKey usbKey(const std::string& name)
    {
        qvsim::SecurityKey key;
        key.name = name;
        key.presenceTimeout = std::chrono::milliseconds(0);
        return key;
    }

    static std::string hidPath(const std::string& name) { return "qvsim-hid:" + name; }
};

inline nc::SecureBuffer secure(const std::string& text)
{
    return nc::SecureBuffer(text.data(), text.size());
}

inline std::vector<std::uint8_t> bytesOf(const nc::SecureBuffer& buffer)
{
    return {buffer.data(), buffer.data() + buffer.size()};
}

// The standard base64 text of bytes.
inline std::string base64Text(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    nc::crypto::base64Encode(bytes, &text);
    return text;
}

inline std::vector<std::uint8_t> decodedBase64(const nc::SecureBuffer& text)
{
    return bytesOf(nc::crypto::base64DecodeSecure(text));
}

}  // namespace qvtest
