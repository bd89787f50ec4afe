// The HTTP message records, their log forms and the exception family of the transport.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "http/exceptions.h"
#include "http/message.h"

namespace {

using namespace nc::http;

template <typename T>
std::string printed(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(HttpMessageTest, RequestsAndResponsesPrintAsOneLine)
{
    EXPECT_EQ(printed(Request("GET", nc::Url("https://server/a"), 30)), "GET https://server/a");

    Response response;
    response.status = 404;
    response.reason = "Not Found";
    EXPECT_EQ(printed(response), "404 Not Found");
}

TEST(HttpMessageTest, AddHeaderAppendsEvenForANameThatIsThere)
{
    Request request("POST", nc::Url("https://server/a"), 30);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.body.empty());
    request.addHeader("X-A", "1");
    request.addHeader("x-a", "2");
    request.addHeader("X-A", "3");
    EXPECT_EQ(request.headers, (Headers{{"X-A", "1"}, {"x-a", "2"}, {"X-A", "3"}}));
}

struct ExceptionCase {
    const char* name;
    std::function<void()> raise;
    std::int32_t code;
    bool isTimeout;
};

TEST(HttpExceptionTest, EachClassHasItsCodeAndTheCommonContext)
{
    const std::vector<ExceptionCase> cases = {
        {"Exception(detail)", [] { throw Exception("d"); }, 1137, false},
        {"Exception(code, detail)", [] { throw Exception(1330, "d"); }, 1330, false},
        {"ConnectionException", [] { throw ConnectionException(1327, "d"); }, 1327, false},
        {"CantConnectException", [] { throw CantConnectException("d"); }, 1327, false},
        {"FailedConnectException", [] { throw FailedConnectException("d"); }, 1328, false},
        {"TimeoutConnectException", [] { throw TimeoutConnectException("d"); }, 1337, true},
        {"NameResolutionException", [] { throw NameResolutionException("d"); }, 1326, false},
        {"NameResolutionTimeoutException", [] { throw NameResolutionTimeoutException("d"); }, 1326,
         true},
        {"TimeoutSendException", [] { throw TimeoutSendException("d"); }, 1337, true},
        {"TimeoutRecvException", [] { throw TimeoutRecvException("d"); }, 1337, true},
        {"InvalidRequestException", [] { throw InvalidRequestException("d"); }, 1329, false},
        {"InvalidResponseException", [] { throw InvalidResponseException("d"); }, 1330, false},
        {"SecurityException", [] { throw SecurityException(1336, "d"); }, 1336, false},
        {"InvalidCAException", [] { throw InvalidCAException("d"); }, 1333, false},
        {"InvalidCNException", [] { throw InvalidCNException("d"); }, 1334, false},
        {"InvalidCertDateException", [] { throw InvalidCertDateException("d"); }, 1335, false},
        {"CertErrorException", [] { throw CertErrorException("d"); }, 1336, false},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const nc::Exception& e) {
            EXPECT_STREQ(e.what(), "nc::http::Exception: d");
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_NE(dynamic_cast<const Exception*>(&e), nullptr) << "not an nc::http::Exception";
            EXPECT_EQ(dynamic_cast<const TimeoutException*>(&e) != nullptr, c.isTimeout);
        }
        // A catch of the marker type takes exactly the time-outs.
        bool caughtAsTimeout = false;
        try {
            c.raise();
        } catch (const TimeoutException&) {
            caughtAsTimeout = true;
        } catch (const nc::Exception&) {
        }
        EXPECT_EQ(caughtAsTimeout, c.isTimeout);
    }
}

TEST(HttpExceptionTest, TheClassesNestAsTheTransportCatchesThem)
{
    const auto caughtAs = [](const std::function<void()>& raise) {
        try {
            raise();
        } catch (const CantConnectException&) {
            return std::string("CantConnect");
        } catch (const ConnectionException&) {
            return std::string("Connection");
        } catch (const NameResolutionException&) {
            return std::string("NameResolution");
        } catch (const SecurityException&) {
            return std::string("Security");
        } catch (const Exception&) {
            return std::string("Exception");
        }
        return std::string("nothing");
    };
    EXPECT_EQ(caughtAs([] { throw CantConnectException("d"); }), "CantConnect");
    EXPECT_EQ(caughtAs([] { throw TimeoutConnectException("d"); }), "Connection");
    EXPECT_EQ(caughtAs([] { throw FailedConnectException("d"); }), "Connection");
    EXPECT_EQ(caughtAs([] { throw NameResolutionTimeoutException("d"); }), "NameResolution");
    EXPECT_EQ(caughtAs([] { throw InvalidCertDateException("d"); }), "Security");
    EXPECT_EQ(caughtAs([] { throw TimeoutRecvException("d"); }), "Exception");

}

}  // namespace
