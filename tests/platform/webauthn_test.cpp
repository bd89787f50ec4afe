// The simulated WebAuthn service through the "webauthn" library as the module loads it: the API
// version, the get-assertion call as recorded, the dialog's scripted outcomes, the names and
// system texts of its results, and the assertions it hands out and takes back. The dialogs held
// open across threads are in webauthn_concurrency_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/webauthn.h"
#include "platform/text.h"
#include "tests/platform/webauthn_client.h"

namespace {

using qvsim::WebAuthnOutcome;
using qvtest::AssertionRequest;

// Checks what a caller of the API gets back against what the simulator noted about the call. A
// test scripts outcomes in qvsim, sends an AssertionRequest through the function pointers of the
// loaded library, then compares the returned HRESULT and assertion with the records. Scripts,
// records and counts are state that the tests share, so WebAuthnService resets them before and
// after each test. Its TearDown also demands balance: an assertion that was handed out must have
// gone back exactly once, and a test that provokes free faults has to reset before it ends.
qvsim::keys::Assertion knownAssertion()
{
    qvsim::keys::Assertion assertion;
    assertion.credentialId = {0xC1, 0xC2};
    assertion.authenticatorData = std::vector<std::uint8_t>(37, 0xAD);
    assertion.signature = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    assertion.userId = {0x75};
    return assertion;
}

class WebAuthnService : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // library_ was built before SetUp ran. If loading failed, its function pointers are still
        // null, and this fatal check keeps the test body from calling through them.
        ASSERT_NE(library_.handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // Nothing handed out stays out, nothing foreign was given back, no dialog stays open.
        EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
        // A wrong free does not fail at the call itself; it is only noted by the simulator, so it
        // shows up here, at the end of the test that made it.
        EXPECT_TRUE(qvsim::webAuthnFreeFaults().empty());
        EXPECT_EQ(qvsim::heldWebAuthnDialogs(), 0u);
        qvsim::reset();
    }

    // Sends `request`; the assertion handed out, if any, is given back.
    HRESULT send(AssertionRequest request = {})
    {
        // The request is taken by value, so the caller's copy stays as it was. Pointers inside its
        // options are copied as pointers, and what they point to must outlive the call.
        PWEBAUTHN_ASSERTION assertion = nullptr;
        const HRESULT result = request.send(library_, assertion);
        // AssertionRequest::send presets the pointer to 0x1. If a call failed to clear it, that
        // value would be freed here and TearDown would report it as a fault.
        if (assertion != nullptr) library_.freeAssertion(assertion);
        return result;
    }

    qvtest::WebAuthnLibrary library_;
};

TEST_F(WebAuthnService, ReportsTheMachinesApiVersion)
{
    EXPECT_EQ(library_.apiVersion(), WEBAUTHN_API_VERSION_4);
    // Shows that the version is read from the machine at each call and not fixed when the library
    // is loaded; the reset below brings version 4 back.
    qvsim::setWebAuthnApiVersion(0);
    EXPECT_EQ(library_.apiVersion(), 0u);
    qvsim::reset();
    EXPECT_EQ(library_.apiVersion(), WEBAUTHN_API_VERSION_4);
}

TEST_F(WebAuthnService, RecordsTheCallAsTheCallerMadeIt)
{
    AssertionRequest request;
    // A non-ASCII letter makes the conversion from UTF-16 to UTF-8 visible: U+00E9 becomes the two
    // bytes C3 A9. In the expected string the escape \xA9 ends before the p, which is not a hex
    // digit.
    request.rpId = u"id\u00E9p.example";
    request.allowIds = {{0x01, 0x02, 0x03}, {0xFF}};
    request.options.dwUserVerificationRequirement = WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED;
    request.options.dwAuthenticatorAttachment = WEBAUTHN_AUTHENTICATOR_ATTACHMENT_CROSS_PLATFORM;
    request.options.dwFlags = 0x4;
    request.options.pwszU2fAppId = u"https://app.example";
    GUID cancellation{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The options keep only the address of this GUID, so it has to live until send returns.
    request.options.pCancellationId = &cancellation;
    // Nothing scripted and no key plugged in: the dialog finds no authenticator.
    EXPECT_EQ(send(request), NTE_DEVICE_NOT_FOUND);

    // This is a copy of the records, so the reference taken below stays valid while later calls
    // add more of them.
    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    const qvsim::WebAuthnGetAssertionCall& call = calls[0];
    EXPECT_EQ(call.window, reinterpret_cast<const void*>(0x5A10));
    EXPECT_EQ(call.rpId, "id\xC3\xA9p.example");
    EXPECT_EQ(call.clientDataVersion, 1u);
    // The length passed is clientData.size(), so the recorded bytes must match the JSON exactly,
    // without a terminating null.
    EXPECT_EQ(std::string(call.clientData.begin(), call.clientData.end()), request.clientData);
    EXPECT_EQ(call.hashAlgorithm, "SHA-256");
    EXPECT_EQ(call.optionsVersion, 9u);
    EXPECT_EQ(call.timeoutMilliseconds, 60'000u);
    EXPECT_EQ(call.userVerification, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED);
    EXPECT_EQ(call.attachment, WEBAUTHN_AUTHENTICATOR_ATTACHMENT_CROSS_PLATFORM);
    EXPECT_EQ(call.flags, 0x4u);
    EXPECT_EQ(call.extensionCount, 0u);
    EXPECT_EQ(call.plainCredentialCount, 0u);
    EXPECT_EQ(call.u2fAppId, "https://app.example");
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(call.cancellationId);
    EXPECT_EQ(std::memcmp(call.cancellationId->data(), &cancellation, sizeof cancellation), 0);
    // The leading 1 and the closing 0 of each entry are the credential version and the transports
    // that AssertionRequest::send fills in; the test itself sets only the ids.
    const std::vector<qvsim::WebAuthnAllowedCredential> allowed = {{1, {0x01, 0x02, 0x03}, "public-key", 0},
                                                                   {1, {0xFF}, "public-key", 0}};
    EXPECT_EQ(call.allowList, allowed);
    EXPECT_EQ(call.result, NTE_DEVICE_NOT_FOUND);
    EXPECT_EQ(call.assertionKey, "");

    // An empty allow list is a list of none; no list at all is not recorded as one.
    request.allowIds.clear();
    // The result does not matter here, only the record. Records add up over the test, so this call
    // is entry 1 and the one without a list is entry 2.
    send(request);
    request.withAllowList = false;
    send(request);
    const auto later = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(later.size(), 3u);
    // An optional without a value does not equal an empty vector, so this passes only if a list
    // was recorded and it had no entries.
    EXPECT_EQ(later[1].allowList, std::vector<qvsim::WebAuthnAllowedCredential>{});
    EXPECT_FALSE(later[2].allowList);
}

// Options are read only as far as their version goes: version 1 options end before the U2F
// application id, and the service must not read past them (AddressSanitizer watches the block).
TEST_F(WebAuthnService, OptionsOfAnEarlyVersionAreReadOnlyAsFarAsTheyGo)
{
    // The offset of the first later field is the size of the version 1 layout. Allocating just
    // that much puts the application id outside the block; with a whole struct, reading too far
    // would land in valid memory and go unnoticed.
    const std::size_t version1Size = offsetof(WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS, pwszU2fAppId);
    auto* options = static_cast<WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS*>(std::malloc(version1Size));
    // malloc leaves the bytes undefined, and the fields not set below have to read as zero or
    // null.
    std::memset(static_cast<void*>(options), 0, version1Size);
    options->dwVersion = WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_1;
    options->dwTimeoutMilliseconds = 1000;
    BYTE id[] = {0x0A, 0x0B};
    WEBAUTHN_CREDENTIAL plain{WEBAUTHN_CREDENTIAL_CURRENT_VERSION, sizeof id, id, WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY};
    // Version 1 has no pointer to an allow list, so the credential travels in the list embedded in
    // the options. It is counted in plainCredentialCount, while allowList stays without a value.
    options->CredentialList = {1, &plain};
    std::string json = "{}";
    // The 2 is the length of the JSON text "{}".
    WEBAUTHN_CLIENT_DATA data{1, 2, reinterpret_cast<PBYTE>(json.data()), WEBAUTHN_HASH_ALGORITHM_SHA_256};
    PWEBAUTHN_ASSERTION assertion = nullptr;
    qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::successWithoutAssertion()});
    EXPECT_EQ(library_.getAssertion(nullptr, u"idp.example", &data, options, &assertion), S_OK);
    EXPECT_EQ(assertion, nullptr);
    std::free(options);

    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].optionsVersion, 1u);
    EXPECT_EQ(calls[0].plainCredentialCount, 1u);
    EXPECT_FALSE(calls[0].u2fAppId);
    EXPECT_FALSE(calls[0].cancellationId);
    EXPECT_FALSE(calls[0].allowList);
}

TEST_F(WebAuthnService, EachCallPlaysTheNextScriptedOutcome)
{
    // This is Win32 error 1223 as an HRESULT: 1223 is 0x4C7, placed under the prefix 0x8007. The
    // plain 1223 in the second case is positive, so SUCCEEDED would take it for success; the
    // service must pass both on unchanged.
    constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);
    const struct {
        const char* what;
        WebAuthnOutcome outcome;
        HRESULT result;
    } cases[] = {
        {"the user closed the dialog", WebAuthnOutcome::returning(kCancelled), kCancelled},
        {"the same as a positive Win32 code", WebAuthnOutcome::returning(1223), 1223},
        {"the user cancelled", WebAuthnOutcome::returning(NTE_USER_CANCELLED), NTE_USER_CANCELLED},
        {"any failure", WebAuthnOutcome::returning(E_FAIL), E_FAIL},
        {"success without an assertion", WebAuthnOutcome::successWithoutAssertion(), S_OK},
        {"a key the machine lacks", WebAuthnOutcome::assertionFrom("Absent key", "1234"), NTE_DEVICE_NOT_FOUND},
    };
    std::vector<WebAuthnOutcome> script;
    for (const auto& c : cases) script.push_back(c.outcome);
    // The whole script is loaded at once and each call takes one outcome from the front, so the
    // pending count goes from 6 to 0 and the order of cases is the order of calls.
    qvsim::scriptWebAuthnOutcomes(script);
    EXPECT_EQ(qvsim::pendingWebAuthnOutcomes(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssertionRequest request;
        PWEBAUTHN_ASSERTION assertion = nullptr;
        EXPECT_EQ(request.send(library_, assertion), c.result);
        // send presets the pointer to 0x1, so null here proves that the call cleared it, for the
        // success without an assertion as well as for the failures.
        EXPECT_EQ(assertion, nullptr);
    }
    EXPECT_EQ(qvsim::pendingWebAuthnOutcomes(), 0u);
    const auto calls = qvsim::webAuthnGetAssertionCalls();
    // Fatal, because the loop below uses the index of a record to look up its case.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].result, cases[i].result) << cases[i].what;

    // A hash algorithm the service does not offer is refused, and the outcome waits for the next call.
    qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::successWithoutAssertion()});
    AssertionRequest sha512;
    sha512.hashAlgorithm = u"SHA-512";
    EXPECT_EQ(send(sha512), static_cast<HRESULT>(0x80090029u));
    EXPECT_EQ(qvsim::pendingWebAuthnOutcomes(), 0u);
}

TEST_F(WebAuthnService, HandsOutAnAssertionToGiveBackOnceAndReportsForeignPointers)
{
    // Two outcomes with the same content, so that the pointers can differ only because each call
    // hands out a block of its own.
    qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::given(knownAssertion()), WebAuthnOutcome::given(knownAssertion())});
    AssertionRequest request;
    PWEBAUTHN_ASSERTION first = nullptr;
    PWEBAUTHN_ASSERTION second = nullptr;
    ASSERT_EQ(request.send(library_, first), S_OK);
    ASSERT_EQ(request.send(library_, second), S_OK);
    // Fatal, because the field checks below read through this pointer.
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 2u);

    EXPECT_EQ(first->dwVersion, WEBAUTHN_ASSERTION_VERSION_1);
    // The binary fields come as a pointer and a length, so each is copied into a vector over
    // exactly that range before it is compared.
    EXPECT_EQ(std::vector<BYTE>(first->pbAuthenticatorData, first->pbAuthenticatorData + first->cbAuthenticatorData),
              std::vector<BYTE>(37, 0xAD));
    EXPECT_EQ(std::vector<BYTE>(first->pbSignature, first->pbSignature + first->cbSignature),
              knownAssertion().signature);
    EXPECT_EQ(std::vector<BYTE>(first->Credential.pbId, first->Credential.pbId + first->Credential.cbId),
              (std::vector<BYTE>{0xC1, 0xC2}));
    EXPECT_EQ(std::u16string(first->Credential.pwszCredentialType), u"public-key");
    EXPECT_EQ(std::vector<BYTE>(first->pbUserId, first->pbUserId + first->cbUserId), std::vector<BYTE>{0x75});

    library_.freeAssertion(first);
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 1u);
    WEBAUTHN_ASSERTION foreign{};
    // The block is already gone; from here on first serves only as an address and is never read
    // through. The three bad frees are a second free, a pointer to a stack object and null.
    library_.freeAssertion(first);
    library_.freeAssertion(&foreign);
    library_.freeAssertion(nullptr);
    // Faults are listed in the order of the calls, null included. They leave the live count alone:
    // it is still 1, for second.
    EXPECT_EQ(qvsim::webAuthnFreeFaults(), (std::vector<const void*>{first, &foreign, nullptr}));
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 1u);
    library_.freeAssertion(second);
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
    // TearDown expects an empty fault list. The reset comes after the live count was checked, so
    // it cannot hide an assertion that stayed out.
    qvsim::reset();  // the faults were this test's point
}

TEST_F(WebAuthnService, MalformedRequestsAreRefusedAndNotRecorded)
{
    AssertionRequest request;
    // The client data claims 2 bytes but points to none.
    WEBAUTHN_CLIENT_DATA data{1, 2, nullptr, WEBAUTHN_HASH_ALGORITHM_SHA_256};
    PWEBAUTHN_ASSERTION assertion = reinterpret_cast<PWEBAUTHN_ASSERTION>(0x1);
    EXPECT_EQ(library_.getAssertion(nullptr, u"idp.example", &data, &request.options, &assertion), E_INVALIDARG);
    // The pointer started as 0x1, so a refused call too must clear it before it returns.
    EXPECT_EQ(assertion, nullptr);
    EXPECT_EQ(library_.getAssertion(nullptr, nullptr, &data, &request.options, &assertion), E_INVALIDARG);
    EXPECT_EQ(library_.getAssertion(nullptr, u"idp.example", &data, &request.options, nullptr), E_INVALIDARG);

    // The values just outside versions 1 and 9, which other tests send successfully as far as the
    // dialog.
    for (const DWORD version : {0u, 10u}) {
        AssertionRequest odd;
        odd.options.dwVersion = version;
        EXPECT_EQ(send(odd), E_INVALIDARG) << version;
    }
    // A list that claims one entry whose pointer is null.
    PWEBAUTHN_CREDENTIAL_EX missing[] = {nullptr};
    WEBAUTHN_CREDENTIAL_LIST holes{1, missing};
    AssertionRequest withHoles;
    // Without this, send would replace the list set on the next line with one built from allowIds.
    withHoles.withAllowList = false;
    withHoles.options.pAllowCredentialList = &holes;
    EXPECT_EQ(send(withHoles), E_INVALIDARG);
    // A refusal leaves no record, unlike a well-formed request that fails, such as one that finds
    // no authenticator.
    EXPECT_TRUE(qvsim::webAuthnGetAssertionCalls().empty());
}

// Every result the service gives has a WebAuthn name and a system text, as a caller shows both.
TEST_F(WebAuthnService, ResultsHaveNamesAndSystemTexts)
{
    const struct {
        HRESULT result;
        const char16_t* name;
        const char* text;
    } cases[] = {
        {S_OK, u"Success", "The operation completed successfully.\r\n"},
        {static_cast<HRESULT>(0x800704C7u), u"NotAllowedError", "The operation was canceled by the user.\r\n"},
        {1223, u"NotAllowedError", "The operation was canceled by the user.\r\n"},
        {NTE_USER_CANCELLED, u"NotAllowedError", "The action was cancelled by the user.\r\n"},
        {NTE_NOT_FOUND, u"NotAllowedError", "Object was not found.\r\n"},
        {NTE_DEVICE_NOT_FOUND, u"NotAllowedError",
         "The device that is required by this cryptographic provider is not found.\r\n"},
        {HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"NotAllowedError",
         "This operation returned because the timeout period expired.\r\n"},
        {HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), u"AbortError",
         "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
        {static_cast<HRESULT>(0x80090029u), u"NotSupportedError", "The requested operation is not supported.\r\n"},
        {E_INVALIDARG, u"UnknownError", "The parameter is incorrect.\r\n"},
        {static_cast<HRESULT>(0x80090020u), u"UnknownError", "An internal error occurred.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The name is looked up with the raw result, so the positive 1223 needs an entry of its
        // own beside 0x800704C7.
        EXPECT_EQ(std::u16string(library_.errorName(c.result)), c.name);
        char text[256];
        // HRESULT_FROM_WIN32 leaves zero and negative values as they are and converts positive
        // ones, so 1223 becomes 0x800704C7 while E_INVALIDARG stays unchanged. One expression
        // therefore serves all cases. Inserts are ignored because no arguments are passed for
        // them.
        const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                            static_cast<DWORD>(HRESULT_FROM_WIN32(static_cast<DWORD>(c.result))), 0,
                                            text, sizeof text, nullptr);
        // The length excludes the terminating null, and it is 0 if no text was found, which then
        // fails as an empty string.
        EXPECT_EQ(std::string(text, length), c.text);
    }
}

}  // namespace
