// The client data of an assertion byte for byte, the prepared request that makes it, and the
// authenticator data unwrapped from libfido2's CBOR byte string.
#include <gtest/gtest.h>

#include <cbor.h>

#include <string>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/authenticator_data.h"
#include "devices/fido/client_data.h"
#include "devices/fido/webauthn_exception.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::SecureBuffer;
using namespace nc::fido::webauthn;

// Hands over pointer and length, so the bytes are bounded by the string's size and not by a
// terminating NUL.
SecureBuffer buffer(const std::string& text) { return SecureBuffer(text.data(), text.size()); }

std::string text(const SecureBuffer& bytes) { return std::string(bytes.view()); }

struct ClientDataRow {
    std::string challenge;
    std::string relyingPartyId;
    std::string json;
};

TEST(ClientData, ByteForByte)
{
    // Whole texts are compared, so the rows also fix the order of the members and the absence of
    // spaces. The key signs a hash of these exact bytes, and a JSON that merely means the same
    // would not do. In the last row "ab/c=d" is cut at "=" to "ab/c", then "/" becomes "_", and
    // the "d" is gone.
    const ClientDataRow rows[] = {
        // base64url without padding, the id made an https origin, "/" not escaped
        {"ab+/cd==", "127.0.0.1",
         R"({"challenge":"ab-_cd","origin":"https://127.0.0.1","type":"webauthn.get"})"},
        {"AAAA", "https://idp.example",
         R"({"challenge":"AAAA","origin":"https://idp.example","type":"webauthn.get"})"},
        {"AAAA", "http://idp.example",
         R"({"challenge":"AAAA","origin":"http://idp.example","type":"webauthn.get"})"},
        // JSON escapes for a quote, a backslash and a control character; UTF-8 as it is
        {"AAAA", "quo\"te\\\x01.example",
         "{\"challenge\":\"AAAA\",\"origin\":\"https://quo\\\"te\\\\\\u0001.example\","
         "\"type\":\"webauthn.get\"}"},
        {"AAAA", "b\xC3\xBCro.example",
         "{\"challenge\":\"AAAA\",\"origin\":\"https://b\xC3\xBCro.example\","
         "\"type\":\"webauthn.get\"}"},
        // the text ends before its first "=", wherever that stands
        {"ab/c=d", "x", R"({"challenge":"ab_c","origin":"https://x","type":"webauthn.get"})"},
    };
    for (const ClientDataRow& row : rows) {
        // Four rows share the challenge "AAAA", so the relying party id is what tells a failing
        // row apart.
        SCOPED_TRACE(row.relyingPartyId);
        EXPECT_EQ(text(get_client_data_json("webauthn.get", buffer(row.challenge),
                                            row.relyingPartyId)),
                  row.json);
    }
}

TEST(ClientData, TextThatIsNotUtf8GivesNothing)
{
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" is 0x28 and no continuation byte (0x80 to
    // 0xBF). The function reports this with an empty buffer and does not throw.
    EXPECT_TRUE(get_client_data_json("webauthn.get", buffer("AAAA"), "\xC3(").empty());
}

TEST(AssertBeginResponse, MakesItsClientDataOnce)
{
    const AssertBeginResponse request(buffer("ab+/cd=="), "127.0.0.1", 2,
                                      {buffer("AQID"), buffer("BAUG")}, buffer("session-1"), 60000);
    EXPECT_EQ(text(request.clientDataJson),
              R"({"challenge":"ab-_cd","origin":"https://127.0.0.1","type":"webauthn.get"})");
    // Only the JSON carries the base64url form; the challenge member keeps the "+", "/" and
    // padding it was given.
    EXPECT_EQ(text(request.challenge), "ab+/cd==");
    EXPECT_EQ(request.userVerification, 2);
    ASSERT_EQ(request.allowedCredentialIds.size(), 2u);
    EXPECT_EQ(text(request.allowedCredentialIds[1]), "BAUG");
    EXPECT_EQ(text(request.sessionId), "session-1");
    EXPECT_EQ(request.timeoutMs, 60000);
}

TEST(AssertBeginResponse, RefusesAClientDataItCannotMake)
{
    qvtest::expectThrows<WebAuthnException>(
        [] {
            // The same broken id that gives an empty buffer from get_client_data_json ends the
            // constructor here, so no request exists without its client data.
            AssertBeginResponse(buffer("AAAA"), "\xC3(", 1, {}, buffer("s"), 1000);
        },
        "AssertBeginResponse: Failed to generate client data json.", 1024);
}

// Serializes a CBOR item and gives up the caller's reference to it, so a freshly built item can be
// passed straight in and must not be used afterwards.
std::vector<unsigned char> encoded(cbor_item_t* item)
{
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    // The return value is the number of bytes written and is what bounds the copy; size receives
    // the size of the allocated buffer.
    const std::size_t length = cbor_serialize_alloc(item, &bytes, &size);
    std::vector<unsigned char> result(bytes, bytes + length);
    free(bytes);
    cbor_decref(&item);
    return result;
}

TEST(AuthenticatorData, OnlyADefiniteByteStringIsUnwrapped)
{
    // 37 bytes is the shortest authenticator data: 32 of hash, 1 of flags, 4 of counter. Above 23
    // bytes CBOR puts the length in a byte of its own, so the encoded form is 0x58 0x25 and then
    // the 37 bytes, 39 in all.
    const std::vector<unsigned char> raw(37, 0xA5);
    const auto byteString = encoded(cbor_build_bytestring(raw.data(), raw.size()));
    const SecureBuffer unwrapped =
        nc::fido::detail::unwrapAuthenticatorData(byteString.data(), byteString.size());
    EXPECT_EQ(std::vector<unsigned char>(unwrapped.data(), unwrapped.data() + unwrapped.size()),
              raw);

    // Well-formed CBOR of the wrong major type: a text string must not pass for a byte string.
    const auto textString = encoded(cbor_build_string("not bytes"));
    EXPECT_TRUE(
        nc::fido::detail::unwrapAuthenticatorData(textString.data(), textString.size()).empty());
    // 0x58 announces a byte string with a one-byte length, 0x25 says 37 bytes, and only one
    // follows.
    const unsigned char truncated[] = {0x58, 0x25, 0x01};
    EXPECT_TRUE(nc::fido::detail::unwrapAuthenticatorData(truncated, sizeof truncated).empty());
    EXPECT_TRUE(nc::fido::detail::unwrapAuthenticatorData(nullptr, 0).empty());
}

}  // namespace
