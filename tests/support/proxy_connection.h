// One connection of the test proxy: reads a request, then opens a tunnel, forwards the request or
// refuses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/connect_proxy.h"

namespace qvtest {

struct ProxySettings {
    ProxyFaults faults;
    // The base64 text "Proxy-Authorization: Basic" must carry; empty: no credentials needed.
    std::string credentials;
};

// Records a request and gives the settings to serve it with.
using ProxyRecorder = std::function<ProxySettings(const ProxyRequest&)>;

// Serves `socket` (accepted on a strand) until both sides are done. `record` must outlive the
// socket's io_context run.
void serveProxyConnection(boost::asio::ip::tcp::socket socket, std::uint64_t id,
                          const ProxyRecorder& record);

}  // namespace qvtest
