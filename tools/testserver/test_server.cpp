/*
 * Ties the listener, the connections and the request log together behind TestServer. An accepted
 * socket becomes a connection, which calls the responder once its request is read; the responder
 * logs the request, runs the handler in force and hands the answer back. The log has its own
 * locks, as the pool's threads and the test's threads both use it.
 */
#include "tools/testserver/test_server.h"

#include <boost/asio/ssl/context.hpp>

#include "tools/testserver/io_pool.h"
#include "tools/testserver/loopback_listener.h"
#include "tools/testserver/record_log.h"
#include "tools/testserver/server_connection.h"
#include "tools/testserver/server_tls_context.h"

namespace qvtestserver {

namespace asio = boost::asio;
using asio::ip::tcp;

// Must stay at one address, since the lambdas capture `this` and connections keep a reference to
// `responder`. The listener is declared last so that all it uses exists before a connection can
// arrive.
struct TestServer::Impl {
    Impl(const TlsIdentity* identity, std::uint16_t port)
        : tls(identity != nullptr ? makeServerTlsContext(*identity) : nullptr),
          responder([this](const RecordedRequest& request) { return respond(request); }),
          listener(pool.context(),
                   [this](tcp::socket socket) {
                       serveConnection(std::move(socket), ++connections, tls.get(), responder);
                   },
                   port)
    {
    }

    // Members are destroyed in reverse order, the listener first, so the pool has to stop before
    // that begins.
    ~Impl() { pool.stop(); }

    Answer respond(const RecordedRequest& request)
    {
        // The returned copy of the handler runs with no lock held, so a handler may itself call
        // setHandler.
        const Handler current = log.record(request);
        if (!current) return Answer{};
        try {
            return current(request);
        } catch (const std::exception& e) {
            return failure(e.what());
        } catch (...) {
            // An exception let through here would come out of the io_context's run on a pool
            // thread.
            return failure("unknown exception");
        }
    }

    static Answer failure(std::string text)
    {
        Answer answer;
        answer.status = 500;
        answer.body = std::move(text);
        return answer;
    }

    // Declared before the pool: connections use them until the pool's context is gone.
    std::unique_ptr<asio::ssl::context> tls;
    ScriptedLog<RecordedRequest, Handler> log;
    Responder responder;
    std::uint64_t connections = 0;  // counted by the listener's accept handler only

    IoPool pool;
    LoopbackListener listener;
};

TestServer::TestServer(std::uint16_t port) : impl_(std::make_unique<Impl>(nullptr, port)) {}

TestServer::TestServer(const TlsIdentity& tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>(&tls, port))
{
}

TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const { return impl_->listener.port(); }

void TestServer::setHandler(Handler handler)
{
    impl_->log.changeScript([&](Handler& current) { current = std::move(handler); });
}

void TestServer::setAnswer(Answer answer)
{
    setHandler([answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> TestServer::requests() const { return impl_->log.records(); }

bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    return impl_->log.waitFor(count, timeout);
}

void TestServer::clear() { impl_->log.clear(); }

}  // namespace qvtestserver
