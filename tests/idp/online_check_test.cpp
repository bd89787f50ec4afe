// The online check: which configured server is reachable, probed with HEAD once and cached until
// someone invalidates the answer; the server it picks signs every request. Runs under
// ThreadSanitizer too: probes run on threads of their own and callers come from several threads.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/exceptions.h"
#include "idp/json_response.h"
#include "oath/oath_settings.h"
#include "platform/sim/proxy_settings.h"
#include "runtime/module_thread.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using nc::Configuration;
using qvtest::headerValue;
using qvtest::LogLine;
using qvtest::makeResponse;

// A gate that probes wait at until the test opens it.
class Gate {
public:
    // Opening is final: nothing sets the flag back, so a probe that arrives later passes wait()
    // without blocking. The notification is sent after the inner scope has released the mutex, so
    // a woken probe does not run straight into a lock that is still held.
    void open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        // The predicate handles a spurious wakeup as well as an open() that came before the probe
        // got here. With a bare wait() that early notification would be lost and the probe would
        // hang.
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    // Read and written under mutex_, because the test thread opens the gate while probe threads
    // wait at it.
    bool open_ = false;
};

// Looks for one entry equal to the expected one, so the expected text has to carry its leading
// spaces too. Neither the position of the line nor the presence of other lines matters.
bool contains(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The user id in the Authorization header: "Basic " + base64("<id>:<mac>").
std::string signingId(const nc::http::Request& request)
{
    const std::string value = headerValue(request.headers, "Authorization");
    // Drops the six characters of "Basic ". A value shorter than that makes substr throw
    // std::out_of_range, so a missing signature fails the test instead of giving an empty id.
    const std::string encoded = value.substr(6);
    // Base64 turns four characters into three bytes, so a buffer as long as the encoded text has
    // room to spare.
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so up to two NULs may remain at the
    // end. They do no harm here, because the id is cut off at the first colon.
    decoded.resize(static_cast<std::size_t>(length));
    return decoded.substr(0, decoded.find(':'));
}

class OnlineCheckTest : public qvtest::IdpTest {
protected:
    // Every endpoint with complete inputs, named.
    std::vector<std::pair<const char*, std::function<int()>>> endpointCalls(
        nc::Authenticator& client)
    {
        // The lambdas outlive this function, so those that use the secret copy it with [&,
        // secret]; a reference to this local would dangle once the vector is returned. The client
        // and the fixture are not copied, so the list may be used only while both exist.
        const nc::SecureBuffer secret("123456", 6);
        return {
            {"CheckAPI", [&] { return client.CheckAPI(); }},
            {"RetrieveCapabilities",
             [&] {
                 // The output arguments are locals of the lambda, here and in the calls below,
                 // because the callers compare nothing but the returned code.
                 std::vector<nc::Capability> list;
                 bool cloud = false;
                 return client.RetrieveCapabilities(user_, &list, &cloud);
             }},
            {"Invoke", [&] { return client.Invoke(user_, "sms", "f"); }},
            {"InvokeBiometricAccept",
             [&] {
                 std::string reference, cookie;
                 return client.InvokeBiometricAccept(user_, "f", "10.0.0.1", "face", &reference,
                                                     &cookie);
             }},
            {"InvokeSymbolAccept",
             [&] {
                 std::string reference, cookie;
                 nc::SecureBuffer symbol;
                 return client.InvokeSymbolAccept(user_, "f", "10.0.0.1", &reference, &symbol,
                                                  &cookie);
             }},
            {"InvokePushAccept",
             [&] {
                 std::string reference, cookie;
                 return client.InvokePushAccept(user_, "f", "10.0.0.1", &reference, &cookie);
             }},
            {"InvokeLinkAccept",
             [&] {
                 std::string reference, cookie;
                 return client.InvokeLinkAccept(user_, "sms_link", "f", &reference, &cookie);
             }},
            {"CheckPushAccept",
             [&] {
                 int result = 0;
                 return client.CheckPushAccept("ref", user_, "node", &result);
             }},
            {"CheckLinkAccept",
             [&] {
                 int result = 0;
                 return client.CheckLinkAccept("ref", user_, "node", &result);
             }},
            {"ValidateOTP",
             [&, secret] {
                 bool valid = false;
                 return client.ValidateOTP(user_, "", secret, &valid);
             }},
            {"RetrieveOATH",
             [&, secret] {
                 nc::OATHSettings settings;
                 bool withoutSeed = false;
                 return client.RetrieveOATH(user_, secret, secret, "f", &settings, &withoutSeed);
             }},
            {"ValidateOATH",
             [&, secret] {
                 bool valid = false;
                 return client.ValidateOATH(user_, "f", secret, &valid);
             }},
            {"QueryAdaptive",
             [&] {
                 nc::Authenticator::AdaptiveResponse response;
                 return client.QueryAdaptive(user_, "10.0.0.1", &response);
             }},
            {"ValidateYubicoOTP",
             [&, secret] {
                 bool valid = false;
                 return client.ValidateYubicoOTP(user_, secret, &valid);
             }},
            {"ValidateKBQuestion",
             [&, secret] {
                 bool valid = false;
                 return client.ValidateKBQuestion(user_, secret, secret, &valid);
             }},
            {"ValidatePIN",
             [&, secret] {
                 bool valid = false;
                 return client.ValidatePIN(user_, secret, &valid);
             }},
            {"FidoAssertBegin",
             [&] {
                 nc::Authenticator::FidoAssertOptions options;
                 return client.FidoAssertBegin("alice", &options);
             }},
            {"FidoAssertFinish",
             [&] {
                 bool found = false;
                 return client.FidoAssertFinish("alice", "Y2Q=", "YWQ=", "c2ln", "aWQ=", "s",
                                                &found);
             }},
            {"NotifyAuthenticationStatus",
             [&] {
                 return client.NotifyAuthenticationStatus(
                     user_, nc::Authenticator::kAuthSuccess, "PUSHACCEPT");
             }},
        };
    }
};

TEST_F(OnlineCheckTest, WithoutServersTheClientIsOfflineAndEveryEndpointUnreachable)
{
    const auto client = makeClient(qvtest::configurationFor({}));
    const auto first = qvtest::logged([&] { EXPECT_FALSE(client->IsOnline()); });
    EXPECT_TRUE(contains(first, {"WARN", "    No IDP servers configured, considering offline"}));

    // An empty log shows that the second answer came from the cache: a new evaluation would have
    // repeated the warning.
    const auto again = qvtest::logged([&] { EXPECT_FALSE(client->IsOnline()); });
    EXPECT_TRUE(again.empty());

    for (const auto& [name, call] : endpointCalls(*client)) {
        SCOPED_TRACE(name);
        // The endpoints report the missing server through their return code; an exception leaving
        // one of them would fail the test.
        EXPECT_EQ(call(), 1327);
    }
    // Not even a HEAD went out, since an empty configuration leaves nothing to probe.
    EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(OnlineCheckTest, OneServerIsOnlineForAnySuccessOrRedirectStatus)
{
    // The online range is 200 to 399 with both ends included. 199 and 400 are the nearest values
    // outside it, so a comparison that is off by one fails here.
    const struct {
        int status;
        bool online;
    } cases[] = {{200, true}, {204, true}, {302, true}, {399, true},
                 {199, false}, {400, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        transport_->setHandler(
            [&](const nc::http::Request&) { return makeResponse(c.status, "", "Why"); });
        // Each status needs a new client, because the previous one would go on answering from its
        // cache.
        const auto client = makeClient("https://h/R");
        const auto lines = qvtest::logged([&] { EXPECT_EQ(client->IsOnline(), c.online); });
        EXPECT_TRUE(contains(lines, {"DEBUG", std::string("        Is IDP Server Online ? ") +
                                                  (c.online ? "true" : "false") +
                                                  " - URL: 'https://h/R/' " +
                                                  std::to_string(c.status) + " 'Why'"}));
        if (c.online) {
            EXPECT_TRUE(contains(lines, {"INFO", "    Using IDP server: 'https://h/R'"}));
            // The cached record carries the credentials of the chosen server next to its URL,
            // which is what lets later requests be signed for that server. The host is kept as
            // configured, without the slash that the probe adds.
            const auto cached = client->cachedConnectionStatus();
            ASSERT_TRUE(cached.has_value());
            EXPECT_EQ(cached->host, "https://h/R");
            EXPECT_EQ(cached->apiId, "id1");
            EXPECT_EQ(cached->apiSecret, "0a1B");
            EXPECT_EQ(cached->httpStatus, c.status);
            EXPECT_EQ(cached->reason, "Why");
        } else {
            EXPECT_TRUE(contains(lines, {"WARN", "    No online servers available"}));
            // An offline answer is cached as an empty record.
            const auto cached = client->cachedConnectionStatus();
            // A filled optional means that the check has been made, whatever its outcome; the
            // online flag tells the outcome. The status stays 0 even though the server did answer,
            // for example with 404.
            ASSERT_TRUE(cached.has_value());
            EXPECT_FALSE(cached->online);
            EXPECT_EQ(cached->host, "");
            EXPECT_EQ(cached->httpStatus, 0);
        }
    }
}

TEST_F(OnlineCheckTest, TheProbeIsAPlainHeadForTheServerUrlWithATrailingSlash)
{
    const struct {
        const char* host;
        const char* probed;
    } cases[] = {
        {"https://h/R", "https://h/R/"},
        {"https://h/R/", "https://h/R/"},
        {"https://h/R\\", "https://h/R\\"},
        {"https://h:8443", "https://h:8443/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A fresh transport for each case keeps the probes of earlier cases out of the count
        // below. It has to be in place before makeClient is called.
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        EXPECT_TRUE(makeClient(c.host)->IsOnline());
        const auto heads = transport_->requests("HEAD");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].url.full, c.probed);
        // The probe carries no Authorization header, so reaching a server does not depend on the
        // API secret being usable.
        EXPECT_TRUE(heads[0].headers.empty());
        EXPECT_TRUE(heads[0].body.empty());
        EXPECT_EQ(heads[0].timeout, 30);
    }
    // An empty URL stays empty instead of turning into "/".
    EXPECT_EQ(nc::idp_detail::withTrailingSlash(""), "");
}

TEST_F(OnlineCheckTest, AProbeThatFailsCountsTheServerOfflineAndNamesTheFailure)
{
    transport_->setHandler([](const nc::http::Request&) -> nc::http::Response {
        // Thrown on the probe's own thread, where an exception that nobody catches would end the
        // process. The probe has to turn it into an offline answer and a warning.
        throw nc::http::CantConnectException("refused");
    });
    const auto client = makeClient("https://h/R");
    const auto lines = qvtest::logged([&] { EXPECT_FALSE(client->IsOnline()); });
    EXPECT_TRUE(contains(lines, {"WARN", "        Is IDP Server Online ? false (considering "
                                         "OFFLINE) - URL: 'https://h/R/' - Response exception: "
                                         "nc::http::CantConnectException "
                                         "'nc::http::Exception: refused' "}));
}

TEST_F(OnlineCheckTest, AClientThatCannotBeBuiltCountsItsServerOffline)
{
    std::atomic<int> made{0};  // the probes run on threads of their own
    // Built directly instead of through makeClient, so that the test can pass its own client
    // factory.
    nc::idp_detail::AuthenticatorImpl client(
        qvtest::configurationFor({{"a", "00", "https://a/R"}, {"b", "00", "https://b/R"}}),
        [&made]() -> std::shared_ptr<nc::http::Client> {
            ++made;
            // Fails before there is a request to send, and with a type from outside the nc
            // exceptions; the probe has to absorb this one too.
            throw std::runtime_error("no client");
        });
    const auto lines = qvtest::logged([&] { EXPECT_FALSE(client.IsOnline()); });
    // The count can be read without waiting, because an offline result needs the outcome of both
    // probes.
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(contains(lines, {"WARN", "    No online servers available"}));
}

TEST_F(OnlineCheckTest, ASystemProxyListOfProtocolEntriesMakesTheProbeFailNotTheCall)
{
    qvsim::WinHttpDefaultProxy proxy;
    proxy.accessType = 3;  // WINHTTP_ACCESS_TYPE_NAMED_PROXY
    proxy.proxy = "http=proxy.example:8080;https=proxy.example:8443";
    qvsim::setWinHttpDefaultProxy(proxy);
    // Uses the real factory function instead of the scripted transport, so the simulated system
    // proxy set above takes effect when the probe runs.
    const auto client = nc::createAuthenticator(
        qvtest::configurationFor({{"id1", "0a1B", "https://127.0.0.1:9/R"}}));
    // Starts as true so that the expectation below can hold only if IsOnline() returned and
    // delivered false.
    bool online = true;
    const auto lines = qvtest::logged([&] { online = client->IsOnline(); });
    EXPECT_FALSE(online);
    bool probeLine = false;
    // Matches the level and the fixed part of the text. What follows "Response exception: " is
    // left open, so the wording of the proxy error may change without breaking this test.
    for (const LogLine& line : lines)
        probeLine |= line.level == "WARN" &&
                     line.text.find("Is IDP Server Online ? false (considering OFFLINE) - URL: "
                                    "'https://127.0.0.1:9/R/' - Response exception: ") !=
                         std::string::npos;
    EXPECT_TRUE(probeLine);
}

TEST_F(OnlineCheckTest, TheFirstServerToAnswerOnlineWinsAndSignsLaterRequests)
{
    Gate firstMayAnswer;
    std::atomic<bool> firstAnswered{false};
    transport_->setHandler([&](const nc::http::Request& request) {
        // Probes use HEAD, so any other method is the signed request and gets a success answer at
        // once.
        if (request.method != "HEAD") return makeResponse(200, R"({"status":"success"})");
        if (request.url.host == "one") {
            firstMayAnswer.wait();
            firstAnswered = true;
            return makeResponse(200, "");
        }
        // Server "one" comes first in the configuration but is held at the gate, and "three" may
        // well answer first, though with 500. Only "two" can win, which shows that neither the
        // configured order nor the first answer as such decides.
        if (request.url.host == "two") return makeResponse(200, "");
        return makeResponse(500, "", "Internal Server Error");
    });
    const auto client = makeClient(qvtest::configurationFor(
        {{"id-one", "01", "https://one/R"}, {"id-two", "02", "https://two/R"},
         {"id-three", "03", "https://three/R"}}));

    // Returns although the probe of "one" is still blocked. A check that waited for all servers
    // would hang here, because the gate is opened further down.
    EXPECT_TRUE(client->IsOnline());
    client->jsonRequest("/auth", "POST", {{"a", 1}}, false, {}, {});
    const auto posts = transport_->requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    // URL and signature are checked together: both have to come from the same server record, or
    // the request would reach one server with the credentials of another.
    EXPECT_EQ(posts[0].url.full, "https://two/R/api/v2/auth");
    EXPECT_EQ(signingId(posts[0]), "id-two");

    // Has to happen before the test ends: the probe of "one" uses the gate and the flag by
    // reference, and both are locals of this test.
    firstMayAnswer.open();
    while (!firstAnswered) std::this_thread::yield();
    // The late answer changes nothing.
    EXPECT_EQ(client->cachedConnectionStatus()->apiId, "id-two");
}

// A probe outlives the check when another server answered first: until it has ended it keeps the
// module in use (DllCanUnloadNow reads the same counter), so the module is never unloaded under it.
TEST_F(OnlineCheckTest, AProbeStillRunningKeepsTheModuleInUseUntilItHasEnded)
{
    Gate slowMayAnswer;
    transport_->setHandler([&](const nc::http::Request& request) {
        if (request.url.host == "slow") slowMayAnswer.wait();
        return makeResponse(200, "");
    });
    const auto client = makeClient(qvtest::configurationFor(
        {{"id-slow", "01", "https://slow/R"}, {"id-fast", "02", "https://fast/R"}}));
    const auto moduleReferences = [] { return nc::moduleReferenceCounter().load(); };
    // Probes left over from earlier tests may still be winding down. Starting from zero makes sure
    // that the reference counted below belongs to the slow probe.
    ASSERT_TRUE(qvtest::eventually([&] { return moduleReferences() == 0; }));

    EXPECT_TRUE(client->IsOnline());
    EXPECT_EQ(client->cachedConnectionStatus()->apiId, "id-fast");
    // Polled rather than read once, because the fast probe may hold its own reference for a moment
    // after its answer has been taken. The count then settles at 1, for the slow probe.
    EXPECT_TRUE(qvtest::eventually([&] { return moduleReferences() == 1; }));

    // Lets the slow probe finish, and the count dropping to 0 shows that it gave its reference
    // back.
    slowMayAnswer.open();
    EXPECT_TRUE(qvtest::eventually([&] { return moduleReferences() == 0; }));
}

TEST_F(OnlineCheckTest, WithEveryServerOfflineTheCheckWaitsForAllOfThem)
{
    std::atomic<int> answered{0};
    transport_->setHandler([&](const nc::http::Request&) -> nc::http::Response {
        ++answered;
        throw nc::http::TimeoutConnectException("late");
    });
    const auto client = makeClient(qvtest::configurationFor(
        {{"a", "01", "https://a/R"}, {"b", "02", "https://b/R"}, {"c", "03", "https://c/R"}}));
    const auto lines = qvtest::logged([&] { EXPECT_FALSE(client->IsOnline()); });
    // Exact without any waiting: "offline" may be returned only after the last server has failed,
    // so the three increments have happened by then.
    EXPECT_EQ(answered, 3);
    EXPECT_TRUE(contains(lines, {"WARN", "    No online servers available"}));
    // The launch line names the server as configured, so it has no trailing slash, unlike the URL
    // in the probe's own result line.
    for (const char* host : {"a", "b", "c"})
        EXPECT_TRUE(contains(lines, {"DEBUG", std::string("    Launching background task: "
                                                          "checkConnectionStatus for 'https://") +
                                                  host + "/R'"}));
}

TEST_F(OnlineCheckTest, AnOfflineAnswerStaysUntilTheCacheIsInvalidated)
{
    std::atomic<int> status{500};
    // Only HEAD follows the changing status; other requests succeed throughout. The result of
    // Invoke therefore depends on the online check alone.
    transport_->setHandler([&](const nc::http::Request& request) {
        return request.method == "HEAD" ? makeResponse(status, "")
                                        : makeResponse(200, R"({"status":"success"})");
    });
    const auto client = makeClient("https://h/R");
    EXPECT_FALSE(client->IsOnline());
    // The server is back from here on, but the client cannot notice it while the offline answer is
    // cached.
    status = 200;
    EXPECT_FALSE(client->IsOnline());
    EXPECT_EQ(client->Invoke(user_, "sms", "f"), 1327);
    // The one request is the first HEAD. The second IsOnline() and the Invoke were both answered
    // from the cache.
    EXPECT_EQ(transport_->requests().size(), 1u);

    // Invalidating just empties the cache and logs one line; it starts no probe itself.
    const auto lines = qvtest::logged([&] { client->InvalidateIsOnlineCache(); });
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {"DEBUG", "nc::idp_detail::AuthenticatorImpl::InvalidateIsOnlineCache()"}}));
    EXPECT_FALSE(client->cachedConnectionStatus().has_value());
    // Invoke finds the cache empty and runs the check itself before it sends. That gives the
    // second HEAD, followed by the one POST.
    EXPECT_EQ(client->Invoke(user_, "sms", "f"), 0);
    EXPECT_EQ(transport_->requests("HEAD").size(), 2u);
    EXPECT_EQ(transport_->requests("POST").size(), 1u);
}

TEST_F(OnlineCheckTest, ConcurrentCallsOnAnEmptyCacheMakeOneProbeRound)
{
    Gate probeMayAnswer;
    std::atomic<int> probing{0};
    // Counts the probes that are past the gate, so the test can wait for both before the locals
    // they refer to are destroyed.
    std::atomic<int> answered{0};
    transport_->setHandler([&](const nc::http::Request&) {
        ++probing;
        probeMayAnswer.wait();
        ++answered;
        return makeResponse(200, "");
    });
    const auto client = makeClient(qvtest::configurationFor(
        {{"a", "01", "https://a/R"}, {"b", "02", "https://b/R"}}));

    std::atomic<int> online{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] { online += client->IsOnline() ? 1 : 0; });
    while (probing < 2) std::this_thread::yield();
    // Let the other callers reach the compute mutex while the probes hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    probeMayAnswer.open();
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(online, 4);
    // Two servers give two probes for all four callers together. If each caller ran its own check,
    // there could be up to eight.
    EXPECT_EQ(transport_->requests("HEAD").size(), 2u);
    // The probe whose answer nobody read is done with the test's objects.
    while (answered < 2) std::this_thread::yield();
}

TEST_F(OnlineCheckTest, AnInvalidationDuringAComputationIsFollowedByItsAnswer)
{
    Gate probeMayAnswer;
    std::atomic<bool> probing{false};
    transport_->setHandler([&](const nc::http::Request&) {
        probing = true;
        probeMayAnswer.wait();
        return makeResponse(200, "");
    });
    const auto client = makeClient("https://h/R");
    std::thread caller([&] { EXPECT_TRUE(client->IsOnline()); });
    while (!probing) std::this_thread::yield();
    // Has to return while the check is still running. If it waited for the check to end, the test
    // would deadlock, because the gate is opened on the next line.
    client->InvalidateIsOnlineCache();
    probeMayAnswer.open();
    caller.join();

    // The check stores its answer after the invalidation, so the cache ends up filled and a server
    // is selected. The caller that was told "online" can go on to send its request.
    const auto cached = client->cachedConnectionStatus();
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->online);
    EXPECT_EQ(client->selectedServer().host, "https://h/R");
}

TEST_F(OnlineCheckTest, ARequestWhoseServerWasForgottenMeanwhileFailsAsOffline)
{
    // Another thread invalidates the cache right after the request's online check answered.
    class ForgettingClient : public nc::idp_detail::AuthenticatorImpl {
    public:
        using AuthenticatorImpl::AuthenticatorImpl;
        bool IsOnline() override
        {
            // Invoke reaches this override through the virtual call, so the cache is emptied
            // between the online check and the choice of the server, without needing a second
            // thread.
            const bool online = AuthenticatorImpl::IsOnline();
            InvalidateIsOnlineCache();
            return online;
        }
    };
    ForgettingClient client(qvtest::configurationFor({{"id1", "0a1B", "https://h/R"}}),
                            transport_->factory());
    // IsOnline() said true, yet no server is left to take a URL and credentials from. The request
    // has to look again and report the unreachable code instead of sending.
    EXPECT_EQ(client.Invoke(user_, "sms", "f"), 1327);
    EXPECT_TRUE(transport_->requests("POST").empty());
}

TEST_F(OnlineCheckTest, RequestsFromSeveralThreadsEachGetTheirOwnClient)
{
    // The client starts with an empty cache, so the four threads also compete for the first online
    // check.
    const auto client = makeClient("https://h/R");
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (client->Invoke(user_, "sms", "f") == 0) ++succeeded;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(succeeded, 4);
    const auto posts = transport_->requests("POST");
    ASSERT_EQ(posts.size(), 4u);
    // The requests share one id although each has its own HTTP client, because the id belongs to
    // the process.
    for (const auto& post : posts)
        EXPECT_EQ(headerValue(post.headers, "X-Request-ID"),
                  headerValue(posts[0].headers, "X-Request-ID"));
    // One client for the probe and one for each request.
    EXPECT_EQ(transport_->clientsMade(), 5);
}

}  // namespace
