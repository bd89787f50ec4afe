/*
 * Runs one HTTP exchange through the WinINet calls and reports it as plain strings and numbers.
 * perform opens session, connection and request in that order, sets the options, sends, and then
 * reads the status, the headers and the body. The first call that fails ends the exchange and
 * leaves its name and error code in the Outcome. Whatever was opened by then is closed by the
 * destructor of a local handle list. queryInfo fetches the header texts and also checks how
 * HttpQueryInfoA counts its terminator.
 */
#include "tests/platform/wininet_client.h"

#include <algorithm>
#include <vector>

#include "platform/kernel32.h"

namespace qvtest {
namespace {

// Closes the handles opened so far, in reverse order.
class Handles {
public:
    ~Handles()
    {
        for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
    }
    HINTERNET keep(HINTERNET handle)
    {
        // A failed open is not stored, so the destructor sees real handles only; the null still
        // goes back for the caller to test.
        if (handle != nullptr) handles_.push_back(handle);
        return handle;
    }

private:
    std::vector<HINTERNET> handles_;
};

}  // namespace

bool queryInfo(HINTERNET request, DWORD level, std::string& text)
{
    DWORD length = 0;
    // With no buffer the call must fail with exactly this error and put the needed size into
    // length, terminator included: 4 for "200".
    if (HttpQueryInfoA(request, level, nullptr, &length, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // The filler is not NUL, so a NUL found at buffer[length] below must have been written by the
    // call.
    std::string buffer(length, '\x7f');
    const DWORD size = length;
    if (!HttpQueryInfoA(request, level, buffer.data(), &length, nullptr)) return false;
    if (length + 1 != size || buffer[length] != '\0') return false;  // one terminator after it
    text = buffer.substr(0, length);
    return true;
}

Outcome perform(const Call& call)
{
    Outcome outcome;
    Handles handles;
    auto failed = [&](const char* what) {
        // The error is copied before the return runs the Handles destructor, whose close calls
        // could overwrite the last error.
        outcome.error = GetLastError();
        outcome.failedCall = what;
        return outcome;
    };

    const HINTERNET session = handles.keep(InternetOpenA(
        call.agent.c_str(), call.proxy.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY,
        call.proxy.empty() ? nullptr : call.proxy.c_str(),
        call.bypass.empty() ? nullptr : call.bypass.c_str(), 0));
    if (session == nullptr) return failed("InternetOpenA");
    DWORD timeout = call.connectTimeoutMs;
    if (!InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout))
        return failed("InternetSetOptionW");
    const HINTERNET connection = handles.keep(InternetConnectA(
        session, call.host.c_str(), call.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (connection == nullptr) return failed("InternetConnectA");
    const HINTERNET request = handles.keep(
        HttpOpenRequestA(connection, call.method.c_str(), call.path.c_str(), nullptr, nullptr,
                         nullptr, call.secure ? INTERNET_FLAG_SECURE : 0, 0));
    if (request == nullptr) return failed("HttpOpenRequestA");
    // Set on the request itself, so it replaces what the request took over from the session.
    timeout = call.receiveTimeoutMs;
    if (!InternetSetOptionW(request, INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &timeout,
                            sizeof timeout))
        return failed("InternetSetOptionW");
    if (call.securityFlags != 0) {
        DWORD flags = 0;
        DWORD length = sizeof flags;
        if (!InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length))
            return failed("InternetQueryOptionW");
        // Adding to the queried flags keeps those the request already has, such as
        // SECURITY_FLAG_SECURE.
        flags |= call.securityFlags;
        if (!InternetSetOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
            return failed("InternetSetOptionW");
    }
    std::string body = call.body;
    if (!HttpSendRequestA(request, call.headers.empty() ? nullptr : call.headers.c_str(),
                          static_cast<DWORD>(call.headers.size()),
                          body.empty() ? nullptr : body.data(), static_cast<DWORD>(body.size())))
        return failed("HttpSendRequestA");
    if (!queryInfo(request, HTTP_QUERY_STATUS_CODE, outcome.statusCode) ||
        !queryInfo(request, HTTP_QUERY_STATUS_TEXT, outcome.statusText) ||
        !queryInfo(request, HTTP_QUERY_RAW_HEADERS, outcome.rawHeaders))
        return failed("HttpQueryInfoA");
    for (;;) {
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0))
            return failed("InternetQueryDataAvailable");
        if (available == 0) break;
        // One report may exceed the buffer: 20000 available bytes take a read of 16384 and, if
        // that is filled, one of 3616.
        while (available > 0) {
            char buffer[16384];
            DWORD read = 0;
            if (!InternetReadFile(request, buffer, std::min<DWORD>(available, sizeof buffer),
                                  &read))
                return failed("InternetReadFile");
            if (read == 0) break;
            outcome.body.append(buffer, read);
            available -= read;
            ++outcome.reads;
        }
    }
    return outcome;
}

}  // namespace qvtest
