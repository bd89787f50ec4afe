/*
 * Keeps a socket alive after its last answer byte by handing it to a self-owning object that
 * drains the peer's remaining input.
 */
#include "tools/testserver/lingering_close.h"

#include <array>
#include <chrono>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>

namespace qvtestserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::chrono::seconds kLingerLimit{5};

class Lingering : public std::enable_shared_from_this<Lingering> {
public:
    explicit Lingering(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

    void start()
    {
        boost::system::error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        // Set once and not renewed per read, so the limit covers the whole drain, even for a peer
        // that keeps sending.
        stream_.expires_after(kLingerLimit);
        readMore();
    }

private:
    void readMore()
    {
        // The handler's shared pointer is what keeps the object alive. On end of stream, timeout
        // or another error no new read starts, the last reference goes and the socket closes with
        // it.
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](const boost::system::error_code& error,
                                                            std::size_t) {
                                    if (!error) self->readMore();
                                });
    }

    beast::tcp_stream stream_;
    std::array<char, 4096> scratch_{};
};

}  // namespace

void closeAfterPeer(asio::ip::tcp::socket socket)
{
    std::make_shared<Lingering>(std::move(socket))->start();
}

}  // namespace qvtestserver
