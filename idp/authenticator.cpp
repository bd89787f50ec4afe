// Construction of the identity-server client and its online check: which configured server is
// reachable, probed once and cached until someone invalidates the answer.
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>
#include <utility>

#include <boost/core/demangle.hpp>

#include "http/client.h"
#include "http/client_factory.h"
#include "http/exceptions.h"
#include "http/url.h"
#include "idp/authenticator_impl.h"
#include "runtime/concurrent_queue.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"

namespace nc {

Authenticator::~Authenticator() = default;

std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration)
{
    QV_TRACE(logging::DEBUG);
    idp_detail::ClientFactory factory = [settings = configuration] {
        return http::createClient(settings);
    };
    return std::make_shared<idp_detail::AuthenticatorImpl>(configuration, std::move(factory));
}

}  // namespace nc

namespace nc::idp_detail {

using ConnectionStatus = Authenticator::ConnectionStatus;

AuthenticatorImpl::AuthenticatorImpl(Configuration configuration, ClientFactory clientFactory)
    : configuration_(std::move(configuration)), clientFactory_(std::move(clientFactory))
{
}

AuthenticatorImpl::~AuthenticatorImpl() = default;

std::string withTrailingSlash(const std::string& text)
{
    if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
    return text + "/";
}

ConnectionStatus checkConnectionStatus(const ClientFactory& clientFactory,
                                       const Configuration::Api& api,
                                       std::int32_t timeout) noexcept
{
    ConnectionStatus result;
    try {
        QV_TRACE(logging::DEBUG);
        const std::string url = withTrailingSlash(api.host);
        result.apiId = api.id;
        result.apiSecret = api.secret;
        result.host = api.host;
        static constexpr const char* kOffline = "Is IDP Server Online ? false (considering OFFLINE)";
        try {
            const std::shared_ptr<http::Client> client = clientFactory();
            const http::Request request("HEAD", Url(url), timeout);
            const http::Response response = client->SendRequest(request);
            result.online = response.status >= 200 && response.status < 400;
            result.reason = response.reason;
            result.httpStatus = response.status;
            logging::debug("Is IDP Server Online ? ", result.online ? "true" : "false",
                           " - URL: '", url, "'", " ", response.status, " ", "'", response.reason,
                           "'");
        } catch (const std::exception& e) {
            logging::warn(kOffline, " - URL: '", url, "'", " - Response exception: ",
                          boost::core::demangle(typeid(e).name()), " '", e.what(), "' ");
            result.online = false;
            result.reason.clear();
            result.httpStatus = 0;
        } catch (...) {
            logging::warn(kOffline, " - URL: '", url, "'",
                          " Response error: QV_EINVAL (considering OFFLINE)");
            result.online = false;
            result.reason.clear();
            result.httpStatus = 0;
        }
    } catch (...) {
        // Only the copies above can fail (memory): the server counts as offline.
        result.online = false;
    }
    return result;
}

bool AuthenticatorImpl::IsOnline()
{
    // Checked before the cache answers: whether this call waits depends on what another thread
    // did to the cache, so a caller holding a tile lock is wrong on every call.
    checkNoTileLockHeld("identity server online check");
    if (std::optional<ConnectionStatus> cached = cachedConnectionStatus()) return cached->online;

    QV_TRACE(logging::DEBUG);
    std::lock_guard compute(computeMutex_);
    if (std::optional<ConnectionStatus> cached = cachedConnectionStatus()) return cached->online;

    logging::debug("Is Online not calculated yet, going to search for the value...");
    if (configuration_.apis.empty()) {
        {
            std::lock_guard cache(cacheMutex_);
            cache_ = ConnectionStatus{};
        }
        logging::warn("No IDP servers configured, considering offline");
        return false;
    }

    // The computed answer is stored once, at the end: an InvalidateIsOnlineCache that ran during
    // the computation is followed by the computation's own answer, never by an emptied record.
    ConnectionStatus answer = computeConnectionStatus();
    if (!answer.online) answer = ConnectionStatus{};
    {
        std::lock_guard cache(cacheMutex_);
        cache_ = answer;
    }
    if (answer.online)
        logging::info("Using IDP server: '", answer.host, "'");
    else
        logging::warn("No online servers available");
    return answer.online;
}

ConnectionStatus AuthenticatorImpl::computeConnectionStatus()
{
    const std::int32_t timeout = configuration_.request_timeout;
    if (configuration_.apis.size() == 1)
        return checkConnectionStatus(clientFactory_, configuration_.apis.front(), timeout);

    // One detached probe per server, on a thread of the module (which keeps the module in use
    // until the probe has ended, runtime/module_thread.h). Each owns a share of the queue, its own
    // copies of the factory and the entry, and pushes exactly one result; later results are
    // dropped with the queue when the last probe lets go of it. A thread is detached as soon as it
    // runs, so a failure to start a later one leaves no joinable thread behind.
    auto results = std::make_shared<ConcurrentQueue<ConnectionStatus>>();
    std::size_t started = 0;
    for (const Configuration::Api& api : configuration_.apis) {
        logging::debug("Launching background task: ", "checkConnectionStatus", " for '", api.host,
                       "'");
        std::thread probe = startModuleThread(
            [results, factory = clientFactory_, api, timeout]() noexcept {
                try {
                    results->push(checkConnectionStatus(factory, api, timeout));
                } catch (...) {
                    // Only a failed allocation can get here; the waiter then counts one answer
                    // less, so push an offline record if at all possible.
                    try {
                        results->push(ConnectionStatus{});
                    } catch (...) {
                    }
                }
            });
        probe.detach();
        ++started;
    }

    for (std::size_t i = 1; i <= started; ++i) {
        logging::trace("Waiting connection status response... (", i, " of ", started, ")");
        ConnectionStatus result = results->pop();
        if (result.online) return result;
    }
    return ConnectionStatus{};
}

void AuthenticatorImpl::InvalidateIsOnlineCache()
{
    logging::debug(logging::cleanFunctionName(__PRETTY_FUNCTION__), "(", ")");
    std::lock_guard cache(cacheMutex_);
    cache_.reset();
}

std::optional<ConnectionStatus> AuthenticatorImpl::cachedConnectionStatus() const
{
    std::lock_guard cache(cacheMutex_);
    return cache_;
}

ConnectionStatus AuthenticatorImpl::selectedServer()
{
    if (IsOnline()) {
        std::optional<ConnectionStatus> cached = cachedConnectionStatus();
        if (cached && cached->online) return std::move(*cached);
    }
    throw http::ConnectionException(err::QV_HTTP_CANNOT_CONNECT, "No host available, not IsOnline");
}

}  // namespace nc::idp_detail
