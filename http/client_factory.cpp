/*
 * Builds a new HTTP client for a caller that sees only the Client interface. The configuration
 * overload picks the implementation and settles the proxy, then hands plain values to the second
 * overload, which constructs the asynchronous client.
 */
#include "http/client_factory.h"

#include "http/async_client.h"
#include "http/legacy_client.h"
#include "http/proxy.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/configuration.h"

namespace nc::http {

std::shared_ptr<Client> createClient(const Configuration& configuration)
{
    QV_TRACE(logging::DEBUG, "with_conf_info");
    // Tested before the proxy lookup, so the legacy client gets the whole configuration and no
    // proxy settings worked out here.
    if (configuration.legacy_http_communication) return createLegacyClient(configuration);

    const ProxySettings proxy = configuredOrSystemProxy(
        configuration.proxy_server, configuration.proxy_bypass, logging::TRACE);
    return createClient(proxy.server, proxy.bypass, configuration.allow_self_signed,
                        configuration.ssl_security_level, configuration.ssl_certificate_path);
}

std::shared_ptr<Client> createClient(const std::string& proxy, const std::string& bypass,
                                     bool allowSelfSigned,
                                     std::optional<std::int32_t> securityLevel,
                                     const std::string& caPath)
{
    QV_TRACE(logging::TRACE, "with_proxy_info");
    // Nothing is cached: two calls with equal arguments give two separate clients.
    return std::make_shared<impl::HttpClientImpl>(proxy, bypass, allowSelfSigned, securityLevel,
                                                  caPath);
}

}  // namespace nc::http
