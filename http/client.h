// nc::http::Client: one synchronous HTTP exchange per call.
#pragma once

#include "http/message.h"

namespace nc::http {

class Client {
public:
    virtual ~Client();

    // Sends the request over a connection of its own and returns the complete response, whatever
    // its status; a failed exchange throws one of the exceptions of http/exceptions.h (and a URL,
    // method or proxy the client cannot use nc::InvalidUrl or nc::InvalidArgument). Never retries.
    virtual Response SendRequest(const Request& request) = 0;
};

}  // namespace nc::http
