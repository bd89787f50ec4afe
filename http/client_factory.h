// Where HTTP clients come from: one new client per request, chosen and set up from the
// configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"

namespace nc {
struct Configuration;
}

namespace nc::http {

// The WinINet client when legacy_http_communication is set; otherwise the asynchronous client
// with the configured proxy_server and proxy_bypass, or the system's proxy settings when no proxy
// is configured, and the TLS settings. Throws what the client's construction throws.
std::shared_ptr<Client> createClient(const Configuration& configuration);

// The asynchronous client with these proxy and TLS settings.
std::shared_ptr<Client> createClient(const std::string& proxy, const std::string& bypass,
                                     bool allowSelfSigned,
                                     std::optional<std::int32_t> securityLevel,
                                     const std::string& caPath);

}  // namespace nc::http
