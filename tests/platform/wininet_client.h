// Drives the WinINet stand-in the way an HTTP client does (open, crack nothing, connect, open the
// request, set options, send, query the status and headers, read the body, close every handle),
// so that the tests can look at whole exchanges.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/wininet.h"
#include "platform/wininet.h"

namespace qvtest {

// A fresh simulated machine per test; every WinINet handle must be closed by the test's end.
class WinInetTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openWinInetHandles(), 0u);
        qvsim::reset();
    }
};

struct Call {
    std::string agent = "Quorvane";
    std::string proxy;  // empty: INTERNET_OPEN_TYPE_DIRECT
    std::string bypass;
    std::string host = "127.0.0.1";
    INTERNET_PORT port = 0;
    bool secure = false;
    std::string method = "GET";
    std::string path = "/";
    std::string headers;
    std::string body;
    DWORD connectTimeoutMs = 5000;
    DWORD receiveTimeoutMs = 5000;
    DWORD securityFlags = 0;  // added to the request's flags when not 0
};

struct Outcome {
    DWORD error = ERROR_SUCCESS;  // of the first call that failed
    std::string failedCall;
    std::string statusCode;
    std::string statusText;
    std::string rawHeaders;  // as HttpQueryInfoA reports it: without the list's last terminator
    std::string body;
    int reads = 0;  // InternetReadFile calls that returned bytes
};

Outcome perform(const Call& call);

// A raw header list as HTTP_QUERY_RAW_HEADERS gives it: every line followed by a NUL.
inline std::string rawHeaders(std::initializer_list<const char*> lines)
{
    std::string text;
    for (const char* line : lines) text += std::string(line) + '\0';
    return text;
}

// HttpQueryInfoA the way the client does it: a first call for the size, then the text.
bool queryInfo(HINTERNET request, DWORD level, std::string& text);

}  // namespace qvtest
