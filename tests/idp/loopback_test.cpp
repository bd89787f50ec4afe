// The identity-server client against real HTTPS servers on loopback (the test CA's certificate,
// TLS 1.2): what goes over the wire, with the signature checked here independently of the
// client, and the online check over one and several servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/client_factory.h"
#include "idp/authenticator.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/idp_signature.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testserver/test_server.h"

namespace {

using qvtestserver::Answer;
using qvtestserver::RecordedRequest;
using qvtestserver::TestServer;

constexpr const char* kRealm = "qvrealm";

// What a server that knows the secret bytes `key` expects in "Authorization" for this request,
// when the client's URL path is `prefix` and its realm `realm`.
std::string expectedAuthorization(const RecordedRequest& request, const std::string& apiId,
                                  const std::vector<std::uint8_t>& key, const std::string& prefix,
                                  const std::string& realm)
{
    // Drops the query, then the configured part of the path, and puts the realm in front instead.
    // With prefix "/a/qvrealm", the target "/a/qvrealm/api/v2/users/a%20b/factors" is signed as
    // "/qvrealm/api/v2/users/a%20b/factors". The target must start with the prefix, which is cut
    // by length and not compared. Percent-encoding stays as it was sent.
    std::string path = request.target.substr(0, request.target.find('?'));
    path = path.substr(prefix.size());
    return qvtest::authorization(
        apiId, key,
        qvtest::stringToSign(request.method, request.header("X-QV-Ext-Date").value_or(""), apiId,
                             "/" + realm + path, request.body));
}

// Keeps the order in which the server recorded the headers, which the wire test compares exactly.
std::vector<std::string> headerNames(const RecordedRequest& request)
{
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    return names;
}

// Separates the unsigned HEAD probes from the API calls, as both arrive at the same server. The
// result holds copies in order of arrival.
std::vector<RecordedRequest> requestsOf(const TestServer& server, const std::string& method)
{
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server.requests())
        if (request.method == method) found.push_back(request);
    return found;
}

Answer json(int status, const std::string& body)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.headers = {{"Content-Type", "application/json"}};
    return answer;
}

class LoopbackTest : public qvtest::IdpTest {
protected:
    // Hides the function of the same name in qvtest, so the call inside has to be qualified or it
    // would call itself. It adds the CA certificate that the client needs to accept the loopback
    // servers.
    nc::Configuration configurationFor(std::vector<nc::Configuration::Api> apis,
                                       const std::string& version = "v2")
    {
        nc::Configuration configuration = qvtest::configurationFor(std::move(apis), version);
        configuration.ssl_certificate_path = qvtest::TestPki::shared().ca().certPath;
        return configuration;
    }

    // The path is appended as given: the default yields "/qvrealm" after the port, and an empty
    // one leaves a URL with no path at all, a case the signature test needs.
    std::string url(const TestServer& server, const std::string& path = std::string("/") + kRealm)
    {
        return "https://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    TestServer server_{qvtest::tlsIdentityOf()};
};

// ---- What goes over the wire --------------------------------------------------------------------

TEST_F(LoopbackTest, ASignedPostCarriesItsHeadersInOrderAndASignatureTheServerCanCheck)
{
    // A default Answer to the HEAD probe makes the client see the server as online. Without it the
    // call would end at the online check and no POST would be sent.
    server_.setHandler([](const RecordedRequest& request) {
        return request.method == "HEAD" ? Answer{} : json(200, R"({"status":"success"})");
    });
    const auto client = nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_)}}));
    EXPECT_EQ(client->Invoke(user_, "sms", "f1"), 0);

    const auto heads = requestsOf(server_, "HEAD");
    ASSERT_EQ(heads.size(), 1u);
    // The probe goes to the realm with a slash added, and it is not signed.
    EXPECT_EQ(heads[0].target, "/qvrealm/");
    EXPECT_FALSE(heads[0].header("Authorization").has_value());

    const auto posts = requestsOf(server_, "POST");
    ASSERT_EQ(posts.size(), 1u);
    const RecordedRequest& post = posts[0];
    EXPECT_EQ(post.target, "/qvrealm/api/v2/auth");
    EXPECT_EQ(headerNames(post),
              (std::vector<std::string>{"Host", "Authorization", "User-Agent", "Content-Type",
                                        "Accept", "X-QV-Ext-Date", "X-Request-ID", "Cookie",
                                        "Content-Length"}));
    // The configured secret "0a1B" is hexadecimal text in either case; the key is the two bytes
    // 0x0a and 0x1b, not the four characters.
    EXPECT_EQ(post.header("Authorization"),
              expectedAuthorization(post, "id1", {0x0a, 0x1b}, "/qvrealm", kRealm));
    // The header is present but empty when the call has no node to return to. A missing header
    // would not compare equal to an empty string.
    EXPECT_EQ(post.header("Cookie"), "");
    EXPECT_EQ(post.header("User-Agent"),
              "Quorvane Velkora for Windows 26.00.02 (Windows 10 Pro x64 10.0.19045; WKS-07; "
              "(UTC+00:00) UTC; 192.0.2.7; 00:1a:2b:3c:4d:5e)");
    // Compared byte for byte, with its four-space indent and sorted keys, because the signature
    // covers the body exactly as sent.
    EXPECT_EQ(post.body,
              "{\n    \"factor_id\": \"f1\",\n    \"type\": \"sms\",\n    \"user_id\": \"alice\"\n}");
}

TEST_F(LoopbackTest, TheSignatureCoversTheRealmWhateverFormTheServerUrlHas)
{
    server_.setHandler([](const RecordedRequest& request) {
        return request.method == "HEAD" ? Answer{}
                                        : json(200, R"({"status":"found","factors":[]})");
    });
    const std::string port = std::to_string(server_.port());
    const struct {
        std::string path;    // of the configured server URL
        std::string target;  // of the request
        std::string prefix;  // the part of the target that the server URL already holds
        std::string realm;
    } cases[] = {
        {"/qvrealm", "/qvrealm/api/v2/users/a%20b/factors", "/qvrealm", "qvrealm"},
        {"/qvrealm/", "/qvrealm//api/v2/users/a%20b/factors", "/qvrealm/", "qvrealm"},
        {"/a/qvrealm", "/a/qvrealm/api/v2/users/a%20b/factors", "/a/qvrealm", "qvrealm"},
        {"", "/api/v2/users/a%20b/factors", "", "127.0.0.1:" + port},
    };
    // The space has to show up as %20 in the target, and the signature is made over that encoded
    // form.
    user_.name = "a b";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The cases share one server. Without this the GETs of earlier cases would add up and the
        // count of one below would fail; the handler stays in place.
        server_.clear();
        const auto client =
            nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_, c.path)}}));
        std::vector<nc::Capability> capabilities;
        bool cloud = true;
        EXPECT_EQ(client->RetrieveCapabilities(user_, &capabilities, &cloud), 0);
        const auto gets = requestsOf(server_, "GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].target, c.target);
        EXPECT_TRUE(gets[0].body.empty());
        EXPECT_FALSE(gets[0].header("Content-Length").has_value());
        EXPECT_EQ(gets[0].header("Authorization"),
                  expectedAuthorization(gets[0], "id1", {0x0a, 0x1b}, c.prefix, c.realm));
    }
}

// Plays a server behind several nodes: the POST names a node in a cookie, each poll has to return
// it, and the poll that is accepted sets off the throttle reset.
TEST_F(LoopbackTest, AnApprovalKeepsToItsNodeAndResetsTheThrottleOnce)
{
    std::atomic<int> polls{0};
    server_.setHandler([&](const RecordedRequest& request) {
        if (request.method == "HEAD") return Answer{};
        if (request.method == "POST") {
            Answer answer = json(200, R"({"status":"success","reference_id":"ref7"})");
            // An unrelated cookie comes first, so the client has to choose by name. From the
            // second it must keep the value only, "node-2", without the attributes after the
            // semicolon.
            answer.headers.emplace_back("Set-Cookie", "other=x; Path=/");
            answer.headers.emplace_back("Set-Cookie", "INGRESSCOOKIE=node-2; Path=/; Secure; HttpOnly");
            return answer;
        }
        if (request.method == "PUT") return json(200, R"({"status":"found","message":"Throttle reset"})");
        // Polls without the right cookie get a 404 and never reach the counter below, so the
        // expected results can only come from polls that carried it.
        if (request.header("Cookie") != "INGRESSCOOKIE=node-2")
            return json(404, R"({"status":"not_found","message":"reference not found"})");
        // The counter goes up before it is compared: polls 1 and 2 are pending and poll 3 is
        // accepted, which the client reports as 4, 4 and 0.
        return json(200, ++polls < 3 ? R"({"status":"success","message":"PENDING"})"
                                     : R"({"status":"success","message":"ACCEPTED"})");
    });
    const auto client = nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_)}}));
    std::string reference, cookie;
    ASSERT_EQ(client->InvokePushAccept(user_, "f1", "192.0.2.7", &reference, &cookie), 0);
    EXPECT_EQ(reference, "ref7");
    EXPECT_EQ(cookie, "node-2");

    std::vector<int> results;
    for (int i = 0; i < 3; ++i) {
        int result = -9;
        EXPECT_EQ(client->CheckPushAccept(reference, user_, cookie, &result), 0);
        results.push_back(result);
    }
    EXPECT_EQ(results, (std::vector<int>{4, 4, 0}));

    const auto gets = requestsOf(server_, "GET");
    ASSERT_EQ(gets.size(), 3u);
    for (const auto& get : gets) EXPECT_EQ(get.target, "/qvrealm/api/v2/auth/ref7");
    // The single PUT was sent by the client itself. Its Cookie is empty, so the node cookie of the
    // approval is not carried over to the throttle call, and it is signed like any other request.
    const auto puts = requestsOf(server_, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "/qvrealm/api/v2/users/alice/throttle");
    EXPECT_EQ(puts[0].header("Cookie"), "");
    EXPECT_EQ(puts[0].header("Authorization"),
              expectedAuthorization(puts[0], "id1", {0x0a, 0x1b}, "/qvrealm", kRealm));
}

TEST_F(LoopbackTest, TheServerGetsTheRealSecretsWhileTheLogShowsThemRedacted)
{
    // A 400 with status "invalid" is an answer about the passcode and not a failed call, hence the
    // return value 0 below with valid set to false.
    server_.setHandler([](const RecordedRequest& request) {
        return request.method == "HEAD" ? Answer{}
                                        : json(400, R"({"status":"invalid","message":"OTP is invalid."})");
    });
    const auto client = nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_)}}));
    // Starts as true, so the check below fails unless the client really writes the verdict.
    bool valid = true;
    const auto lines = qvtest::logged([&] {
        EXPECT_EQ(client->ValidateOTP(user_, "", nc::SecureBuffer("918273", 6), &valid), 0);
    });
    EXPECT_FALSE(valid);
    const auto posts = requestsOf(server_, "POST");
    ASSERT_EQ(posts.size(), 1u);
    // Looks at the body that arrived, which has to hold the true passcode; if redaction reached
    // the request itself, this would fail while the log check still passed.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body)["otp"], "918273");
    for (const auto& line : lines) EXPECT_EQ(line.text.find("918273"), std::string::npos) << line.text;
}

TEST_F(LoopbackTest, ASlowServerFailsTheRequestAsUnreachable)
{
    // Only the request itself is slow. The probe is answered at once, so the call gets past the
    // online check and ends with 1337, not with the 1327 of a client that is offline.
    server_.setHandler([](const RecordedRequest& request) {
        if (request.method == "HEAD") return Answer{};
        Answer late = json(200, R"({"status":"success"})");
        late.delay = std::chrono::milliseconds(2500);
        return late;
    });
    nc::Configuration configuration = configurationFor({{"id1", "0a1B", url(server_)}});
    configuration.request_timeout = 1;
    const auto client = nc::createAuthenticator(configuration);
    EXPECT_EQ(client->NotifyAuthenticationStatus(user_, nc::Authenticator::kAuthSuccess, "SMS"),
              1337);
}

// ---- Online check -------------------------------------------------------------------------------

TEST_F(LoopbackTest, TheProbeStatusDecidesAndAnOfflineAnswerStaysUntilInvalidated)
{
    // The cases sit on both sides of the limits: 199 is offline and 200 online, a redirect such as
    // 302 still counts as online, and 400 is offline again.
    const struct {
        int status;
        bool online;
    } cases[] = {{200, true}, {302, true}, {199, false}, {400, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Answer answer;
        answer.status = c.status;
        server_.setAnswer(answer);
        // Removes the requests of the previous case, since the counts below are absolute. The
        // answer set just before remains in force.
        server_.clear();
        const auto client =
            nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_)}}));
        EXPECT_EQ(client->IsOnline(), c.online);
        EXPECT_EQ(client->IsOnline(), c.online);
        if (!c.online) {
            // No request and no second probe while offline is cached.
            EXPECT_EQ(client->Invoke(user_, "sms", "f"), 1327);
            // The one request is the probe of the first IsOnline(). Neither the second IsOnline()
            // nor Invoke() has sent anything.
            EXPECT_EQ(server_.requests().size(), 1u);
            // Dropping the cached answer makes the next IsOnline() probe again, which brings the
            // number of HEAD requests to two.
            client->InvalidateIsOnlineCache();
            EXPECT_FALSE(client->IsOnline());
            EXPECT_EQ(requestsOf(server_, "HEAD").size(), 2u);
        }
    }
}

TEST_F(LoopbackTest, AServerThatRefusesConnectionsIsOffline)
{
    std::string closedUrl;
    {
        // Lives just long enough to obtain a port. After this block nothing listens there, so a
        // connection to the URL is refused.
        TestServer gone(qvtest::tlsIdentityOf());
        closedUrl = url(gone);
    }
    const auto client = nc::createAuthenticator(configurationFor({{"id1", "0a1B", closedUrl}}));
    // IsOnline() does not throw on a refused connection: it returns false, and the reason is found
    // only in a warning that names the exception type.
    const auto lines = qvtest::logged([&] { EXPECT_FALSE(client->IsOnline()); });
    bool named = false;
    for (const auto& line : lines)
        named |= line.level == "WARN" &&
                 line.text.find("Response exception: nc::http::CantConnectException") !=
                     std::string::npos;
    EXPECT_TRUE(named);
}

// Three different outcomes compete: server_ is online but late by 500 ms, second is online at
// once, and third answers at once with 404. A quick refusal must not win over an online answer.
TEST_F(LoopbackTest, OfThreeServersTheFirstToAnswerOnlineSignsTheRequests)
{
    TestServer second(qvtest::tlsIdentityOf());
    TestServer third(qvtest::tlsIdentityOf());
    Answer slow;
    slow.delay = std::chrono::milliseconds(500);
    server_.setAnswer(slow);
    second.setHandler([](const RecordedRequest& request) {
        return request.method == "HEAD" ? Answer{} : json(200, R"({"status":"success"})");
    });
    Answer missing;
    missing.status = 404;
    third.setAnswer(missing);

    // Real clients, counted, so that the test can wait for the late probe to let go of its own
    // before the servers go away.
    const nc::Configuration configuration = configurationFor(
        {{"id-1", "01", url(server_)}, {"id-2", "02", url(second)}, {"id-3", "03", url(third)}});
    // Shared by the factory and the deleters, so the counter stays valid for a client that is
    // released late by a probe still running.
    const auto live = std::make_shared<std::atomic<int>>(0);
    nc::idp_detail::AuthenticatorImpl client(configuration, [configuration, live] {
        std::shared_ptr<nc::http::Client> real = nc::http::createClient(configuration);
        ++*live;
        // The pointer handed out does not own the client; its deleter holds the owner. It destroys
        // the real client first and counts down afterwards, so a count of 0 means that the clients
        // are gone and not merely about to go.
        return std::shared_ptr<nc::http::Client>(real.get(), [real, live](nc::http::Client*) mutable {
            real.reset();
            --*live;
        });
    });

    EXPECT_TRUE(client.IsOnline());
    EXPECT_EQ(client.Invoke(user_, "sms", "f"), 0);
    const auto posts = requestsOf(second, "POST");
    ASSERT_EQ(posts.size(), 1u);
    // Each server has its own id and one-byte key, so a request signed for another server would
    // not match here.
    EXPECT_EQ(posts[0].header("Authorization"),
              expectedAuthorization(posts[0], "id-2", {0x02}, "/qvrealm", kRealm));
    EXPECT_TRUE(requestsOf(server_, "POST").empty());
    EXPECT_TRUE(requestsOf(third, "POST").empty());

    // The first server's late "online" changes nothing.
    while (*live > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(requestsOf(server_, "HEAD").size(), 1u);
    // The late answer has arrived by now, and the cache still names the second server.
    EXPECT_EQ(client.cachedConnectionStatus()->apiId, "id-2");
}

TEST_F(LoopbackTest, ConcurrentCallsOnAnEmptyCacheMakeOneProbe)
{
    // Keeps the first probe under way long enough for the other thread to arrive while the cache
    // is still empty. With an instant answer the second caller could simply find the cached
    // result, and the shared probe would go untested.
    Answer slow;
    slow.delay = std::chrono::milliseconds(300);
    server_.setAnswer(slow);
    const auto client = nc::createAuthenticator(configurationFor({{"id1", "0a1B", url(server_)}}));
    std::atomic<int> online{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) callers.emplace_back([&] { online += client->IsOnline() ? 1 : 0; });
    // Both threads refer to local variables of this test, so they have to end before the counter
    // is read and the client goes away.
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(online, 2);
    EXPECT_EQ(requestsOf(server_, "HEAD").size(), 1u);
}

}  // namespace
