// One connection of the test server: reads a request, has it answered, sends the answer and
// closes.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "tools/testserver/answer.h"
#include "tools/testserver/recorded_request.h"

namespace boost::asio::ssl {
class context;
}

namespace qvtestserver {

// Records a request and gives its answer.
using Responder = std::function<Answer(const RecordedRequest&)>;

// Serves `socket` (accepted on a strand, so that its handlers never run at once) until the
// exchange is over. `tls`: serve TLS with this context, else plain HTTP. `tls` and `respond` must
// outlive the socket's io_context run.
void serveConnection(boost::asio::ip::tcp::socket socket, std::uint64_t id,
                     boost::asio::ssl::context* tls, const Responder& respond);

}  // namespace qvtestserver
