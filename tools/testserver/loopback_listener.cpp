/*
 * Accepts loopback connections one after another and hands each socket to the callback.
 */
#include "tools/testserver/loopback_listener.h"

#include <boost/asio/strand.hpp>

namespace qvtestserver {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackListener::LoopbackListener(asio::io_context& io, OnAccept onAccept, std::uint16_t port)
    : io_(io),
      onAccept_(std::move(onAccept)),
      acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)),
      port_(acceptor_.local_endpoint().port())
{
    // With the context already running on other threads, the callback can be called before this
    // constructor returns.
    accept();
}

void LoopbackListener::accept()
{
    // Each connection gets its own strand, so handlers run through its executor do not overlap
    // even on several threads.
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const boost::system::error_code& error, tcp::socket socket) {
                               // Returns before touching any member, since the listener may
                               // already be destroyed when the cancelled accept reports.
                               if (error == asio::error::operation_aborted) return;
                               if (!error) onAccept_(std::move(socket));
                               accept();
                           });
}

}  // namespace qvtestserver
