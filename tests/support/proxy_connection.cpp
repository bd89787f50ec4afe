/*
 * Serves one client connection of a test proxy. It reads a request head, passes the request to the
 * recorder and gets back the settings that decide credentials and faults; then it refuses, answers
 * with a fault, or connects to the target and copies bytes both ways. Each step starts the next
 * from its completion handler, which holds a shared pointer to the connection. The object
 * therefore lives as long as an operation is pending, and the sockets it still owns close when the
 * last handler is gone.
 */
#include "tests/support/proxy_connection.h"

#include <array>
#include <memory>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "tests/support/proxy_request.h"
#include "tools/testserver/answer_format.h"
#include "tools/testserver/lingering_close.h"

namespace qvtest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Bounds input_ as a whole; a read that fills it without finding the blank line ends with
// not_found.
constexpr std::size_t kHeadLimit = 64 * 1024;
// The over-long answer head: 20 fields of about 520 bytes, more than 10 KB in all.
constexpr int kFillerFields = 20;
constexpr std::size_t kFillerLength = 500;

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
public:
    ProxyConnection(asio::ip::tcp::socket socket, std::uint64_t id, const ProxyRecorder& record)
        : client_(std::move(socket)),
          target_(client_.get_executor()),
          timer_(client_.get_executor()),
          id_(id),
          record_(record)
    {
    }

    void start()
    {
        asio::async_read_until(client_, asio::dynamic_buffer(input_, kHeadLimit), "\r\n\r\n",
                               [self = shared_from_this()](const error_code& error,
                                                           std::size_t headSize) {
                                   if (!error) return self->readHead(headSize);
                                   // A head longer than the limit.
                                   if (error == asio::error::not_found) self->refuse(400);
                               });
    }

private:
    using Step = void (ProxyConnection::*)();
    using Buffer = std::array<char, 16384>;

    void readHead(std::size_t headSize)
    {
        headSize_ = headSize;
        // The last four bytes, two line ends, are cut off: a head of 24 bytes, CONNECT a:1
        // HTTP/1.1 and those four, is parsed as 20.
        std::optional<ProxyRequest> request =
            parseProxyRequest(std::string_view(input_).substr(0, headSize - 4));
        if (!request) return refuse(400);
        request->connectionId = id_;
        // The recorder sees each request that parses, before the credentials are checked, so
        // refused ones reach it too. The id must be set by then.
        settings_ = record_(*request);
        request_ = std::move(*request);
        // Of the settings, a forwarded request uses only the credentials; the delay and the other
        // faults apply to CONNECT.
        if (request_.method != "CONNECT") return forward();
        if (settings_.faults.delay <= std::chrono::milliseconds::zero()) return answerConnect();
        timer_.expires_after(settings_.faults.delay);
        timer_.async_wait([self = shared_from_this()](const error_code& error) {
            if (!error) self->answerConnect();
        });
    }

    bool authorized() const
    {
        return settings_.credentials.empty() ||
               carriesCredentials(request_, settings_.credentials);
    }

    void answerConnect()
    {
        if (settings_.faults.closeWithoutAnswer) return;  // the socket closes with this object
        if (!authorized()) return refuse(407);
        const ProxyTarget target = connectTarget(request_.target);
        if (target.refusal != 0) return refuse(target.refusal);
        // The order decides which answer wins: a fault status reaches only a client with accepted
        // credentials and a usable target, and no connection to the target is made for it.
        if (settings_.faults.status != 200) return answer(settings_.faults.status, faultFields());
        connectTo(target.endpoint, &ProxyConnection::openTunnel);
    }

    void forward()
    {
        if (!authorized()) return refuse(407);
        const ProxyTarget target = forwardTarget(request_.target);
        if (target.refusal != 0) return refuse(target.refusal);
        connectTo(target.endpoint, &ProxyConnection::forwardRequest);
    }

    void connectTo(const asio::ip::tcp::endpoint& endpoint, Step next)
    {
        // The client hears nothing until this attempt has succeeded or failed, so a 200 means that
        // the target is already connected.
        target_.async_connect(endpoint, [self = shared_from_this(), next](const error_code& error) {
            if (error) return self->refuse(502);
            ((*self).*next)();
        });
    }

    // The answer's extra fields the faults ask for.
    qvtestserver::HeaderList faultFields() const
    {
        qvtestserver::HeaderList fields = settings_.faults.extraHeaders;
        if (settings_.faults.overlongHeader)
            for (int i = 0; i < kFillerFields; ++i)
                fields.emplace_back("X-Filler-" + std::to_string(i),
                                    std::string(kFillerLength, 'x'));
        return fields;
    }

    void openTunnel()
    {
        output_ = qvtestserver::formatHead(200, "Connection established", faultFields());
        asio::async_write(client_, asio::buffer(output_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              // What the client sent after its request is the tunnel's first bytes.
                              if (!error) self->sendToTarget(self->input_.substr(self->headSize_));
                          });
    }

    // Passes on the head as the client sent it, with whatever came after it in the same reads.
    void forwardRequest() { sendToTarget(input_); }

    void sendToTarget(std::string bytes)
    {
        // Copying starts only after these bytes are out, which keeps them ahead of later ones and
        // keeps two writes to target_ from overlapping. With a head of 24 bytes and 30 in input_,
        // a tunnel sends 6 here.
        pending_ = std::move(bytes);
        asio::async_write(target_, asio::buffer(pending_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (error) return self->closeBoth();
                              self->pump(self->client_, self->target_, self->upstream_);
                              self->pump(self->target_, self->client_, self->downstream_);
                          });
    }

    // Copies what `from` sends to `to` until `from` ends its side; then ends the same side of `to`.
    // An error on either connection closes both.
    void pump(beast::tcp_stream& from, beast::tcp_stream& to, Buffer& buffer)
    {
        // The next read waits for the write to finish, so the buffer is not overwritten while in
        // use and a slow receiver holds back its sender. The references are to members, kept alive
        // by self.
        from.async_read_some(
            asio::buffer(buffer),
            [self = shared_from_this(), &from, &to, &buffer](const error_code& error,
                                                             std::size_t size) {
                // Only this direction ends: the other goes on, so an answer can still come back
                // after the client has finished sending.
                if (error == asio::error::eof) {
                    error_code ignored;
                    to.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                    return;
                }
                if (error) return self->closeBoth();
                asio::async_write(to, asio::buffer(buffer.data(), size),
                                  [self, &from, &to, &buffer](const error_code& error,
                                                              std::size_t) {
                                      if (error) return self->closeBoth();
                                      self->pump(from, to, buffer);
                                  });
            });
    }

    void closeBoth()
    {
        // Closing cancels the other direction's pending operation, whose handler then gets an
        // error and comes here too; closing again does no harm.
        client_.close();
        target_.close();
    }

    void refuse(int status) { answer(status, {}); }

    // Answers the client with `status` and `fields`, and closes the connection.
    void answer(int status, qvtestserver::HeaderList fields)
    {
        if (status == 407) fields.emplace_back("Proxy-Authenticate", "Basic realm=\"qvtest\"");
        // A 2xx answer to CONNECT has no body and so no framing field.
        if (status < 200 || status >= 300) {
            fields.emplace_back("Content-Length", "0");
            fields.emplace_back("Connection", "close");
        }
        output_ = qvtestserver::formatHead(status, qvtestserver::standardReason(status), fields);
        asio::async_write(client_, asio::buffer(output_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (!error) qvtestserver::closeAfterPeer(self->client_.release_socket());
                          });
    }

    // Declared before target_ and timer_, which are built from its executor.
    beast::tcp_stream client_;
    beast::tcp_stream target_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    // Held by reference, so the recorder must outlive the connection.
    const ProxyRecorder& record_;
    ProxySettings settings_;
    std::string input_;
    std::size_t headSize_ = 0;
    ProxyRequest request_;
    std::string output_;
    std::string pending_;
    Buffer upstream_{};
    Buffer downstream_{};
};

}  // namespace

void serveProxyConnection(asio::ip::tcp::socket socket, std::uint64_t id,
                          const ProxyRecorder& record)
{
    // Returns without waiting for the client; the handler of the first read then keeps the
    // connection alive. shared_from_this needs the shared pointer to exist, so the constructor
    // could not call start itself.
    std::make_shared<ProxyConnection>(std::move(socket), id, record)->start();
}

}  // namespace qvtest
