// The software USB security keys driven by libfido2 itself, through the machine's device manifest
// and open: libfido2's CTAPHID framing, CBOR, PIN protocol and parsing against the key's.
#include <fido/es256.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "platform/sim/security_keys.h"
#include "tests/platform/security_key_checks.h"

namespace {

using qvtest::AssertionRequest;
using qvtest::Bytes;
using qvtest::Device;
using qvtest::hidPath;
using qvtest::kRp;
using qvtest::pinKey;
using qvtest::usbKey;

// Drives simulated keys through libfido2's public calls and compares both ends: what the caller
// gets back, and what the key recorded about the request. A test adds a key, gives it credentials
// where needed, opens it by its path and runs an assertion or makes a credential. Afterwards it
// reads the key's request log, PIN tries or stored credentials. Keys live in the shared machine
// under unique names, so loops that reuse the name "k" reset the machine first. PIN tries and
// signature counters are kept by the key and outlast a single request.
class SecurityKeys : public qvtest::SecurityKeyTest {};

TEST_F(SecurityKeys, OpenTellsWhatKindOfKeyItIs)
{
    // The last two fields are what libfido2 must report after the open. A key that supports PINs
    // but has none set must look the same to fido_dev_has_pin as one without PIN support.
    struct Case {
        const char* name;
        bool fido2;
        qvsim::SecurityKeyPin pin;
        bool isFido2;
        bool hasPin;
    };
    const Case cases[] = {
        {"fido2-pin", true, qvsim::SecurityKeyPin::Set, true, true},
        {"fido2-unset", true, qvsim::SecurityKeyPin::NotSet, true, false},
        {"fido2-nopin", true, qvsim::SecurityKeyPin::Unsupported, true, false},
        {"u2f-only", false, qvsim::SecurityKeyPin::Unsupported, false, false},
    };
    // The keys stay plugged in together, so each open also has to pick the right one by its path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::SecurityKey key = usbKey(c.name);
        key.fido2 = c.fido2;
        key.pinState = c.pin;
        if (c.pin == qvsim::SecurityKeyPin::Set) key.pin = "1234";
        qvsim::addSecurityKey(key);
        Device device;
        ASSERT_EQ(device.open(hidPath(c.name)), FIDO_OK);
        EXPECT_EQ(fido_dev_is_fido2(device.get()), c.isFido2);
        EXPECT_EQ(fido_dev_has_pin(device.get()), c.hasPin);
    }
}

TEST_F(SecurityKeys, AnAssertionWithoutPinIsSignedWithTheCredentialAndCountsOn)
{
    qvsim::addSecurityKey(usbKey("k"));
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp, .signCount = 41});
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);

    // The counter goes up before it is signed: a stored 41 gives 42 for the first assertion and 43
    // for the second.
    for (std::uint32_t expected : {42u, 43u}) {
        AssertionRequest request;
        request.allow(added.id);
        ASSERT_EQ(request.run(device), FIDO_OK);
        ASSERT_EQ(request.count(), 1u);
        // Only the presence bit is set, as no PIN was given.
        EXPECT_EQ(request.flags(), 0x01);
        EXPECT_EQ(request.signCount(), expected);
        EXPECT_EQ(request.id(), added.id);
        const Bytes data = request.authenticatorData();
        // 32 bytes of relying party hash, 1 byte of flags and 4 bytes of counter make 37; an
        // assertion carries no credential data after them.
        ASSERT_EQ(data.size(), 37u);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), qvtest::sha256Of(kRp));
        EXPECT_EQ(qvtest::counterOf(data), expected);
        // The signature covers the authenticator data followed by the client data hash, in that
        // order. Swapping the two would make verification fail.
        EXPECT_TRUE(qvtest::verifiesEs256(added.publicKeyPem,
                                          qvtest::concat(data, request.clientDataHash()),
                                          request.signature()));
    }
    // The key's stored counter must match the last one it handed out, or the next assertion would
    // repeat a value.
    EXPECT_EQ(qvsim::securityKeyCredentials("k").at(0).signCount, 43u);

    // Kept in a variable because last refers to an element inside it.
    const auto requests = qvsim::securityKeyRequests("k");
    const auto& last = requests.back();
    EXPECT_EQ(last.frontEnd, qvsim::SecurityKeyFrontEnd::Usb);
    EXPECT_EQ(last.command, 0x02);
    EXPECT_EQ(last.rpId, kRp);
    EXPECT_EQ(last.allowList, std::vector<Bytes>{added.id});
    EXPECT_EQ(last.clientDataHash, Bytes(32, 0x5A));
    EXPECT_FALSE(last.pinTokenUsed);
    EXPECT_EQ(last.presence, qvsim::SecurityKeyPresenceEnd::Given);
    EXPECT_EQ(last.status, 0x00);
}

TEST_F(SecurityKeys, TheRightPinVerifiesTheUserAndCostsNoTry)
{
    qvsim::addSecurityKey(pinKey("k", "4711"));
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);

    AssertionRequest request;
    request.allow(added.id);
    ASSERT_EQ(request.run(device, "4711"), FIDO_OK);
    // 0x01 for presence plus 0x04 for user verification.
    EXPECT_EQ(request.flags(), 0x05);
    EXPECT_TRUE(qvtest::verifiesEs256(
        added.publicKeyPem, qvtest::concat(request.authenticatorData(), request.clientDataHash()),
        request.signature()));
    EXPECT_EQ(qvsim::securityKeyPinTries("k"), 8u);
    const auto requests = qvsim::securityKeyRequests("k");
    // The log starts with the open, so the PIN exchange begins at index 1. The count is asserted
    // first because the checks below index up to 3.
    ASSERT_EQ(requests.size(), 4u);  // getInfo at the open, key agreement, PIN token, assertion
    EXPECT_EQ(requests[1].command, 0x06);
    EXPECT_EQ(requests[1].subCommand, 2);
    EXPECT_EQ(requests[2].subCommand, 5);
    EXPECT_TRUE(requests[3].pinTokenUsed);
}

TEST_F(SecurityKeys, ThreeWrongPinsInARowBlockTheKeyUntilItIsPluggedInAgain)
{
    qvsim::addSecurityKey(pinKey("k", "4711"));
    // The credential has to exist before the loop, so that the PIN is the sole reason for each
    // refusal.
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    {
        Device device;
        ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
        // The third wrong PIN is counted and sets the block at once, so it already reports the
        // blocked code instead of an invalid PIN. The fourth is refused before the PIN is compared
        // and costs nothing: 8 - 3 leaves the 5 tries checked below.
        for (int expected : {FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_AUTH_BLOCKED,
                             FIDO_ERR_PIN_AUTH_BLOCKED}) {
            AssertionRequest request;
            request.allow(added.id);
            EXPECT_EQ(request.run(device, "0000"), expected);
        }
        // Blocked also for the right PIN, without costing a try.
        AssertionRequest right;
        right.allow(added.id);
        EXPECT_EQ(right.run(device, "4711"), FIDO_ERR_PIN_AUTH_BLOCKED);
        EXPECT_EQ(qvsim::securityKeyPinTries("k"), 5u);
    }
    // Plugging the key in again lifts the block but does not give tries back, so the count read
    // through libfido2 is still 5. Only the right PIN that follows restores it to 8.
    qvsim::unplugSecurityKey("k");
    qvsim::plugSecurityKey("k");
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    // Starts at -1 so that a count that was never written cannot pass for a real one.
    int retries = -1;
    ASSERT_EQ(fido_dev_get_retry_count(device.get(), &retries), FIDO_OK);
    EXPECT_EQ(retries, 5);
    AssertionRequest request;
    request.allow(added.id);
    EXPECT_EQ(request.run(device, "4711"), FIDO_OK);
    EXPECT_EQ(qvsim::securityKeyPinTries("k"), 8u);
}

TEST_F(SecurityKeys, APinWithoutTriesLeftIsBlocked)
{
    // Two ways to reach zero tries. With 0 left, even the right PIN is refused; with 1 left, the
    // wrong PIN takes the count from 1 to 0 and is answered with the permanent block, not with an
    // invalid PIN.
    struct Case {
        const char* what;
        unsigned tries;
        const char* pin;
    };
    for (const Case& c : {Case{"no try left, the right PIN", 0, "4711"},
                          Case{"the last try, a wrong PIN", 1, "0000"}}) {
        SCOPED_TRACE(c.what);
        // Both cases add a key named "k", and a second key of that name would be refused.
        qvsim::reset();
        qvsim::addSecurityKey(pinKey("k", "4711", c.tries));
        const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
        Device device;
        ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
        AssertionRequest request;
        request.allow(added.id);
        EXPECT_EQ(request.run(device, c.pin), FIDO_ERR_PIN_BLOCKED);
        EXPECT_EQ(qvsim::securityKeyPinTries("k"), 0u);
    }
}

// libfido2's touch probe: a makeCredential with a zero-length pinAuth, polled for its answer.
TEST_F(SecurityKeys, TheTouchProbeSeesTheTouchAndCostsNoTry)
{
    // The status is what the key answers once touched. It differs with the PIN state: 0x31 with a
    // PIN set, 0x35 with none set yet, and 0x00 where PINs are unsupported and the request simply
    // completes.
    struct Case {
        qvsim::SecurityKeyPin pin;
        std::uint8_t status;
    };
    for (const Case c :
         {Case{qvsim::SecurityKeyPin::Set, 0x31}, Case{qvsim::SecurityKeyPin::NotSet, 0x35},
          Case{qvsim::SecurityKeyPin::Unsupported, 0x00}}) {
        qvsim::reset();
        SCOPED_TRACE(static_cast<int>(c.pin));
        qvsim::SecurityKey key = usbKey("k");
        key.pinState = c.pin;
        if (c.pin == qvsim::SecurityKeyPin::Set) key.pin = "4711";
        // With Wait the probe stays pending until the touch below, which is what lets the first
        // poll see no touch.
        key.presence = qvsim::SecurityKeyPresence::Wait;
        qvsim::addSecurityKey(key);
        Device device;
        ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
        ASSERT_EQ(fido_dev_get_touch_begin(device.get()), FIDO_OK);
        int touched = -1;
        // A poll with a time-out of 0 returns at once. No touch yet is not an error: the call
        // succeeds and reports 0, and the request keeps waiting on the key.
        ASSERT_EQ(fido_dev_get_touch_status(device.get(), &touched, 0), FIDO_OK);
        EXPECT_EQ(touched, 0);
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 1u);
        EXPECT_TRUE(qvsim::touchSecurityKey("k"));
        // The touch has ended the request, so this poll finds its answer. libfido2 reports a touch
        // for each of the three statuses, although two of them are errors.
        ASSERT_EQ(fido_dev_get_touch_status(device.get(), &touched, 0), FIDO_OK);
        EXPECT_EQ(touched, 1);
        const auto probe = qvsim::securityKeyRequests("k").back();
        EXPECT_EQ(probe.command, 0x01);
        EXPECT_EQ(probe.status, c.status);
        EXPECT_EQ(probe.presence, qvsim::SecurityKeyPresenceEnd::Touched);
        if (c.pin == qvsim::SecurityKeyPin::Set) {
            // The probe carries no real PIN, so the PIN error it gets must not lower the count of
            // 8.
            EXPECT_EQ(qvsim::securityKeyPinTries("k"), 8u);
        }
    }
}

TEST_F(SecurityKeys, ATouchBeforeTheRequestServesTheNextThatAsks)
{
    qvsim::SecurityKey key = usbKey("k");
    key.presence = qvsim::SecurityKeyPresence::Wait;
    qvsim::addSecurityKey(key);
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    // False means that no request was waiting, yet the touch is kept for later. The assertion
    // below runs on this same thread with nobody to touch the key, so it would stay waiting if the
    // touch were dropped. The getInfo sent by the open does not use it up.
    EXPECT_FALSE(qvsim::touchSecurityKey("k"));
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    AssertionRequest request;
    request.allow(added.id);
    ASSERT_EQ(request.run(device), FIDO_OK);
    EXPECT_EQ(qvsim::securityKeyRequests("k").back().presence,
              qvsim::SecurityKeyPresenceEnd::Touched);
}

TEST_F(SecurityKeys, InjectedStatusesReachTheCaller)
{
    qvsim::addSecurityKey(usbKey("k"));
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    // libfido2 hands a key's error status on with the same number, so the byte can be compared
    // with the return value directly. Each injection serves one request for command 0x02.
    for (std::uint8_t status : {0x22, 0x3A}) {
        qvsim::injectSecurityKeyStatus("k", 0x02, status);
        AssertionRequest request;
        request.allow(added.id);
        EXPECT_EQ(request.run(device), status);
        EXPECT_TRUE(qvsim::securityKeyRequests("k").back().injected);
    }
    // With both injections used up, the same handle and credential work again.
    AssertionRequest after;
    after.allow(added.id);
    EXPECT_EQ(after.run(device), FIDO_OK);
}

TEST_F(SecurityKeys, AssertionRefusals)
{
    qvsim::addSecurityKey(usbKey("k"));
    // Neither credential is resident, which is why the empty allow list below finds nothing
    // although one of them belongs to the right relying party.
    qvsim::addSecurityKeyCredential("k", {.rpId = "other.example"});
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    Device device;
    // One handle serves all four cases, so the success at the end also shows that the refusals
    // leave the channel usable.
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    {
        SCOPED_TRACE("an id the key does not hold for this relying party");
        AssertionRequest request;
        request.allow(Bytes(32, 0x01));
        EXPECT_EQ(request.run(device), FIDO_ERR_NO_CREDENTIALS);
    }
    {
        SCOPED_TRACE("no resident credential for an empty allow list");
        AssertionRequest request;
        EXPECT_EQ(request.run(device), FIDO_ERR_NO_CREDENTIALS);
    }
    {
        SCOPED_TRACE("verification asked of a key that has none without a PIN");
        AssertionRequest request;
        request.allow(added.id);
        fido_assert_set_uv(request.get(), FIDO_OPT_TRUE);
        EXPECT_EQ(request.run(device), FIDO_ERR_INVALID_OPTION);
    }
    {
        SCOPED_TRACE("the first listed id the key holds is used");
        AssertionRequest request;
        // The unknown id comes first and has to be skipped, not taken as a reason to refuse the
        // list.
        request.allow(Bytes(16, 0x02)).allow(added.id);
        ASSERT_EQ(request.run(device), FIDO_OK);
        EXPECT_EQ(request.id(), added.id);
    }
}

TEST_F(SecurityKeys, TwoResidentCredentialsAnswerAnEmptyAllowListTogether)
{
    qvsim::addSecurityKey(usbKey("k"));
    // The order of adding matters: the answers come back in that order, with alice at index 0 and
    // bob at index 1.
    const auto first = qvsim::addSecurityKeyCredential(
        "k", {.rpId = kRp, .userId = {1, 1}, .userName = "alice", .resident = true});
    const auto second = qvsim::addSecurityKeyCredential(
        "k", {.rpId = kRp, .userId = {2, 2}, .userName = "bob", .resident = true});
    qvsim::addSecurityKeyCredential("k", {.rpId = kRp});  // not resident: not listed
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    AssertionRequest request;
    ASSERT_EQ(request.run(device), FIDO_OK);
    // One call yields both answers because libfido2 fetches the second with a follow-up request;
    // that is the 0x08 the log ends with.
    ASSERT_EQ(request.count(), 2u);
    EXPECT_EQ(request.id(0), first.id);
    EXPECT_EQ(request.id(1), second.id);
    EXPECT_EQ(request.userId(0), Bytes({1, 1}));
    ASSERT_NE(fido_assert_user_name(request.get(), 1), nullptr);
    EXPECT_STREQ(fido_assert_user_name(request.get(), 1), "bob");
    // Data and signature must be taken at the same index, since each answer is signed by its own
    // credential's key.
    EXPECT_TRUE(qvtest::verifiesEs256(
        second.publicKeyPem, qvtest::concat(request.authenticatorData(1), request.clientDataHash()),
        request.signature(1)));
    EXPECT_EQ(qvsim::securityKeyRequests("k").back().command, 0x08);
}

TEST_F(SecurityKeys, AMadeCredentialSignsTheNextAssertion)
{
    qvsim::addSecurityKey(usbKey("k"));
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);

    // The credential is filled in completely before the call, as libfido2 refuses one that lacks
    // its type, hash, relying party or user. Resident is asked for so that it can be checked in
    // the key's store.
    fido_cred_t* cred = fido_cred_new();
    const Bytes hash(32, 0x11);
    const Bytes user{7, 7, 7};
    ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
    ASSERT_EQ(fido_cred_set_clientdata_hash(cred, hash.data(), hash.size()), FIDO_OK);
    ASSERT_EQ(fido_cred_set_rp(cred, kRp, "Example"), FIDO_OK);
    ASSERT_EQ(fido_cred_set_user(cred, user.data(), user.size(), "carol", nullptr, nullptr),
              FIDO_OK);
    ASSERT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
    ASSERT_EQ(fido_dev_make_cred(device.get(), cred, nullptr), FIDO_OK);
    EXPECT_STREQ(fido_cred_fmt(cred), "packed");
    // Self attestation: the statement is signed with the new credential's own private key, so its
    // public key is enough to verify it.
    EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);
    // The id and the public key are copied out here because the pointers lead into cred, which is
    // freed right after.
    const Bytes id(fido_cred_id_ptr(cred), fido_cred_id_ptr(cred) + fido_cred_id_len(cred));
    es256_pk_t* publicKey = es256_pk_new();
    ASSERT_EQ(es256_pk_from_ptr(publicKey, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)),
              FIDO_OK);
    fido_cred_free(&cred);

    const auto stored = qvsim::securityKeyCredentials("k");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, id);
    EXPECT_TRUE(stored[0].resident);
    EXPECT_EQ(stored[0].userName, "carol");

    AssertionRequest request;
    request.allow(id);
    ASSERT_EQ(request.run(device), FIDO_OK);
    // Verified with the public key taken from the made credential, not with one read from the
    // simulator. This ties the key pair announced at creation to the one that signs.
    EXPECT_EQ(fido_assert_verify(request.get(), 0, COSE_ES256, publicKey), FIDO_OK);
    es256_pk_free(&publicKey);
}

TEST_F(SecurityKeys, MakeCredentialRefusals)
{
    struct Case {
        const char* what;
        // The key is held by value and added afresh for its case. All three are named "k", hence
        // the reset in the loop.
        qvsim::SecurityKey key;
        int type;
        const char* pin;
        int expected;
    };
    const Case cases[] = {
        {"an algorithm other than ES256", usbKey("k"), COSE_RS256, nullptr,
         FIDO_ERR_UNSUPPORTED_ALGORITHM},
        {"a key with a PIN and no PIN given", pinKey("k", "4711"), COSE_ES256, nullptr,
         FIDO_ERR_PIN_REQUIRED},
        {"a key with a PIN and the PIN given", pinKey("k", "4711"), COSE_ES256, "4711", FIDO_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::reset();
        qvsim::addSecurityKey(c.key);
        Device device;
        ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
        fido_cred_t* cred = fido_cred_new();
        const Bytes hash(32, 0x11);
        const Bytes user{7};
        fido_cred_set_type(cred, c.type);
        fido_cred_set_clientdata_hash(cred, hash.data(), hash.size());
        fido_cred_set_rp(cred, kRp, nullptr);
        fido_cred_set_user(cred, user.data(), user.size(), "dave", nullptr, nullptr);
        // The checks after the allocation are non-fatal, so a failing case still reaches the free
        // at the end of the loop.
        EXPECT_EQ(fido_dev_make_cred(device.get(), cred, c.pin), c.expected);
        if (c.expected == FIDO_OK) {
            // 0x40 + 0x04 + 0x01. The verification bit is there because the PIN was given.
            EXPECT_EQ(fido_cred_flags(cred), 0x45);  // presence, verification, attested data
        }
        fido_cred_free(&cred);
    }
}

TEST_F(SecurityKeys, APulledOutKeyFailsItsHandlesAndNewOpens)
{
    qvsim::addSecurityKey(usbKey("k"));
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    qvsim::unplugSecurityKey("k");
    AssertionRequest request;
    request.allow(added.id);
    // The key is gone before the request is sent, so the write fails. A key pulled out while a
    // request already waits gives a receive error instead.
    EXPECT_EQ(request.run(device), FIDO_ERR_TX);
    Device another;
    EXPECT_NE(another.open(hidPath("k")), FIDO_OK);
    // Plugged in again, the old handle stays dead and a new one works.
    qvsim::plugSecurityKey("k");
    // A handle belongs to the plugging-in it was opened under. The same request object then
    // succeeds on a fresh handle, so the failure lies with the handle and not with the request.
    EXPECT_EQ(request.run(device), FIDO_ERR_TX);
    Device fresh;
    ASSERT_EQ(fresh.open(hidPath("k")), FIDO_OK);
    EXPECT_EQ(request.run(fresh), FIDO_OK);
}

TEST_F(SecurityKeys, AResetRemovesEveryKey)
{
    qvsim::addSecurityKey(usbKey("k"));
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    qvsim::reset();
    // The name itself is unknown after a reset, so even reading the log throws. An unplugged key,
    // by contrast, keeps its log and its PIN tries.
    EXPECT_THROW(qvsim::securityKeyRequests("k"), std::invalid_argument);
    AssertionRequest request;
    EXPECT_EQ(request.run(device), FIDO_ERR_TX);
    // Its handle stays counted until libfido2 closes it.
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 1u);
}

TEST_F(SecurityKeys, ControlsRefuseWhatTheMachineDoesNotHave)
{
    qvsim::addSecurityKey(usbKey("k"));
    qvsim::SecurityKey card = usbKey("card");
    card.transport = qvsim::SecurityKeyTransport::Card;
    qvsim::addSecurityKey(card);
    // A name identifies a key in every control, so it must be unique and not empty.
    EXPECT_THROW(qvsim::addSecurityKey(usbKey("k")), std::invalid_argument);
    EXPECT_THROW(qvsim::addSecurityKey(usbKey("")), std::invalid_argument);
    EXPECT_THROW(qvsim::addSecurityKey(pinKey("p", "")), std::invalid_argument);
    // Plugging in is refused for a key that is already plugged in, and for a card, which has no
    // USB plug.
    EXPECT_THROW(qvsim::plugSecurityKey("k"), std::invalid_argument);
    EXPECT_THROW(qvsim::plugSecurityKey("card"), std::invalid_argument);
    EXPECT_THROW(qvsim::touchSecurityKey("nobody"), std::invalid_argument);
    EXPECT_THROW(qvsim::addSecurityKeyCredential("k", {.rpId = kRp, .privateKeyPem = "junk"}),
                 std::invalid_argument);
    // An id given by the caller is used as it is. Giving it again is refused, since an allow list
    // could not tell the two credentials apart.
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp, .id = {1, 2, 3}});
    EXPECT_EQ(added.id, Bytes({1, 2, 3}));
    EXPECT_THROW(qvsim::addSecurityKeyCredential("k", {.rpId = kRp, .id = {1, 2, 3}}),
                 std::invalid_argument);
}

TEST_F(SecurityKeys, AGivenPrivateKeyIsTheCredentialsKey)
{
    // A key made here, independently of the stand-in.
    EVP_PKEY* made = EVP_EC_gen("P-256");
    // The memory BIO's text is not null-terminated and belongs to the BIO, so it is copied by
    // length before the BIO is freed. The lambda holds the bare pointer to the key: both calls
    // must come before EVP_PKEY_free.
    const auto pemOf = [made](bool privatePart) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (privatePart)
            PEM_write_bio_PrivateKey(bio, made, nullptr, nullptr, 0, nullptr, nullptr);
        else
            PEM_write_bio_PUBKEY(bio, made);
        char* text = nullptr;
        const long length = BIO_get_mem_data(bio, &text);
        std::string pem(text, static_cast<std::size_t>(length));
        BIO_free(bio);
        return pem;
    };
    const std::string pem = pemOf(true);
    const std::string publicPem = pemOf(false);
    EVP_PKEY_free(made);

    qvsim::addSecurityKey(usbKey("k"));
    const auto added = qvsim::addSecurityKeyCredential("k", {.rpId = kRp, .privateKeyPem = pem});
    // The simulator is given just the private half and has to derive the public one; equal text
    // means the same key in the same encoding.
    EXPECT_EQ(added.publicKeyPem, publicPem);
    Device device;
    ASSERT_EQ(device.open(hidPath("k")), FIDO_OK);
    AssertionRequest request;
    request.allow(added.id);
    ASSERT_EQ(request.run(device), FIDO_OK);
    // Checked with the public key exported here, so the result does not depend on what the
    // simulator reports.
    EXPECT_TRUE(qvtest::verifiesEs256(
        publicPem, qvtest::concat(request.authenticatorData(), request.clientDataHash()),
        request.signature()));
}

}  // namespace
