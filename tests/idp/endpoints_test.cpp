// The endpoint bodies of the identity-server client over a scripted transport: the request each
// one sends (path, method, body byte for byte, cookie) and how it reads the answer into its
// outputs and its result code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "oath/oath_settings.h"
#include "tests/idp/idp_fixture.h"

namespace {

using nc::Authenticator;
using nc::Capability;
using nc::SecureBuffer;
using qvtest::bodyText;
using qvtest::headerValue;
using qvtest::LogLine;
using qvtest::makeResponse;

// Takes the length from the string, so the terminating zero is not part of the secret and would
// not turn up in a request body.
SecureBuffer secret(const std::string& text)
{
    return SecureBuffer(text.data(), text.size());
}

// The level must be equal, but the text need only occur somewhere in the line, so callers can give
// the fixed part of a message and leave out what surrounds it.
bool contains(const std::vector<LogLine>& lines, const std::string& level, const std::string& text)
{
    for (const LogLine& line : lines)
        if (line.level == level && line.text.find(text) != std::string::npos) return true;
    return false;
}

// Every endpoint test runs against client_, whose requests go to transport_ and are recorded
// there. HEAD requests are the client's probe: they always succeed and are left out of what the
// tests see. A test that wants an empty record puts in a new ScriptedTransport, scripts its answer
// and then calls makeClient again, in that order, because the old client stays tied to the old
// transport.
class EndpointsTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        // The realm path and the version both end up in the request path: this pair gives
        // "/R/api/v2/auth", and "v1" in place of "v2" gives "/R/api/v1/...".
        client_ = makeClient("https://localhost:8443/R", "v2");
    }

    // Every request but the probe gets this answer.
    void answer(int status, const std::string& body, nc::http::Headers headers = {})
    {
        // Captures by copy because the handler runs later, when a request arrives, and the
        // arguments of answer are gone by then.
        answerWith([=](const nc::http::Request&) {
            return makeResponse(status, body, "Reason", headers);
        });
    }
    void answerWith(std::function<nc::http::Response(const nc::http::Request&)> handler)
    {
        // Answers the probe itself, so a handler given by a test sees endpoint requests alone and
        // cannot make the probe fail by accident.
        transport_->setHandler([handler](const nc::http::Request& request) {
            return request.method == "HEAD" ? makeResponse(200, "") : handler(request);
        });
    }

    // The requests after the probe.
    std::vector<nc::http::Request> sent() const
    {
        std::vector<nc::http::Request> requests;
        for (nc::http::Request& request : transport_->requests())
            if (request.method != "HEAD") requests.push_back(std::move(request));
        return requests;
    }
    nc::http::Request onlyRequest() const
    {
        // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. With no
        // request a placeholder with the method "NONE" is returned, so the checks of the caller
        // fail instead of reading past the end; with several, the first is returned after the
        // failure is recorded.
        const auto requests = sent();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? nc::http::Request("NONE", nc::Url("h"), 0) : requests[0];
    }

    std::shared_ptr<nc::idp_detail::AuthenticatorImpl> client_;
};

// ---- Second-factor list -------------------------------------------------------------------------

struct Expected {
    std::string id, name, type, token_type;
    // Defaults to 0 so that rows without a counter can leave it out and still compare it.
    std::int64_t counter = 0;
};

// Keeps the order of the list, so comparing summaries checks the sorting as well as the fields.
std::vector<Expected> summary(const std::vector<Capability>& capabilities)
{
    std::vector<Expected> out;
    for (const Capability& c : capabilities)
        out.push_back({c.id, c.name, c.type, c.token_type, c.counter});
    return out;
}

// Lets EXPECT_EQ compare whole vectors of Expected. A field added to the struct has to be added
// here, or a difference in it would go unnoticed.
bool operator==(const Expected& a, const Expected& b)
{
    return a.id == b.id && a.name == b.name && a.type == b.type && a.token_type == b.token_type &&
           a.counter == b.counter;
}

// Makes GoogleTest print the fields of both lists when they differ, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e)
{
    return os << "(" << e.id << ", " << e.name << ", " << e.type << ", " << e.token_type << ", "
              << e.counter << ")";
}

TEST_F(EndpointsTest, FactorsBecomeOneCapabilityPerMethodSortedByName)
{
    // One factor can become several capabilities or none. A phone with "call" and "sms" gives two
    // with the same id. A biometric method gives one per known kind, with the kind as token type:
    // face and fingerprint are taken, iris is dropped, and no kinds means no capability. Both link
    // methods become push_accept_link and keep their own name as token type.
    const struct {
        const char* what;
        const char* factors;
        // Listed in the order the client must return. The first FIDO2 key loses its own id and
        // name and becomes the generic "fido2" entry, while later keys keep theirs. YubiKeys and
        // PINs without an id share one generic entry per type; an SMS factor without an id is
        // dropped. Sorting compares bytes, so "" comes before "B" and "B" before "a"; the two
        // factors named "a", ids 2 and 4, stay in the order of the answer.
        std::vector<Expected> expected;
    } cases[] = {
        {"phone with two methods", R"([{"id":7,"value":"+15551234567","capabilities":["call","sms"]}])",
         {{"7", "+15551234567", "call", ""}, {"7", "+15551234567", "sms", ""}}},
        {"biometric kinds", R"([{"id":"b","value":"phone","tokentype":"x",
            "capabilities":["push_accept_biometric"],"biometricTypes":["face","iris","fingerprint"]}])",
         {{"b", "phone", "push_accept_biometric", "face"},
          {"b", "phone", "push_accept_biometric", "fingerprint"}}},
        {"biometric without kinds", R"([{"id":"b","value":"v","capabilities":["push_accept_biometric"]}])",
         {}},
        {"links", R"([{"id":"l","value":"mail","capabilities":["email_link","sms_link"]}])",
         {{"l", "mail", "push_accept_link", "email_link"}, {"l", "mail", "push_accept_link", "sms_link"}}},
        {"oath defaults to totp", R"([{"id":"3","value":"app","type":"oath"}])",
         {{"3", "app", "oath", "totp"}}},
        {"hotp with a text counter", R"([{"id":"3","value":"app","type":"oath","tokentype":"hotp","counter":"12"}])",
         {{"3", "app", "oath", "hotp", 12}}},
        {"counter as a number", R"([{"id":"3","value":"app","type":"oath","tokentype":"hotp","counter":12}])",
         {{"3", "app", "oath", "hotp", 12}}},
        {"two FIDO2 keys", R"([{"id":"a","value":"key A","type":"fido2"},{"id":"b","value":"key B","type":"fido2"}])",
         {{"fido2", "", "fido2", ""}, {"b", "key B", "fido2", ""}}},
        {"YubiKeys without id", R"([{"value":"y1","type":"yubikey"},{"value":"y2","type":"yubikey"},
            {"id":"y","value":"y3","type":"yubikey"}])",
         {{"yubikey", "", "yubikey", ""}, {"y", "y3", "yubikey", ""}}},
        {"PIN without id", R"([{"value":"p","type":"pin"},{"value":"q","type":"pin"},{"value":"s","type":"sms"}])",
         {{"pin", "", "pin", ""}}},
        {"capabilities without id", R"([{"value":"x","capabilities":["sms"]}])", {}},
        {"sorted byte-wise and stable", R"([{"id":"1","value":"b","type":"sms"},{"id":"2","value":"a","type":"email"},
            {"id":"3","value":"B","type":"call"},{"id":"4","value":"a","type":"call"},{"value":"","type":"pin"}])",
         {{"pin", "", "pin", ""}, {"3", "B", "call", ""}, {"2", "a", "email", ""},
          {"4", "a", "call", ""}, {"1", "b", "sms", ""}}},
        {"numeric id", R"([{"id":42,"value":true,"type":"kbq"}])", {{"42", "true", "kbq", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(200, std::string(R"({"status":"found","message":"","factors":)") + c.factors + "}");
        // The old entry must be gone afterwards: the call replaces the list instead of adding to
        // it. In the same way cloud starts as true, so false shows that an answer without the flag
        // resets it.
        std::vector<Capability> capabilities{Capability("old", "", "sms", "", 0)};
        bool cloud = true;
        EXPECT_EQ(client_->RetrieveCapabilities(user_, &capabilities, &cloud), 0);
        EXPECT_EQ(summary(capabilities), c.expected);
        EXPECT_FALSE(cloud);
    }
}

TEST_F(EndpointsTest, TheFactorListIsAGetForTheEncodedUserAndReadsTheCloudFlag)
{
    const struct {
        const char* name;
        const char* path;
    } users[] = {
        {"alice", "/R/api/v2/users/alice/factors"},
        {"a b", "/R/api/v2/users/a%20b/factors"},
        {"dom\\u", "/R/api/v2/users/dom%5Cu/factors"},
        {"a.b@c", "/R/api/v2/users/a.b@c/factors"},
    };
    for (const auto& u : users) {
        SCOPED_TRACE(u.name);
        // A new transport per name, since onlyRequest expects a single recorded request and the
        // old transport would still hold those of earlier rounds.
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        answer(200, R"({"status":"found","cloud_component_error":true})");
        client_ = makeClient("https://localhost:8443/R", "v2");
        user_.name = u.name;
        std::vector<Capability> capabilities;
        bool cloud = false;
        EXPECT_EQ(client_->RetrieveCapabilities(user_, &capabilities, &cloud), 0);
        EXPECT_TRUE(cloud);
        // The answer has no "factors" member at all, which counts as an empty list and not as a
        // malformed answer.
        EXPECT_TRUE(capabilities.empty());
        const auto request = onlyRequest();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.url.path, u.path);
        EXPECT_TRUE(request.body.empty());
    }
}

TEST_F(EndpointsTest, AMalformedFactorListFailsWith1137AndAnEmptyUserWith1046)
{
    // Each body differs from a readable one in a single point: a null id, a counter that is no
    // number, a counter beyond 32 bits (99999999999 against 2147483647), no value, neither type
    // nor capabilities, a factor that is no object, a method that is no text, and a flag that is
    // no boolean. One bad factor fails the whole list.
    const char* answers[] = {
        R"({"status":"found","factors":[{"id":null,"value":"v","type":"sms"}]})",
        R"({"status":"found","factors":[{"id":"1","value":"v","type":"oath","counter":"abc"}]})",
        R"({"status":"found","factors":[{"id":"1","value":"v","type":"oath","counter":"99999999999"}]})",
        R"({"status":"found","factors":[{"id":"1","type":"sms"}]})",
        R"({"status":"found","factors":[{"id":"1","value":"v"}]})",
        R"({"status":"found","factors":["sms"]})",
        R"({"status":"found","factors":[{"id":"1","value":"v","capabilities":[["sms"]]}]})",
        R"({"status":"found","cloud_component_error":"yes"})",
    };
    for (const char* body : answers) {
        SCOPED_TRACE(body);
        answer(200, body);
        std::vector<Capability> capabilities;
        // Starts as true, and the failed call must leave it so. An answer that reads well and
        // lacks the flag would have set it to false.
        bool cloud = true;
        EXPECT_EQ(client_->RetrieveCapabilities(user_, &capabilities, &cloud), 1137);
        EXPECT_TRUE(cloud);
    }

    // The transport still holds the requests of the loop above, so the refusals are checked
    // against this count and not against zero.
    const auto before = sent().size();
    nc::User nobody;
    // Holds one element, so a refusal that cleared the list before checking the user would be
    // noticed.
    std::vector<Capability> capabilities{Capability()};
    bool cloud = true;
    EXPECT_EQ(client_->RetrieveCapabilities(nobody, &capabilities, &cloud), 1046);
    EXPECT_EQ(client_->RetrieveCapabilities(user_, nullptr, &cloud), 1046);
    EXPECT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(sent().size(), before);
}

TEST_F(EndpointsTest, CheckApiTellsADisabledRealmFromAnUnknownTestUser)
{
    // The first two rows have the same HTTP status and the same status text; the message alone
    // tells them apart. An unknown user proves that the realm answers, so the check succeeds with
    // 0, while an unknown resource means that the realm has no such API and gives 1329. The 401 is
    // mapped without any body.
    const struct {
        int status;
        const char* body;
        int code;
    } cases[] = {
        {404, R"({"status":"not_found","message":"The requested resource cannot be found"})", 1329},
        {404, R"({"status":"not_found","message":"User not found"})", 0},
        {200, R"({"status":"found"})", 0},
        {401, "", 1338},
        {503, R"({"status":"unavailable"})", 1387},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(c.status, c.body);
        EXPECT_EQ(client_->CheckAPI(), c.code);
    }
    // CheckAPI takes no user and asks for this fixed name. It need not exist, as "User not found"
    // is a good answer here.
    for (const auto& request : sent())
        EXPECT_EQ(request.url.path, "/R/api/v2/users/Quorvane_API_Test/factors");
}

// ---- Passcode delivery and approvals ------------------------------------------------------------

TEST_F(EndpointsTest, BodiesHoldTheirMembersInNameOrder)
{
    answer(200, R"({"status":"success","reference_id":"r"})");
    std::string reference, cookie;
    SecureBuffer symbol;
    // Texts the caller does not have are sent as empty members, not left out: the two names in
    // push_accept_details are "", and so is enduser_ip for InvokeLinkAccept, which takes no
    // address. The lambdas reach client_ through the test object when they run, so they use the
    // client made for their round.
    const struct {
        const char* what;
        std::function<int()> call;
        const char* body;
    } cases[] = {
        {"Invoke", [&] { return client_->Invoke(user_, "sms", "f1"); },
         R"({"factor_id":"f1","type":"sms","user_id":"alice"})"},
        {"InvokePushAccept",
         [&] { return client_->InvokePushAccept(user_, "f1", "10.0.0.9", &reference, &cookie); },
         R"({"factor_id":"f1","push_accept_details":{"application_description":"",)"
         R"("company_name":"","enduser_ip":"10.0.0.9"},"type":"push_accept","user_id":"alice"})"},
        {"InvokeSymbolAccept",
         [&] {
             return client_->InvokeSymbolAccept(user_, "f1", "10.0.0.9", &reference, &symbol,
                                                &cookie);
         },
         R"({"factor_id":"f1","push_accept_details":{"application_description":"",)"
         R"("company_name":"","enduser_ip":"10.0.0.9"},"type":"push_accept_symbol",)"
         R"("user_id":"alice"})"},
        {"InvokeBiometricAccept",
         [&] {
             return client_->InvokeBiometricAccept(user_, "f1", "10.0.0.9", "face", &reference,
                                                   &cookie);
         },
         R"({"biometricType":"face","factor_id":"f1","push_accept_details":)"
         R"({"application_description":"","company_name":"","enduser_ip":"10.0.0.9"},)"
         R"("type":"push_accept_biometric","user_id":"alice"})"},
        {"InvokeLinkAccept",
         [&] { return client_->InvokeLinkAccept(user_, "sms_link", "f1", &reference, &cookie); },
         R"({"factor_id":"f1","push_accept_details":{"application_description":"",)"
         R"("company_name":"","enduser_ip":""},"type":"sms_link","user_id":"alice"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        answer(200, R"({"status":"success","reference_id":"r"})");
        client_ = makeClient("https://localhost:8443/R", "v2");
        EXPECT_EQ(c.call(), 0);
        const auto request = onlyRequest();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url.path, "/R/api/v2/auth");
        // Parsing and dumping again sorts the members by name and drops the whitespace. This check
        // therefore covers names and values, and a failure in it is easy to read, but it says
        // nothing about the order in which they were sent.
        EXPECT_EQ(nlohmann::json::parse(bodyText(request)).dump(), c.body);
        // Compares the bytes as sent: members in name order, indented by four spaces. This is the
        // check that catches a change of layout.
        EXPECT_EQ(bodyText(request), nlohmann::json::parse(c.body).dump(4));
    }
}

TEST_F(EndpointsTest, MissingInputsAreRefusedBeforeAnythingIsSent)
{
    nc::User nobody;
    std::string reference = "keep", cookie;
    int result = 7;
    bool flag = true;
    nc::OATHSettings settings;
    const SecureBuffer none;
    const SecureBuffer code = secret("123456");
    // A complete HOTP record. The SyncHOTPCounter rows copy it and damage one field each, so the
    // refusal can be put down to that field.
    nc::OATHSettings hotp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 6, "f", "hotp");
    // Each row leaves out or damages one required input. The "poll without result" row passes no
    // place for the outcome, which counts as a missing input like an empty user or passcode.
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"Invoke without user", [&] { return client_->Invoke(nobody, "sms", "f"); }},
        {"Invoke without method", [&] { return client_->Invoke(user_, "", "f"); }},
        {"push without user",
         [&] { return client_->InvokePushAccept(nobody, "f", "", &reference, &cookie); }},
        {"biometric without kind",
         [&] { return client_->InvokeBiometricAccept(user_, "f", "", "", &reference, &cookie); }},
        {"poll without result", [&] { return client_->CheckPushAccept("r", user_, "", nullptr); }},
        {"ValidateOTP without passcode",
         [&] { return client_->ValidateOTP(user_, "", none, &flag); }},
        {"ValidateOTP without user", [&] { return client_->ValidateOTP(nobody, "", code, &flag); }},
        {"RetrieveOATH without password",
         [&] { return client_->RetrieveOATH(user_, none, code, "f", &settings, &flag); }},
        {"RetrieveOATH without factor",
         [&] { return client_->RetrieveOATH(user_, code, code, "", &settings, &flag); }},
        {"ValidateOATH without factor",
         [&] { return client_->ValidateOATH(user_, "", code, &flag); }},
        {"ValidateYubicoOTP without passcode",
         [&] { return client_->ValidateYubicoOTP(user_, none, &flag); }},
        {"ValidateKBQuestion without user",
         [&] { return client_->ValidateKBQuestion(nobody, code, code, &flag); }},
        {"ValidatePIN without user", [&] { return client_->ValidatePIN(nobody, code, &flag); }},
        {"QueryAdaptive without record",
         [&] { return client_->QueryAdaptive(user_, "", nullptr); }},
        {"FidoAssertBegin without user",
         [&] {
             Authenticator::FidoAssertOptions options;
             return client_->FidoAssertBegin("", &options);
         }},
        {"FidoAssertFinish without user",
         [&] { return client_->FidoAssertFinish("", "a", "b", "c", "d", "s", &flag); }},
        {"SyncHOTPCounter of a totp seed",
         [&] {
             nc::OATHSettings totp = hotp;
             // The counter exists for HOTP alone, so a TOTP record is refused even though its seed
             // and factor are complete.
             totp.token_type = "totp";
             return client_->SyncHOTPCounter(user_, totp);
         }},
        {"SyncHOTPCounter without seed",
         [&] {
             nc::OATHSettings empty = hotp;
             empty.seed.clear();
             return client_->SyncHOTPCounter(user_, empty);
         }},
        {"SyncHOTPCounter with more digits than a code has",
         [&] {
             nc::OATHSettings longer = hotp;
             // 2^32 + 6 is 4294967302, and cut down to 32 bits it would be 6, a valid length. The
             // row fails if the length is narrowed before it is checked.
             longer.length = (std::int64_t{1} << 32) + 6;
             return client_->SyncHOTPCounter(user_, longer);
         }},
        {"SyncHOTPCounter without capability",
         [&] {
             nc::OATHSettings empty = hotp;
             empty.capability_id.clear();
             return client_->SyncHOTPCounter(user_, empty);
         }},
        {"Notify invalid",
         [&] { return client_->NotifyAuthenticationStatus(user_, Authenticator::kAuthInvalid, "X"); }},
        {"Notify 4",
         [&] {
             // 4 and -1 are no values of the enumeration. One lies above the accepted range and
             // one below, so a check of the upper end alone would not do.
             return client_->NotifyAuthenticationStatus(
                 user_, static_cast<Authenticator::AuthenticationStatus>(4), "X");
         }},
        {"Notify -1",
         [&] {
             return client_->NotifyAuthenticationStatus(
                 user_, static_cast<Authenticator::AuthenticationStatus>(-1), "X");
         }},
        {"Notify without method",
         [&] { return client_->NotifyAuthenticationStatus(user_, Authenticator::kAuthSuccess, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 1046);
    }
    // The new transport of this test has seen no endpoint request, so the refusals came before the
    // network and not from an answer.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(reference, "keep");
    EXPECT_EQ(result, 7);
    // A refused validation does not write its flag: it is still true from before. A caller must
    // look at the code first and read the flag only when the call was accepted.
    EXPECT_TRUE(flag);
}

TEST_F(EndpointsTest, APushAnswerGivesTheReferenceTheSymbolAndTheNodeCookie)
{
    // The first INGRESSCOOKIE counts and the attributes behind its value are cut off, so "V;
    // Path=/; HttpOnly" gives V. Other cookies before it are skipped, and the later W is ignored.
    answer(200, R"({"status":"success","message":"","reference_id":"ref-1","symbol":"42"})",
           {{"Set-Cookie", "other=1; Path=/"},
            {"Set-Cookie", "INGRESSCOOKIE=V; Path=/; HttpOnly"},
            {"Set-Cookie", "INGRESSCOOKIE=W"}});
    std::string reference, cookie;
    SecureBuffer symbol = secret("old");
    EXPECT_EQ(client_->InvokeSymbolAccept(user_, "f", "10.0.0.1", &reference, &symbol, &cookie), 0);
    EXPECT_EQ(reference, "ref-1");
    EXPECT_EQ(cookie, "V");
    EXPECT_EQ(symbol.view(), "42");

    // Without a cookie, and without a symbol.
    answer(200, R"({"status":"success","reference_id":7})",
           {{"Set-Cookie", "INGRESSCOOKIE=a=b"}});
    // Emptied first, because the value "a=b" has a second equals sign and is not taken as a
    // cookie. The V of the answer before would otherwise still stand here.
    cookie.clear();
    const auto lines = qvtest::logged([&] {
        EXPECT_EQ(client_->InvokeSymbolAccept(user_, "f", "", &reference, &symbol, &cookie), 0);
    });
    // The reference may come as a number and is then kept as its text, 7 becoming "7". The poll
    // puts this text into its path.
    EXPECT_EQ(reference, "7");
    EXPECT_EQ(cookie, "");
    // Without a symbol in the answer the "42" from before is cleared, so the user is not shown a
    // symbol that belongs to an earlier request. The cookie follows the other rule and is left
    // alone.
    EXPECT_EQ(symbol.view(), "");
    EXPECT_TRUE(contains(lines, "DEBUG", "IdP response has no INGRESSCOOKIE"));

    // A cookie the caller holds stays when the answer has none.
    cookie = "kept";
    EXPECT_EQ(client_->InvokePushAccept(user_, "f", "", &reference, &cookie), 0);
    EXPECT_EQ(cookie, "kept");

    // The reference is required, since nothing could be polled without it. The symbol may be
    // missing, but one that is there and is an array makes the answer malformed.
    for (const char* malformed : {R"({"status":"success"})", R"({"status":"success","reference_id":null})",
                                  R"({"status":"success","reference_id":"r","symbol":[1]})"}) {
        SCOPED_TRACE(malformed);
        answer(200, malformed);
        EXPECT_EQ(client_->InvokeSymbolAccept(user_, "f", "", &reference, &symbol, &cookie), 1137);
    }
}

TEST_F(EndpointsTest, APollReadsTheMessageAndSendsTheNodeCookie)
{
    // The message decides the result and is compared by letter case: "PENDING" is 4, while
    // "pending" is a readable answer with an unknown outcome, code 0 and result -1. A 404 with
    // "WRONG" is an outcome too, 5 with code 0; a 404 with any other message is the error 1375.
    const struct {
        int status;
        const char* body;
        int code;
        int result;
    } cases[] = {
        {200, R"({"status":"success","message":"ACCEPTED"})", 0, 0},
        {200, R"({"status":"success","message":"DENIED"})", 0, 1},
        {200, R"({"status":"success","message":"EXPIRED"})", 0, 2},
        {200, R"({"status":"success","message":"FAILED"})", 0, 3},
        {200, R"({"status":"success","message":"PENDING"})", 0, 4},
        {404, R"({"status":"not_found","message":"WRONG"})", 0, 5},
        {200, R"({"status":"success","message":"pending"})", 0, -1},
        {200, R"({"status":"success"})", 1137, -1},
        {404, R"({"status":"not_found","message":"reference not found"})", 1375, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        // Tells the throttle reset, a PUT, from the poll itself, so that an approval can be
        // followed by a reset that succeeds.
        answerWith([&](const nc::http::Request& request) {
            return request.method == "PUT" ? makeResponse(200, R"({"status":"found"})")
                                           : makeResponse(c.status, c.body);
        });
        client_ = makeClient("https://localhost:8443/R", "v2");
        // No outcome has the value 99, so finding -1 after a failure shows that the call writes
        // the result there as well. A caller never reads an old value as an approval, which is 0.
        int result = 99;
        EXPECT_EQ(client_->CheckPushAccept("abc", user_, "V", &result), c.code);
        EXPECT_EQ(result, c.result);
        const auto requests = sent();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].url.path, "/R/api/v2/auth/abc");
        EXPECT_EQ(headerValue(requests[0].headers, "Cookie"), "INGRESSCOOKIE=V");
        // Only an approval resets the throttle counter, without the node cookie.
        ASSERT_EQ(requests.size(), c.result == 0 ? 2u : 1u);
        // Guards the index: the second request exists after an approval alone.
        if (c.result == 0) {
            EXPECT_EQ(requests[1].method, "PUT");
            EXPECT_EQ(requests[1].url.path, "/R/api/v2/users/alice/throttle");
            // The user is named in the path and again in the body, which is laid out with four
            // spaces like the POST bodies.
            EXPECT_EQ(bodyText(requests[1]), "{\n    \"user_id\": \"alice\"\n}");
            EXPECT_EQ(headerValue(requests[1].headers, "Cookie"), "");
        }
    }
}

TEST_F(EndpointsTest, ALinkPollHasItsOwnPathAndAnEmptyCookieSendsNone)
{
    answer(200, R"({"status":"success","message":"PENDING"})");
    // Starts at 0, the value of an approval, so the 4 below must have been read from the answer.
    int result = 0;
    EXPECT_EQ(client_->CheckLinkAccept("abc", user_, "", &result), 0);
    EXPECT_EQ(result, 4);
    const auto request = onlyRequest();
    EXPECT_EQ(request.url.path, "/R/api/v2/auth/link/abc");
    EXPECT_EQ(headerValue(request.headers, "Cookie"), "");
}

TEST_F(EndpointsTest, AFailedThrottleResetLeavesTheApprovalStanding)
{
    // Three ways for the reset to go wrong: an answer whose status is not the expected one, an
    // HTTP error, and a refusal by the API. All three end as a warning in the log, because the
    // user has already approved and the login must not fail over the counter.
    const struct {
        int status;
        const char* body;
        const char* warning;
    } cases[] = {
        {200, R"({"status":"valid","message":"m"})",
         "Throttle reset counter failed with status: valid   message: m"},
        {500, "", "Throttle reset counter failed, error: HTTP_REQUEST: Error on request"},
        {404, R"({"status":"not_found","message":"x"})",
         "Throttle reset counter failed, error: API_REQUEST: PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answerWith([&](const nc::http::Request& request) {
            return request.method == "PUT"
                       ? makeResponse(c.status, c.body)
                       : makeResponse(200, R"({"status":"success","message":"ACCEPTED"})");
        });
        // Set to a value no poll returns, so the 0 below is the approval that was read before the
        // reset failed.
        int result = 99;
        const auto lines = qvtest::logged(
            [&] { EXPECT_EQ(client_->CheckPushAccept("r", user_, "", &result), 0); });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(contains(lines, "WARN", c.warning));
    }
}

// ---- Passcodes, answers and seeds ---------------------------------------------------------------

TEST_F(EndpointsTest, ValidationsSendTheirBodiesAndReadTheirValidFlag)
{
    const SecureBuffer code = secret("123456");
    // A domain that was not given is sent as "". The YubiKey and PIN bodies have no factor_id,
    // while the id of the question goes out under that name for a knowledge-based answer. The
    // answer there is empty on purpose: it is sent and not refused, unlike an empty passcode for
    // ValidateOTP.
    const struct {
        const char* what;
        std::function<int(bool*)> call;
        const char* path;
        const char* body;
    } calls[] = {
        {"ValidateOTP", [&](bool* valid) { return client_->ValidateOTP(user_, "", code, valid); },
         "/otp/validate", R"({"domain":"","otp":"123456","user_id":"alice"})"},
        {"ValidateOATH", [&](bool* valid) { return client_->ValidateOATH(user_, "f", code, valid); },
         "/auth", R"({"factor_id":"f","token":"123456","type":"oath","user_id":"alice"})"},
        {"ValidateYubicoOTP",
         [&](bool* valid) { return client_->ValidateYubicoOTP(user_, code, valid); }, "/auth",
         R"({"token":"123456","type":"yubikey","user_id":"alice"})"},
        {"ValidateKBQuestion",
         [&](bool* valid) {
             return client_->ValidateKBQuestion(user_, secret("q7"), SecureBuffer(), valid);
         },
         "/auth", R"({"factor_id":"q7","token":"","type":"kba","user_id":"alice"})"},
        {"ValidatePIN", [&](bool* valid) { return client_->ValidatePIN(user_, code, valid); },
         "/auth", R"({"token":"123456","type":"pin","user_id":"alice"})"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        answer(200, R"({"status":"valid"})");
        client_ = makeClient("https://localhost:8443/R", "v2");
        // Starts as false, so true has to come from the "valid" in the answer.
        bool valid = false;
        EXPECT_EQ(c.call(&valid), 0);
        EXPECT_TRUE(valid);
        const auto request = onlyRequest();
        EXPECT_EQ(request.url.path, std::string("/R/api/v2") + c.path);
        EXPECT_EQ(nlohmann::json::parse(bodyText(request)).dump(), c.body);
    }
}

TEST_F(EndpointsTest, ARefusedValueIsAnAnswerOnlyWhereTheEndpointFoldsIt)
{
    const SecureBuffer code = secret("123456");
    using Call = std::function<int(bool*)>;
    // The five calls are named once and the rows below hold references to them, so they have to
    // live as long as the table does.
    const Call otp = [&](bool* v) { return client_->ValidateOTP(user_, "", code, v); };
    const Call oath = [&](bool* v) { return client_->ValidateOATH(user_, "f", code, v); };
    const Call yubikey = [&](bool* v) { return client_->ValidateYubicoOTP(user_, code, v); };
    const Call kba = [&](bool* v) { return client_->ValidateKBQuestion(user_, code, code, v); };
    const Call pin = [&](bool* v) { return client_->ValidatePIN(user_, code, v); };
    // A refusal is recognised by its exact message, and the texts differ: ValidateOTP knows "OTP
    // is invalid." with the full stop, the YubiKey call the same words without it. ValidateOATH
    // reports that refusal as the error 1378, where the other four return 0 and a false flag. A
    // refusal with another message is the error 1376 in each row that has one.
    const struct {
        const char* what;
        const Call& call;
        int status;
        const char* body;
        int code;
        // The status that accepts a value depends on the endpoint. "found" accepts a
        // knowledge-based answer but neither an OTP nor an OATH code, and "password_expired" still
        // accepts a YubiKey code. Code 0 alone therefore never means that the value was right.
        bool valid;
    } cases[] = {
        {"otp refused", otp, 400, R"({"status":"invalid","message":"OTP is invalid."})", 0, false},
        {"otp found", otp, 200, R"({"status":"found"})", 0, false},
        {"otp HardStop", otp, 200, R"({"status":"HardStop"})", 0, false},
        {"otp other refusal", otp, 400, R"({"status":"invalid","message":"x"})", 1376, false},
        {"oath refused", oath, 400, R"({"status":"invalid","message":"OTP is invalid"})", 1378, false},
        {"oath other refusal", oath, 400, R"({"status":"invalid","message":"no"})", 1376, false},
        {"oath without status", oath, 200, R"({"message":"x"})", 1137, false},
        {"oath found", oath, 200, R"({"status":"found"})", 0, false},
        {"yubikey refused", yubikey, 400, R"({"status":"invalid","message":"OTP is invalid"})", 0, false},
        {"yubikey success", yubikey, 200, R"({"status":"success"})", 0, true},
        {"kba refused", kba, 400, R"({"status":"invalid","message":"Knowledge base answer is incorrect"})", 0, false},
        {"kba found", kba, 200, R"({"status":"found"})", 0, true},
        {"pin refused", pin, 400, R"({"status":"invalid","message":"PIN is invalid"})", 0, false},
        {"pin other refusal", pin, 400, R"({"status":"invalid","message":"Locked"})", 1376, false},
        {"pin verified", pin, 200, R"({"status":"verified"})", 0, true},
        // Answers that pass the status mapping without accepting the value.
        {"yubikey HardStop", yubikey, 200, R"({"status":"HardStop"})", 0, false},
        {"kba Continue", kba, 200, R"({"status":"Continue"})", 0, false},
        {"pin wrong", pin, 404, R"({"status":"not_found","message":"wrong"})", 0, false},
        {"pin locked out", pin, 200, R"({"status":"lock_out"})", 0, false},
        {"kba must change", kba, 200, R"({"status":"must_change_password"})", 0, false},
        {"yubikey password expired", yubikey, 200, R"({"status":"password_expired"})", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.status, c.body);
        // Starts as the opposite of what is expected, so the call has to write the flag in each
        // row. That includes the errors: after 1376 or 1378 it is false, not left as it was.
        bool valid = !c.valid;
        EXPECT_EQ(c.call(&valid), c.code);
        EXPECT_EQ(valid, c.valid);
    }
}

TEST_F(EndpointsTest, ASeedAnswerFillsTheSettingsAndAnAccountStateMayAcceptWithoutOne)
{
    const SecureBuffer password = secret("pw");
    const SecureBuffer code = secret("123456");
    // Each field differs from what the answers bring, so a field that was not filled would be
    // noticed.
    nc::OATHSettings settings("OLD", 1, 2, 3, "old", "hotp");
    bool withoutSeed = false;

    answer(200, R"({"key":"JBSWY3DPEHPK3PXP","interval":30,"offset":1,"length":6})");
    EXPECT_EQ(client_->RetrieveOATH(user_, password, code, "f9", &settings, &withoutSeed), 0);
    EXPECT_EQ(settings.seed, "JBSWY3DPEHPK3PXP");
    // The answer names no token type, which means totp, and its interval goes into
    // interval_counter.
    EXPECT_EQ(settings.token_type, "totp");
    EXPECT_EQ(settings.interval_counter, 30);
    EXPECT_EQ(settings.offset, 1);
    EXPECT_EQ(settings.length, 6);
    EXPECT_EQ(settings.capability_id, "f9");
    // Read before the next call, because onlyRequest expects a single request and this transport
    // is kept for the whole test.
    EXPECT_EQ(nlohmann::json::parse(bodyText(onlyRequest())).dump(),
              R"({"factor_id":"f9","password":"pw","token":"123456","user_id":"alice"})");

    answer(200, R"({"key":"K","tokentype":"hotp","counter":"12","offset":0,"length":"8"})");
    EXPECT_EQ(client_->RetrieveOATH(user_, password, code, "f9", &settings, &withoutSeed), 0);
    EXPECT_EQ(settings.token_type, "hotp");
    // The same field holds the counter for a HOTP seed. Numbers may come as text: "12" is read as
    // 12 and the length "8" as 8.
    EXPECT_EQ(settings.interval_counter, 12);
    EXPECT_EQ(settings.length, 8);

    answer(200, R"({"key":"K","interval":30,"offset":0})");
    // The length is missing, which makes the answer malformed; no default is put in its place.
    EXPECT_EQ(client_->RetrieveOATH(user_, password, code, "f9", &settings, &withoutSeed), 1137);

    // acceptedWithoutSeed is set only when the answer has a status of its own; a status that the
    // mapping refuses leaves it as it was.
    const struct {
        // The same answer can count differently per version: "password_expired" with the full
        // message accepts without a seed under v2 and is the error 1382 under v1. The message is
        // compared by letter case, so "otp is valid" gives 1381 instead.
        const char* version;
        const char* body;
        int code;
        bool before;
        bool after;
    } states[] = {
        {"v2", R"({"status":"password_expired","message":"OTP is valid, password expired"})", 0,
         false, true},
        {"v2", R"({"status":"lock_out","message":"OTP is valid"})", 0, false, true},
        {"v2", R"({"status":"password_expired","message":"otp is valid"})", 1381, true, false},
        {"v2", R"({"status":"valid"})", 1381, true, false},
        {"v1", R"({"status":"valid"})", 1381, true, false},
        {"v1", R"({"status":"password_expired","message":"OTP is valid, password expired"})", 1382,
         true, true},
        {"v2", R"({"status":"invalid","message":"User id or password is invalid"})", 1381, true,
         true},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(std::string(s.version) + " " + s.body);
        client_ = makeClient("https://localhost:8443/R", s.version);
        answer(200, s.body);
        nc::OATHSettings untouched("S", 1, 2, 3, "c", "totp");
        // Chosen so that a change shows: the opposite of the expected value where the flag must be
        // written, and true where a refused status must leave it alone.
        withoutSeed = s.before;
        EXPECT_EQ(client_->RetrieveOATH(user_, password, code, "f9", &untouched, &withoutSeed),
                  s.code);
        EXPECT_EQ(withoutSeed, s.after);
        // None of these answers brings a key, so the caller's record keeps its seed even where the
        // code is 0.
        EXPECT_EQ(untouched.seed, "S");
    }
}

TEST_F(EndpointsTest, ASeedAnswerOutsideTheBoundsIsMalformedAndStoresNothing)
{
    const SecureBuffer password = secret("pw");
    const SecureBuffer code = secret("123456");
    // The limits, tested on both sides: a period from 1 to 3600 seconds, a length from 1 to 8
    // digits, a TOTP offset from 0 to 1440 and a HOTP look-ahead up to 1000 with a counter of at
    // least 0. The offset is in minutes: a day is 24 * 60 = 1440, and a year of 365 days is the
    // refused 525600. Token types are compared by letter case, so "TOTP" is unknown.
    const struct {
        const char* what;
        const char* body;
        int code;
    } cases[] = {
        {"period 1", R"({"key":"SEEDTEXT","interval":1,"offset":0,"length":6})", 0},
        {"period an hour", R"({"key":"SEEDTEXT","interval":3600,"offset":0,"length":6})", 0},
        {"offset a day", R"({"key":"SEEDTEXT","interval":30,"offset":1440,"length":6})", 0},
        {"1 digit", R"({"key":"SEEDTEXT","interval":30,"offset":0,"length":1})", 0},
        {"8 digits", R"({"key":"SEEDTEXT","interval":30,"offset":0,"length":8})", 0},
        {"HOTP counter 0, look-ahead 1000",
         R"({"key":"SEEDTEXT","tokentype":"hotp","counter":0,"offset":1000,"length":6})", 0},
        {"period 0", R"({"key":"SEEDTEXT","interval":0,"offset":1,"length":6})", 1389},
        {"period past an hour", R"({"key":"SEEDTEXT","interval":3601,"offset":1,"length":6})",
         1389},
        {"negative period", R"({"key":"SEEDTEXT","interval":-30,"offset":1,"length":6})", 1389},
        {"offset a year", R"({"key":"SEEDTEXT","interval":30,"offset":525600,"length":6})", 1389},
        {"offset past a day", R"({"key":"SEEDTEXT","interval":30,"offset":1441,"length":6})", 1389},
        {"negative offset", R"({"key":"SEEDTEXT","interval":30,"offset":-1,"length":6})", 1389},
        {"offset 10^9", R"({"key":"SEEDTEXT","interval":30,"offset":1000000000,"length":6})", 1389},
        {"length 0", R"({"key":"SEEDTEXT","interval":30,"offset":100000000,"length":0})", 1389},
        {"length 9", R"({"key":"SEEDTEXT","interval":30,"offset":1,"length":9})", 1389},
        {"HOTP negative counter",
         R"({"key":"SEEDTEXT","tokentype":"hotp","counter":-1,"offset":3,"length":6})", 1389},
        {"HOTP look-ahead past 1000",
         R"({"key":"SEEDTEXT","tokentype":"hotp","counter":"5","offset":1001,"length":6})", 1389},
        {"unknown token type",
         R"({"key":"SEEDTEXT","tokentype":"TOTP","counter":5,"offset":1,"length":6})", 1389},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(200, c.body);
        nc::OATHSettings settings("OLD", 1, 2, 3, "old", "hotp");
        bool withoutSeed = false;
        // Declared outside the lambda so that it can be checked together with the lines; -1 is
        // none of the expected codes.
        std::int32_t result = -1;
        const auto lines = qvtest::logged([&] {
            result = client_->RetrieveOATH(user_, password, code, "f9", &settings, &withoutSeed);
        });
        EXPECT_EQ(result, c.code);
        EXPECT_FALSE(withoutSeed);
        // Holds for accepted and refused answers alike: an error message about a value out of
        // bounds must not quote the answer it came from.
        for (const LogLine& line : lines)
            EXPECT_EQ(line.text.find("SEEDTEXT"), std::string::npos) << line.text;
        if (c.code == 0) {
            EXPECT_EQ(settings.seed, "SEEDTEXT");
            EXPECT_EQ(settings.capability_id, "f9");
        } else {
            // The caller's record is as it was.
            EXPECT_EQ(settings.seed, "OLD");
            EXPECT_EQ(settings.interval_counter, 1);
            EXPECT_EQ(settings.offset, 2);
            EXPECT_EQ(settings.length, 3);
            EXPECT_EQ(settings.capability_id, "old");
            EXPECT_EQ(settings.token_type, "hotp");
            // Out of bounds is 1389, the code for an answer that cannot be read, whereas a missing
            // length gives 1137.
            EXPECT_TRUE(contains(lines, "ERROR", "Exception caught: (1389)")) << c.body;
        }
    }
}

TEST_F(EndpointsTest, TheHotpCounterIsSentWithTheCodesOfTheTwoCountersBefore)
{
    answer(200, R"({"status":"success"})");
    // RFC 4226 test key "12345678901234567890": counters 8 and 9 give 399871 and 520489.
    const nc::OATHSettings seed("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 3, 6, "f4", "hotp");
    // Counter 10 is sent as it is, with the codes for 10 - 2 = 8 and 10 - 1 = 9, the older one
    // first. The offset 3 of the record has no place in the body.
    EXPECT_EQ(client_->SyncHOTPCounter(user_, seed), 0);
    const auto request = onlyRequest();
    EXPECT_EQ(request.url.path, "/R/api/v2/hotpcounter");
    // Compared byte for byte, with the array broken over lines and indented like the rest, which
    // is the form the client sends.
    EXPECT_EQ(bodyText(request), "{\n    \"counter\": 10,\n    \"factor_id\": \"f4\",\n    \"token\": [\n"
                                 "        \"399871\",\n        \"520489\"\n    ],\n"
                                 "    \"user_id\": \"alice\"\n}");
}

TEST_F(EndpointsTest, SecretsInBodiesAndSeedsInAnswersAreRedactedInTheLog)
{
    answer(200, R"({"key":"SEEDTEXT","interval":30,"offset":0,"length":6})");
    nc::OATHSettings settings;
    bool withoutSeed = false;
    const auto lines = qvtest::logged([&] {
        EXPECT_EQ(client_->RetrieveOATH(user_, secret("hunter2"), secret("654321"), "f", &settings,
                                        &withoutSeed),
                  0);
    });
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("654321"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("SEEDTEXT"), std::string::npos) << line.text;
    }
    // These three show that the bodies were logged, with the values replaced. Without them the
    // loop above would also pass if nothing had been written at all.
    EXPECT_TRUE(contains(lines, "DEBUG", R"("password":"[redacted]")"));
    EXPECT_TRUE(contains(lines, "DEBUG", R"("token":"[redacted]")"));
    EXPECT_TRUE(contains(lines, "DEBUG", R"("key":"[redacted]")"));
}

// ---- Answers the client cannot read ------------------------------------------------------------

TEST_F(EndpointsTest, AnAnswerNestedTooDeeplyIsRefusedAsMalformedAtEveryLogLevel)
{
    // 100,000 arrays inside one another: 200 KB, far below the body limit.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const SecureBuffer password = secret("pw");
    const SecureBuffer code = secret("123456");
    // A recursive walk over such a value would go 100,000 calls deep and could exhaust the stack,
    // so the depth is limited to 64 before anything else uses the body.
    const std::string refusal = "-> 200 Reason Exception caught: JSON nested deeper than 64 levels";
    // The log copy of a body is parsed too, in order to redact it. With logging off the refusal
    // has to come from reading the answer itself; at DEBUG the copy must withstand the same body.
    for (const int level : {nc::logging::OFF, nc::logging::DEBUG}) {
        SCOPED_TRACE("level " + std::to_string(level));
        nc::logging::exchangeLevel(level);
        answer(200, nested);
        nc::OATHSettings settings("S", 1, 2, 3, "c", "totp");
        bool withoutSeed = false;
        const auto lines = qvtest::logged([&] {
            EXPECT_EQ(client_->Invoke(user_, "sms", "f1"), 1389);
            EXPECT_EQ(client_->RetrieveOATH(user_, password, code, "f9", &settings, &withoutSeed),
                      1389);
        });
        EXPECT_EQ(settings.seed, "S");
        // OFF must give no line at all, not even for the error. The return code is then the one
        // sign of the refusal.
        if (level == nc::logging::OFF) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The path of a body that is no JSON: its ERROR line, then the slot's.
            std::size_t refusals = 0;
            for (const LogLine& line : lines)
                if (line.level == "ERROR" && line.text.find(refusal) != std::string::npos)
                    ++refusals;
            // One for each of the two calls above.
            EXPECT_EQ(refusals, 2u);
            EXPECT_TRUE(contains(lines, "ERROR",
                                 "(1389) HTTP_REQUEST: -> 200 Reason Invalid JSON parse: JSON "
                                 "nested deeper than 64 levels"));
        }

        // A 401 body is never parsed, but its log copy is.
        answer(401, nested);
        // The HTTP status decides the code before the body matters, so the nesting changes nothing
        // here.
        EXPECT_EQ(client_->Invoke(user_, "sms", "f1"), 1338);
    }
}

TEST_F(EndpointsTest, AMalformedSeedAnswerLeavesNoPartOfTheSeedInTheLog)
{
    // Sixteen characters that do not look like log text in any stretch of four, as the search
    // below would otherwise hit ordinary words.
    const std::string seed = "QZXJ7KWM3VPL2HTY";
    // Each body breaks off or goes wrong inside or right at the seed, the place where a parser
    // error is likely to quote it. Redaction by member name cannot help here, since a body that
    // does not parse has no members.
    const std::string answers[] = {
        R"({"key":")" + seed,                                  // the string never ends
        R"({"key":")" + seed + "\x01" + R"(","interval":30})",  // a raw control character
        R"({"key":")" + seed + R"(\q","interval":30})",         // an escape that does not exist
        R"({"key":")" + seed + R"(\uZZZZ"})",                   // a Unicode escape, no digits
        R"({"key":)" + seed + "}",                              // no quotes at all
    };
    for (const std::string& body : answers) {
        SCOPED_TRACE(body);
        answer(200, body);
        nc::OATHSettings settings;
        bool withoutSeed = false;
        const auto lines = qvtest::logged([&] {
            EXPECT_EQ(client_->RetrieveOATH(user_, secret("pw"), secret("123456"), "f9",
                                            &settings, &withoutSeed),
                      1389);
        });
        // The parser's own words stay, up to the excerpt of the input.
        EXPECT_TRUE(contains(lines, "ERROR",
                             "-> 200 Reason Exception caught: [json.exception.parse_error.101] "
                             "parse error at line 1, column "));
        // The parse error of the JSON library ends with the text it read last, and that would be a
        // piece of the seed. Searching for all 13 stretches of four characters finds a cut-off
        // piece that a search for the whole seed would miss.
        for (const LogLine& line : lines)
            for (std::size_t at = 0; at + 4 <= seed.size(); ++at)
                EXPECT_EQ(line.text.find(seed.substr(at, 4)), std::string::npos) << line.text;
    }
}

// ---- Adaptive verdict ---------------------------------------------------------------------------

TEST_F(EndpointsTest, TheAdaptiveAnswerFillsTheRecordOrLeavesItAsItWas)
{
    // Texts become numbers and are compared exactly: "username_password" is workflow 1 and
    // "usernamepassword" is 4. An unknown action such as "Password", or one that is no text, gives
    // -1 and no error. The message is different: an answer without it is malformed even when it is
    // otherwise complete.
    const struct {
        const char* body;
        int code;
        int workflow;
        int action;
        const char* redirect;
    } cases[] = {
        {R"({"status":"Continue","message":"","suggested_action":"password"})", 0, -1, 1, ""},
        {R"({"status":"HardStop","message":"m","suggested_action":"stop",)"
         R"("realm_workflow":"usernamepassword"})", 0, 4, 4, ""},
        {R"({"status":"Redirect","message":"","suggested_action":"redirect",)"
         R"("redirect_url":"https://r.example/x","realm_workflow":"username_password"})", 0, 1, 5,
         "https://r.example/x"},
        {R"({"status":"Continue","message":"","suggested_action":"Password"})", 0, -1, -1, ""},
        {R"({"status":"Continue","message":"","suggested_action":1})", 0, -1, -1, ""},
        {R"({"status":"Continue","message":"","realm_workflow":"persistent_token",)"
         R"("suggested_action":"2ndfactor_password"})", 0, 5, 0, ""},
        // Failures leave the caller's record alone.
        {R"({"status":"Continue","suggested_action":"password"})", 1137, 9, 9, "kept"},
        {R"({"status":"Unknown","message":""})", 1389, 9, 9, "kept"},
        {R"({"status":"disabled","message":""})", 1385, 9, 9, "kept"},
        {R"({"status":"Continue","message":"","redirect_url":null})", 1137, 9, 9, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        Authenticator::AdaptiveResponse response;
        // No row expects 9 after a success, so finding it means that the record was not touched.
        // The record is either filled as a whole or left as a whole.
        response.realmWorkflow = 9;
        response.suggestedAction = 9;
        response.redirectUrl = "kept";
        EXPECT_EQ(client_->QueryAdaptive(user_, "10.1.2.3", &response), c.code);
        EXPECT_EQ(response.realmWorkflow, c.workflow);
        EXPECT_EQ(response.suggestedAction, c.action);
        // A success without a redirect_url empties the field, so a URL from an earlier answer is
        // not followed.
        EXPECT_EQ(response.redirectUrl, c.redirect);
    }
}

TEST_F(EndpointsTest, TheAdaptiveBodyNamesTheAddressOnlyWhenThereIsOne)
{
    answer(200, R"({"status":"Continue","message":""})");
    Authenticator::AdaptiveResponse response;
    EXPECT_EQ(client_->QueryAdaptive(user_, "", &response), 0);
    EXPECT_EQ(client_->QueryAdaptive(user_, "10.1.2.3", &response), 0);
    const auto requests = sent();
    // An ASSERT, because the checks below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url.path, "/R/api/v2/adaptauth");
    // Without an address the whole "parameters" member is missing. The push bodies differ here:
    // they send an empty enduser_ip.
    EXPECT_EQ(nlohmann::json::parse(bodyText(requests[0])).dump(), R"({"user_id":"alice"})");
    EXPECT_EQ(nlohmann::json::parse(bodyText(requests[1])).dump(),
              R"({"parameters":{"ip_address":"10.1.2.3"},"user_id":"alice"})");
}

// ---- FIDO2 --------------------------------------------------------------------------------------

TEST_F(EndpointsTest, FidoBeginReadsTheOptionsAndNamesTheServerHostAsRelyingParty)
{
    // The timeout comes as text and is read as the number 60000. The session_id stands beside
    // publicKey, not inside it.
    answer(200, R"({"status":"found","message":"","session_id":"sid","publicKey":{
        "allowCredentials":[{"id":"c1","type":"public-key"},{"id":"c2","type":"x"}],
        "challenge":"ch_-","rpId":"localhost","userVerification":"preferred","timeout":"60000"}})");
    Authenticator::FidoAssertOptions options;
    EXPECT_EQ(client_->FidoAssertBegin("alice", &options), 0);
    // The credentials keep their order and their type as sent; the unknown type "x" is neither
    // dropped nor refused.
    EXPECT_EQ(options.allowCredentials,
              (std::vector<std::pair<std::string, std::string>>{{"c1", "public-key"}, {"c2", "x"}}));
    EXPECT_EQ(options.challenge, "ch_-");
    EXPECT_EQ(options.rpId, "localhost");
    EXPECT_EQ(options.userVerification, "preferred");
    EXPECT_EQ(options.session_id, "sid");
    EXPECT_EQ(options.timeout, 60000);
    const auto request = onlyRequest();
    EXPECT_EQ(request.url.path, "/R/api/v2/fido/login/begin");
    EXPECT_EQ(nlohmann::json::parse(bodyText(request)).dump(),
              R"({"rp_id":"localhost","user_id":"alice"})");

    // An answer without publicKey is accepted and leaves the options alone, so code 0 does not
    // promise a challenge. Once publicKey is there it must be complete: a session_id inside it is
    // not found, a credential without a type is malformed, and so is a publicKey that is no
    // object.
    const struct {
        const char* body;
        int code;
    } others[] = {
        {R"({"status":"found"})", 0},
        {R"({"status":"found","publicKey":{"allowCredentials":[],"challenge":"c",)"
         R"("rpId":"r","userVerification":"u","timeout":1,"session_id":"inside"}})", 1137},
        {R"({"status":"found","session_id":"s","publicKey":{"allowCredentials":[{"id":"c"}],)"
         R"("challenge":"c","rpId":"r","userVerification":"u","timeout":1}})", 1137},
        {R"({"status":"found","session_id":"s","publicKey":"x"})", 1137},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        Authenticator::FidoAssertOptions untouched;
        untouched.session_id = "keep";
        EXPECT_EQ(client_->FidoAssertBegin("alice", &untouched), c.code);
        if (c.code == 0) {
            EXPECT_EQ(untouched.session_id, "keep");
        }
    }
}

TEST_F(EndpointsTest, FidoFinishSendsTheAssertionInBase64UrlAndReadsFound)
{
    // Only "found" confirms an assertion. "verified" and "valid", which other validations accept,
    // return code 0 with a false flag here.
    const struct {
        const char* status;
        bool found;
    } cases[] = {{"found", true}, {"verified", false}, {"valid", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        answer(200, std::string(R"({"status":")") + c.status + "\"}");
        client_ = makeClient("https://localhost:8443/R", "v2");
        bool found = !c.found;
        // The module hands over standard base64 and the server gets base64url without padding:
        // "Y2Q+/w==" becomes "Y2Q-_w", with + as -, / as _ and the equals signs cut off. The
        // credential id is sent twice, as id and as rawId, and the user handle stays empty.
        EXPECT_EQ(client_->FidoAssertFinish("alice", "Y2Q+/w==", "YWQ=", "c2ln", "ab+/cd==",
                                            "sid", &found),
                  0);
        EXPECT_EQ(found, c.found);
        const auto request = onlyRequest();
        EXPECT_EQ(request.url.path, "/R/api/v2/fido/login/complete");
        EXPECT_EQ(nlohmann::json::parse(bodyText(request)).dump(),
                  R"({"id":"ab-_cd","rawId":"ab-_cd","response":{"authenticatorData":"YWQ",)"
                  R"("clientDataJSON":"Y2Q-_w","signature":"c2ln","userHandle":""},)"
                  R"("rp_id":"localhost","session_id":"sid","type":"public-key","user_id":"alice"})");
    }
}

// No part of a security key's assertion reaches the log at any level, nor the credential ids the
// server allows; what is logged shows where they were.
TEST_F(EndpointsTest, NoPartOfAnAssertionReachesTheLogAtAnyLevel)
{
    // Each part in the form the module holds it (standard base64) and the one it sends (base64url).
    const std::vector<std::string> parts{
        "Y2xpZW50+/8=", "Y2xpZW50-_8", "YXV0aGRhdGE+", "YXV0aGRhdGE-", "c2lnbmF0dXJl/w==",
        "c2lnbmF0dXJl_w", "Y3JlZGlk+w==", "Y3JlZGlk-w", "YWxsb3dlZA"};
    // The level belongs to the whole logging module and not to this test, so it is put back at the
    // end.
    const int levelBefore = nc::logging::currentLevel();
    for (const int level : {nc::logging::INFO, nc::logging::DEBUG, nc::logging::TRACE,
                            nc::logging::XTRCE}) {
        SCOPED_TRACE("level " + std::to_string(level));
        nc::logging::exchangeLevel(level);
        const auto lines = qvtest::logged([&] {
            answer(200, R"({"status":"found","message":"","session_id":"sid","publicKey":{
                "allowCredentials":[{"id":"YWxsb3dlZA","type":"public-key"}],"challenge":"ch",
                "rpId":"localhost","userVerification":"preferred","timeout":"60000"}})");
            Authenticator::FidoAssertOptions options;
            EXPECT_EQ(client_->FidoAssertBegin("alice", &options), 0);
            answer(200, R"({"status":"found"})");
            bool found = false;
            EXPECT_EQ(client_->FidoAssertFinish("alice", "Y2xpZW50+/8=", "YXV0aGRhdGE+",
                                                "c2lnbmF0dXJl/w==", "Y3JlZGlk+w==", "sid", &found),
                      0);
            EXPECT_TRUE(found);
        });
        for (const LogLine& line : lines)
            for (const std::string& part : parts)
                EXPECT_EQ(line.text.find(part), std::string::npos) << line.text;
        // At INFO the absence of the parts is all that is asked. From DEBUG on the bodies are
        // logged, and their redacted form proves that the search above had something to search.
        if (level >= nc::logging::DEBUG) {
            EXPECT_TRUE(contains(lines, "DEBUG", R"("id":"[redacted]","type":"public-key")"));
            EXPECT_TRUE(contains(lines, "DEBUG",
                                 R"("id":"[redacted]","rawId":"[redacted]","response":{)"
                                 R"("authenticatorData":"[redacted]",)"
                                 R"("clientDataJSON":"[redacted]","signature":"[redacted]",)"
                                 R"("userHandle":"[redacted]"})"));
        }
    }
    nc::logging::exchangeLevel(levelBefore);
    // The server received every part.
    const auto requests = sent();
    ASSERT_FALSE(requests.empty());
    // The last request is the finish call of the last round. It shows that redaction works on the
    // log copy: the body that was sent still holds the real values.
    const nlohmann::json body = nlohmann::json::parse(bodyText(requests.back()));
    EXPECT_EQ(body["response"]["signature"], "c2lnbmF0dXJl_w");
    EXPECT_EQ(body["rawId"], "Y3JlZGlk-w");
}

// ---- Login result -------------------------------------------------------------------------------

TEST_F(EndpointsTest, TheLoginResultIsReportedWithItsWireText)
{
    // The three results that may be reported. kAuthInvalid and numbers outside the enumeration are
    // refused with 1046 in MissingInputsAreRefusedBeforeAnythingIsSent.
    const struct {
        Authenticator::AuthenticationStatus status;
        const char* text;
    } cases[] = {{Authenticator::kAuthSuccess, "success"},
                 {Authenticator::kAuthCancelled, "cancelled"},
                 {Authenticator::kAuthAborted, "aborted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        answer(200, R"({"status":"success"})");
        // Made for v1, which shows in the path below; the body has the user, the method as the
        // caller gave it and the text of the status.
        client_ = makeClient("https://localhost:8443/R", "v1");
        EXPECT_EQ(client_->NotifyAuthenticationStatus(user_, c.status, "PUSHACCEPT"), 0);
        const auto request = onlyRequest();
        EXPECT_EQ(request.url.path, "/R/api/v1/authenticated");
        EXPECT_EQ(nlohmann::json::parse(bodyText(request)).dump(),
                  std::string(R"({"authenticated":")") + c.text +
                      R"(","authregmethod":"PUSHACCEPT","user_id":"alice"})");
    }
    // A report that the server refuses comes back as an error, 1375, and is not swallowed with a
    // warning like the throttle reset.
    answer(404, R"({"status":"not_found","message":"x"})");
    EXPECT_EQ(client_->NotifyAuthenticationStatus(user_, Authenticator::kAuthCancelled, "NONE"),
              1375);
}

}  // namespace
