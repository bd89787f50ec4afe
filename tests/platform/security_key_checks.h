// What the tests of the software security keys share: a machine with nothing of the keys left
// open at the end of each test, libfido2 devices and assertions that free themselves, and the
// checks of an assertion made independently of the keys (OpenSSL, the wire layout).
#pragma once

#include <fido.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/security_keys.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/fido_signing.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kRp = "idp.example";

// A simulated machine whose keys have no handle open and no request waiting when a test ends.
class SecurityKeyTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        fido_init(0);
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u);
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);
        SimulatedMachineTest::TearDown();
    }
};

inline qvsim::SecurityKey usbKey(const std::string& name)
{
    qvsim::SecurityKey key;
    key.name = name;
    return key;
}

inline qvsim::SecurityKey pinKey(const std::string& name, const std::string& pin,
                                 unsigned tries = 8)
{
    qvsim::SecurityKey key = usbKey(name);
    key.pinState = qvsim::SecurityKeyPin::Set;
    key.pin = pin;
    key.pinTries = tries;
    return key;
}

inline std::string hidPath(const std::string& key) { return "qvsim-hid:" + key; }

// A libfido2 device, closed and freed with the test's scope.
class Device {
public:
    Device() : device_(fido_dev_new()) {}
    ~Device()
    {
        fido_dev_close(device_);
        fido_dev_free(&device_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int open(const std::string& path) { return fido_dev_open(device_, path.c_str()); }
    fido_dev_t* get() const { return device_; }

private:
    fido_dev_t* device_;
};

// A libfido2 assertion request for the relying party, with a client data hash of its own.
class AssertionRequest {
public:
    explicit AssertionRequest(const std::string& rpId = kRp, std::uint8_t hashByte = 0x5A)
        : assert_(fido_assert_new()), clientDataHash_(32, hashByte)
    {
        fido_assert_set_rp(assert_, rpId.c_str());
        fido_assert_set_clientdata_hash(assert_, clientDataHash_.data(), clientDataHash_.size());
    }
    ~AssertionRequest() { fido_assert_free(&assert_); }
    AssertionRequest(const AssertionRequest&) = delete;
    AssertionRequest& operator=(const AssertionRequest&) = delete;

    AssertionRequest& allow(const Bytes& id)
    {
        fido_assert_allow_cred(assert_, id.data(), id.size());
        return *this;
    }
    int run(Device& device, const char* pin = nullptr)
    {
        return fido_dev_get_assert(device.get(), assert_, pin);
    }

    fido_assert_t* get() const { return assert_; }
    const Bytes& clientDataHash() const { return clientDataHash_; }
    std::size_t count() const { return fido_assert_count(assert_); }
    std::uint8_t flags(std::size_t i = 0) const { return fido_assert_flags(assert_, i); }
    std::uint32_t signCount(std::size_t i = 0) const { return fido_assert_sigcount(assert_, i); }
    Bytes id(std::size_t i = 0) const
    {
        return bytes(fido_assert_id_ptr(assert_, i), fido_assert_id_len(assert_, i));
    }
    Bytes userId(std::size_t i = 0) const
    {
        return bytes(fido_assert_user_id_ptr(assert_, i), fido_assert_user_id_len(assert_, i));
    }
    Bytes signature(std::size_t i = 0) const
    {
        return bytes(fido_assert_sig_ptr(assert_, i), fido_assert_sig_len(assert_, i));
    }
    // The authenticator data as the key signed it (libfido2 keeps it wrapped in a CBOR byte
    // string).
    Bytes authenticatorData(std::size_t i = 0) const
    {
        const Bytes wrapped =
            bytes(fido_assert_authdata_ptr(assert_, i), fido_assert_authdata_len(assert_, i));
        if (wrapped.size() < 2 || wrapped[0] != 0x58) return {};
        return Bytes(wrapped.begin() + 2, wrapped.end());
    }

private:
    static Bytes bytes(const unsigned char* data, std::size_t size)
    {
        return data == nullptr ? Bytes{} : Bytes(data, data + size);
    }

    fido_assert_t* assert_;
    Bytes clientDataHash_;
};

// Whether `signature` (DER ES256) verifies with the PEM public key over `signedBytes`.
inline bool verifiesEs256(const std::string& publicKeyPem, const Bytes& signedBytes,
                          const Bytes& signature)
{
    return es256Verifies(publicKeyPem, signedBytes.data(), signedBytes.size(), signature.data(),
                         signature.size());
}

inline Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SHA-256 of the text.
inline Bytes sha256Of(const std::string& text)
{
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The authenticator data's counter (big-endian, after the rpId hash and the flags).
inline std::uint32_t counterOf(const Bytes& authenticatorData)
{
    if (authenticatorData.size() < 37) return 0;
    return static_cast<std::uint32_t>(authenticatorData[33]) << 24 |
           static_cast<std::uint32_t>(authenticatorData[34]) << 16 |
           static_cast<std::uint32_t>(authenticatorData[35]) << 8 | authenticatorData[36];
}

}  // namespace qvtest
