/*
 * Runs one HTTP exchange as a chain of asynchronous steps: the handshake under TLS, reading,
 * asking the responder, an optional delay, writing and closing. Each step is started from the
 * completion of the one before, and the shared pointers held by the pending handlers keep the
 * connection object alive once serveConnection has returned. A failed step starts no further one,
 * so the object then goes with its last handler.
 */
#include "tools/testserver/server_connection.h"

#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tools/testserver/answer_format.h"
#include "tools/testserver/lingering_close.h"
#include "tools/testserver/request_parser.h"

namespace qvtestserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// How long the client has to answer the server's TLS close_notify.
constexpr std::chrono::seconds kClosingTime{5};

template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    // The timer takes the stream's executor so that its handler runs on the same strand as the
    // reads and writes. This needs stream_ to be declared before timer_.
    template <typename... StreamArgs>
    Connection(std::uint64_t id, const Responder& respond, StreamArgs&&... streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          timer_(stream_.get_executor()),
          id_(id),
          respond_(respond)
    {
    }

    void start()
    {
        // The branch is chosen at compile time because a plain stream has no async_handshake to
        // call.
        if constexpr (kTls) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const error_code& error) {
                                        if (!error) self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

private:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    void readRequest()
    {
        beast::http::async_read(
            stream_, buffer_, parser_,
            [self = this->shared_from_this()](const error_code& error, std::size_t) {
                if (!error) self->answerRequest();
            });
    }

    void answerRequest()
    {
        // Both fields are filled in before the responder is called, because TestServer's responder
        // copies the request into its log at that point.
        RecordedRequest& request = parser_.request();
        request.received = std::chrono::steady_clock::now();
        request.connectionId = id_;
        answer_ = respond_(request);
        headRequest_ = request.method == "HEAD";
        // A delay of zero or less is answered at once. One of 250 ms arms the timer instead, and
        // the thread is free for other connections meanwhile.
        if (answer_.delay <= std::chrono::milliseconds::zero()) return sendAnswer();
        timer_.expires_after(answer_.delay);
        timer_.async_wait([self = this->shared_from_this()](const error_code& error) {
            if (!error) self->sendAnswer();
        });
    }

    void sendAnswer()
    {
        // Checked after the delay, so a connection that is to end unanswered also waits first. The
        // observer is still told, though no byte was sent.
        if (answer_.closeWithoutAnswer) {
            answered();
            return closeGracefully();
        }
        // The text is kept in a member because async_write only refers to the buffer, which must
        // stay valid until the handler runs.
        output_ = formatAnswer(answer_, headRequest_);
        asio::async_write(stream_, asio::buffer(output_),
                          [self = this->shared_from_this()](const error_code& error, std::size_t) {
                              // A failed write is reported to the observer too, but only a
                              // complete one is followed by the orderly close.
                              self->answered();
                              if (!error) self->closeGracefully();
                          });
    }

    // The answer is over: tells its observer how long it took since the request was read.
    void answered()
    {
        if (!answer_.onAnswered) return;
        // The span covers the responder's own time, the delay and the write: a 200 ms delay gives
        // at least 200,000,000 ns.
        const auto spent = std::chrono::steady_clock::now() - parser_.request().received;
        answer_.onAnswered(std::chrono::duration_cast<std::chrono::nanoseconds>(spent));
    }

    // Ends the connection so that the client sees the whole answer and a clean end: TLS sends
    // close_notify and waits briefly for the client's; plain HTTP half-closes and lets the client
    // close first. The socket closes when the last handler lets go of it.
    void closeGracefully()
    {
        if constexpr (kTls) {
            // Without this deadline the shutdown could wait without end for a client that keeps
            // the connection open and never replies. The empty handler still has a purpose, as it
            // holds the stream until the shutdown is over.
            beast::get_lowest_layer(stream_).expires_after(kClosingTime);
            stream_.async_shutdown([self = this->shared_from_this()](const error_code&) {});
        } else {
            closeAfterPeer(stream_.release_socket());
        }
    }

    Stream stream_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    const Responder& respond_;
    beast::flat_buffer buffer_;
    RequestParser parser_;
    Answer answer_;
    bool headRequest_ = false;
    std::string output_;
};

}  // namespace

void serveConnection(asio::ip::tcp::socket socket, std::uint64_t id, asio::ssl::context* tls,
                     const Responder& respond)
{
    if (tls != nullptr)
        std::make_shared<Connection<TlsStream>>(id, respond, std::move(socket), *tls)->start();
    else
        std::make_shared<Connection<PlainStream>>(id, respond, std::move(socket))->start();
}

}  // namespace qvtestserver
