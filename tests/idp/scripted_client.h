// An HTTP client for the identity-server client's tests that never touches the network: each
// request is recorded and answered by the test's handler. A ScriptedTransport hands out such
// clients through the client factory of nc::idp_detail::AuthenticatorImpl and counts them.
//
// Tests that must show what goes over the wire use the test identity server on loopback instead;
// this one shows what the client builds and how it reads what it gets back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/message.h"
#include "idp/authenticator_impl.h"

namespace qvtest {

inline nc::http::Response makeResponse(std::int32_t status, const std::string& body,
                                       const std::string& reason = "OK",
                                       nc::http::Headers headers = {})
{
    nc::http::Response response;
    response.status = status;
    response.reason = reason;
    response.headers = std::move(headers);
    response.body.assign(body.begin(), body.end());
    return response;
}

class ScriptedTransport : public std::enable_shared_from_this<ScriptedTransport> {
public:
    using Handler = std::function<nc::http::Response(const nc::http::Request&)>;

    // Without a handler every HEAD answers 200 and every other request 200 {"status":"success"}.
    ScriptedTransport()
        : handler_([](const nc::http::Request& request) {
              return request.method == "HEAD" ? makeResponse(200, "")
                                               : makeResponse(200, R"({"status":"success"})");
          })
    {
    }

    void setHandler(Handler handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // A factory whose clients answer through this transport (kept alive by them).
    nc::idp_detail::ClientFactory factory()
    {
        std::shared_ptr<ScriptedTransport> self = shared_from_this();
        return [self] {
            ++self->clientsMade_;
            return std::make_shared<Client>(self);
        };
    }

    std::vector<nc::http::Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The recorded requests of one method.
    std::vector<nc::http::Request> requests(const std::string& method) const
    {
        std::vector<nc::http::Request> found;
        for (nc::http::Request& request : requests())
            if (request.method == method) found.push_back(std::move(request));
        return found;
    }
    int clientsMade() const { return clientsMade_; }

private:
    class Client : public nc::http::Client {
    public:
        explicit Client(std::shared_ptr<ScriptedTransport> transport)
            : transport_(std::move(transport))
        {
        }
        nc::http::Response SendRequest(const nc::http::Request& request) override
        {
            return transport_->answer(request);
        }

    private:
        std::shared_ptr<ScriptedTransport> transport_;
    };

    nc::http::Response answer(const nc::http::Request& request)
    {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        return handler(request);
    }

    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<nc::http::Request> requests_;
    std::atomic<int> clientsMade_{0};
};

// The value of the first header of that name; "" when there is none.
inline std::string headerValue(const nc::http::Headers& headers, const std::string& name)
{
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

inline std::string bodyText(const nc::http::Message& message)
{
    return std::string(message.body.begin(), message.body.end());
}

}  // namespace qvtest
