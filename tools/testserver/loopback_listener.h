// Accepts connections on a port of 127.0.0.1 (an ephemeral one unless given) until its io_context
// stops, each new socket on a strand of its own.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qvtestserver {

class LoopbackListener {
public:
    using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

    // Throws boost::system::system_error (a std::runtime_error) when it cannot listen.
    LoopbackListener(boost::asio::io_context& io, OnAccept onAccept, std::uint16_t port = 0);
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void accept();

    boost::asio::io_context& io_;
    OnAccept onAccept_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
};

}  // namespace qvtestserver
