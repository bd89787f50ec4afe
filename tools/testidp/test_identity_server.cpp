/*
 * Ties the test server together: every request enters Impl::handle, which lets serve choose the
 * answer, logs a record of it and arranges for the time spent to be filled in later. In serve,
 * probes and the reset page are answered without a signature, while API requests must pass
 * RequestCheck before a script or IdentityService answers them. Tests steer this from other
 * threads through queued scripts, the observer and the log, so scripts and observer share one
 * mutex. The public class forwards its calls to Impl.
 */
#include "tools/testidp/test_identity_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "tools/testidp/api_route.h"
#include "tools/testidp/reset_page.h"
#include "tools/testidp/identity_service.h"
#include "tools/testidp/request_check.h"
#include "tools/testidp/wire_text.h"
#include "tools/testserver/record_log.h"
#include "tools/testserver/test_server.h"

namespace qvtestidp {
namespace {

using qvtestserver::Answer;
using qvtestserver::RecordedRequest;

// The realm a client works out from its server URL: split at every "/", the next-to-last piece
// when the URL ends in "/", else the last one.
std::string realmOf(const std::string& url)
{
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = url.find('/', start);
        pieces.push_back(url.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces.size() >= 3 && url.ends_with("/") ? pieces[pieces.size() - 2] : pieces.back();
}

}  // namespace

// Outside the anonymous namespace: TestIdentityServer::Impl, a class of the public header, keeps
// a queue of them.
struct ScriptEntry {
    AnswerScript script;
    int remaining;  // kAlways: never used up
};

// These names are also the keys of ServerConfig::answerDelays and what endpointNamed looks up, so
// renaming one changes configurations as well as log lines.
const char* endpointName(Endpoint endpoint)
{
    switch (endpoint) {
    case Endpoint::Probe: return "Probe";
    case Endpoint::Factors: return "Factors";
    case Endpoint::DeliverPasscode: return "DeliverPasscode";
    case Endpoint::PushRequest: return "PushRequest";
    case Endpoint::PushPoll: return "PushPoll";
    case Endpoint::LinkPoll: return "LinkPoll";
    case Endpoint::ValidatePasscode: return "ValidatePasscode";
    case Endpoint::RetrieveSeed: return "RetrieveSeed";
    case Endpoint::ValidateOath: return "ValidateOath";
    case Endpoint::ValidateYubikey: return "ValidateYubikey";
    case Endpoint::ValidateKba: return "ValidateKba";
    case Endpoint::ValidatePin: return "ValidatePin";
    case Endpoint::Adaptive: return "Adaptive";
    case Endpoint::FidoBegin: return "FidoBegin";
    case Endpoint::FidoComplete: return "FidoComplete";
    case Endpoint::HotpCounter: return "HotpCounter";
    case Endpoint::ThrottleReset: return "ThrottleReset";
    case Endpoint::Authenticated: return "Authenticated";
    case Endpoint::ResetPage: return "ResetPage";
    case Endpoint::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::optional<Endpoint> endpointNamed(std::string_view name)
{
    // Relies on Probe being the first enumerator and Unknown the last, with no gaps; a new
    // endpoint belongs between them and needs its own case in endpointName.
    for (int e = static_cast<int>(Endpoint::Probe); e <= static_cast<int>(Endpoint::Unknown); ++e)
        if (name == endpointName(static_cast<Endpoint>(e))) return static_cast<Endpoint>(e);
    return std::nullopt;
}

struct TestIdentityServer::Impl {
    Impl(ServerConfig configuration, const qvtestserver::TlsIdentity* tls, std::uint16_t port)
        : config(std::move(configuration)),
          service(config),
          server(tls != nullptr ? std::make_unique<qvtestserver::TestServer>(*tls, port)
                                : std::make_unique<qvtestserver::TestServer>(port)),
          scheme(tls != nullptr ? "https" : "http"),
          baseUrl(scheme + "://" + config.host + ":" + std::to_string(server->port()) +
                  config.urlPath),
          realm(realmOf(baseUrl)),
          probePath(config.urlPath.ends_with("/") || config.urlPath.ends_with("\\")
                        ? config.urlPath
                        : config.urlPath + "/"),
          check(config, realm)
    {
        // Set last, when every member that handle uses has been constructed.
        server->setHandler([this](const RecordedRequest& request) { return handle(request); });
    }

    // The server goes first: no handler runs once it is gone.
    ~Impl() { server.reset(); }

    Answer handle(const RecordedRequest& request)
    {
        RequestRecord record;
        record.request = request;
        Answer answer = serve(request, record);
        // A raw or closed connection has no status of its own, and 0 is what requestLine prints as
        // "no answer".
        record.status = answer.closeWithoutAnswer || answer.raw ? 0 : answer.status;
        // Added to any delay the answer already has: 50 ms from a script and 200 ms configured
        // make 250 ms. The lookup has to come before the record is moved into the log.
        if (const auto delay = config.answerDelays.find(endpointName(record.endpoint));
            delay != config.answerDelays.end())
            answer.delay += delay->second;
        // The record enters the log before the answer goes out, so a test can see a request here
        // that still has no timeSpent. The ticket finds the record again later.
        const std::size_t ticket = log.add(std::move(record));
        // The connection calls back once the answer is over; a script's own callback still runs.
        answer.onAnswered = [this, ticket, scripts = std::move(answer.onAnswered)](
                                std::chrono::nanoseconds spent) {
            if (scripts) scripts(spent);
            answered(ticket, spent);
        };
        return answer;
    }

    // The observer hears of the answer before the record shows its time, so that a test that
    // waited for the time finds the observer done.
    void answered(std::size_t ticket, std::chrono::nanoseconds spent)
    {
        std::function<void(const RequestRecord&)> observe;
        {
            // The observer is copied under the lock and called after it is released, so it may
            // itself call setObserver or set scripts without a deadlock.
            std::lock_guard lock(mutex);
            observe = observer;
        }
        if (observe) {
            // An update that changes nothing serves to fetch a copy of the record. The time is put
            // into that copy for the observer, and the logged record receives it below.
            std::optional<RequestRecord> record = log.update(ticket, [](RequestRecord&) {});
            if (record) {
                record->timeSpent = spent;
                observe(*record);
            }
        }
        log.update(ticket, [&](RequestRecord& r) { r.timeSpent = spent; });
    }

    Answer serve(const RecordedRequest& request, RequestRecord& record)
    {
        const std::string path = targetPath(request.target);
        if (request.method == "HEAD") {
            // The probe address is matched exactly, including its final slash. A HEAD elsewhere
            // gets 404, is not counted and uses up no script.
            if (path != probePath) {
                Answer elsewhere;
                elsewhere.status = 404;
                return elsewhere;
            }
            record.endpoint = Endpoint::Probe;
            ++heads;
            return scripted(Endpoint::Probe, request, record, [] { return Answer{}; });
        }
        if (const std::string resetPath = config.urlPath + "/sspr"; path == resetPath) {
            record.endpoint = Endpoint::ResetPage;
            return scripted(Endpoint::ResetPage, request, record,
                            [&] { return resetPageAnswer(request.method, resetPath); });
        }
        // Such a request is logged without being checked: record.checked and record.endpoint keep
        // their initial values.
        if (!path.starts_with(config.urlPath + "/api/"))
            return jsonAnswer(404, R"({"status":"not_found","message":"Unknown endpoint"})");

        // Routing comes before the check so that a refused request is still recorded under the
        // endpoint it was meant for.
        const ApiRoute route =
            routeApiRequest(request.method, path.substr(config.urlPath.size()), request.body);
        record.endpoint = route.endpoint;
        record.checked = true;
        record.refusal = check.refusal(request, path, &record.apiId);
        if (!record.refusal.empty())
            return jsonAnswer(
                401, R"({"status":"authentication_error","message":"Signature check failed"})");
        // Tested after the signature, so a badly signed request gets 401 even when the API is
        // disabled or the version is not served.
        if (!config.apiEnabled)
            return jsonAnswer(
                404,
                R"({"status":"not_found","message":"The requested resource cannot be found"})");
        const auto& versions = config.apiVersions;
        if (std::find(versions.begin(), versions.end(), route.version) == versions.end())
            return jsonAnswer(404, R"({"status":"not_found","message":"Unknown API version"})");
        // Scripts apply once all checks have passed, so a refused request does not use up one of a
        // script's turns.
        return scripted(route.endpoint, request, record,
                        [&] { return service.answer(route, request); });
    }

    // The answer of the first script set for `endpoint`, or `normal`'s.
    template <typename Normal>
    Answer scripted(Endpoint endpoint, const RecordedRequest& request, RequestRecord& record,
                    Normal normal)
    {
        AnswerScript script;
        {
            std::lock_guard lock(mutex);
            auto& queue = scripts[endpoint];
            if (!queue.empty()) {
                // Copied out because pop_front may destroy the entry, and because the script runs
                // without the lock. With remaining at 2, the first request leaves 1 and the second
                // brings it to 0 and removes the entry; a kAlways entry stays in front and hides
                // those queued behind it.
                script = queue.front().script;
                if (queue.front().remaining != kAlways && --queue.front().remaining == 0)
                    queue.pop_front();
            }
        }
        if (!script) return normal();
        record.scripted = true;
        // The normal answer is handed over, not computed first, so the service's counters and
        // sessions stay untouched unless the script asks for it.
        return script(Exchange(request, endpoint, normal));
    }

    // The order of these members is the order of their construction: service and check keep
    // references to config, baseUrl needs the port the server really got, and realm is worked out
    // from baseUrl.
    const ServerConfig config;
    IdentityService service;
    std::unique_ptr<qvtestserver::TestServer> server;
    const std::string scheme;
    const std::string baseUrl;
    const std::string realm;
    // The configured path with a final slash: "/qvrealm" becomes "/qvrealm/", and an empty path
    // becomes "/".
    const std::string probePath;
    RequestCheck check;

    // Guards scripts and observer; heads is atomic and is counted without it.
    std::mutex mutex;
    std::map<Endpoint, std::deque<ScriptEntry>> scripts;
    std::function<void(const RequestRecord&)> observer;
    qvtestserver::RecordLog<RequestRecord> log;
    std::atomic<std::size_t> heads{0};
};

TestIdentityServer::TestIdentityServer(ServerConfig config, const qvtestserver::TlsIdentity& tls,
                                       std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(config), &tls, port))
{
}

TestIdentityServer::TestIdentityServer(ServerConfig config, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(config), nullptr, port))
{
}

TestIdentityServer::~TestIdentityServer() = default;

std::uint16_t TestIdentityServer::port() const { return impl_->server->port(); }

std::string TestIdentityServer::baseUrl() const { return impl_->baseUrl; }

std::string TestIdentityServer::realm() const { return impl_->realm; }

void TestIdentityServer::setEndpointAnswer(Endpoint endpoint, qvtestserver::Answer answer,
                                           int times)
{
    // A fixed answer is a script that ignores the exchange and returns a fresh copy each time, so
    // it queues with other scripts.
    setEndpointScript(
        endpoint, [answer = std::move(answer)](const Exchange&) { return answer; }, times);
}

void TestIdentityServer::setEndpointScript(Endpoint endpoint, AnswerScript script, int times)
{
    // Zero adds nothing, and any negative number means without end. Entries are used in the order
    // they were added: one set for 2 times and then one for 1 time cover three requests, after
    // which the normal answers return.
    if (times == 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[endpoint].push_back({std::move(script), times < 0 ? kAlways : times});
}

void TestIdentityServer::clearEndpointScripts()
{
    std::lock_guard lock(impl_->mutex);
    // A request that has already taken its copy of a script still finishes with it.
    impl_->scripts.clear();
}

void TestIdentityServer::setApprovalScript(const std::string& reference,
                                           std::vector<std::string> words)
{
    impl_->service.setApprovalScript(reference, std::move(words));
}

std::vector<RequestRecord> TestIdentityServer::requests() const { return impl_->log.records(); }

bool TestIdentityServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    return impl_->log.waitFor(count, timeout);
}

bool TestIdentityServer::waitForAnswers(std::size_t count, std::chrono::milliseconds timeout) const
{
    // Counts the logged records whose time is known, which answered sets after the observer has
    // returned. Records removed by clearRequests no longer count towards the number.
    return impl_->log.waitUntil(
        [count](const std::vector<RequestRecord>& records) {
            return static_cast<std::size_t>(std::count_if(
                       records.begin(), records.end(),
                       [](const RequestRecord& r) { return r.timeSpent.has_value(); })) >= count;
        },
        timeout);
}

void TestIdentityServer::clearRequests() { impl_->log.clear(); }

// Counts probes since the server started, scripted ones included; clearRequests does not reset it.
std::size_t TestIdentityServer::headCount() const { return impl_->heads; }

std::size_t TestIdentityServer::throttleResets() const { return impl_->service.throttleResets(); }

std::optional<std::string> TestIdentityServer::deliveredPasscode(const std::string& userId) const
{
    return impl_->service.deliveredPasscode(userId);
}

std::optional<std::int64_t> TestIdentityServer::oathCounter(const std::string& userId,
                                                            const std::string& factorId) const
{
    return impl_->service.oathCounter(userId, factorId);
}

std::optional<std::uint32_t> TestIdentityServer::fidoSignCount(
    const std::string& userId, const std::string& credentialId) const
{
    return impl_->service.fidoSignCount(userId, credentialId);
}

void TestIdentityServer::setObserver(std::function<void(const RequestRecord&)> observer)
{
    // Takes effect for answers that finish from now on; an empty function turns reporting off.
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

}  // namespace qvtestidp
