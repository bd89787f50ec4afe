/*
 * Gives each failure class its program error code and passes the detail up the constructor chain
 * to nc::Exception. The classes add no data of their own, so a handler tells failures apart by
 * type or by code.
 */
#include "http/exceptions.h"

#include "runtime/error_codes.h"

namespace nc::http {
namespace {

// Shared by the whole hierarchy: the message text names this context even for a derived class, so
// it does not show which class was thrown.
constexpr const char* kContext = "nc::http::Exception";

}  // namespace

Exception::Exception(std::int32_t code, const std::string& detail)
    : nc::Exception(code, kContext, detail)
{
}

// Delegates to the two-argument constructor, so the context is added in one place.
Exception::Exception(const std::string& detail) : Exception(err::QV_EFAIL, detail) {}

ConnectionException::ConnectionException(std::int32_t code, const std::string& detail)
    : Exception(code, detail)
{
}

CantConnectException::CantConnectException(const std::string& detail)
    : ConnectionException(err::QV_HTTP_CANNOT_CONNECT, detail)
{
}

FailedConnectException::FailedConnectException(const std::string& detail)
    : ConnectionException(err::QV_HTTP_CONNECTION_FAILED, detail)
{
}

// The TimeoutException base holds neither code nor detail; a handler that needs them must catch an
// Exception type.
TimeoutConnectException::TimeoutConnectException(const std::string& detail)
    : ConnectionException(err::QV_HTTP_TIMEOUT_ERROR, detail)
{
}

NameResolutionException::NameResolutionException(const std::string& detail)
    : Exception(err::QV_HTTP_CANNOT_RESOLVE_NAME, detail)
{
}

// Adds only the time-out marker. The code stays that of a failed lookup, 1326 and not 1337, so
// comparing codes with 1337 misses this time-out.
NameResolutionTimeoutException::NameResolutionTimeoutException(const std::string& detail)
    : NameResolutionException(detail)
{
}

// Shares its code with the connect and receive time-outs; only the type tells which step ran out
// of time.
TimeoutSendException::TimeoutSendException(const std::string& detail)
    : Exception(err::QV_HTTP_TIMEOUT_ERROR, detail)
{
}

TimeoutRecvException::TimeoutRecvException(const std::string& detail)
    : Exception(err::QV_HTTP_TIMEOUT_ERROR, detail)
{
}

InvalidRequestException::InvalidRequestException(const std::string& detail)
    : Exception(err::QV_HTTP_INVALID_REQUEST, detail)
{
}

InvalidResponseException::InvalidResponseException(const std::string& detail)
    : Exception(err::QV_HTTP_INVALID_RESPONSE, detail)
{
}

RequestCancelledException::RequestCancelledException(const std::string& detail)
    : Exception(err::LOGON_CANCELLED, detail)
{
}

SecurityException::SecurityException(std::int32_t code, const std::string& detail)
    : Exception(code, detail)
{
}

InvalidCAException::InvalidCAException(const std::string& detail)
    : SecurityException(err::QV_HTTP_CERT_INVALID_CA, detail)
{
}

InvalidCNException::InvalidCNException(const std::string& detail)
    : SecurityException(err::QV_HTTP_CERT_INVALID_CN, detail)
{
}

InvalidCertDateException::InvalidCertDateException(const std::string& detail)
    : SecurityException(err::QV_HTTP_CERT_INVALID_DATE, detail)
{
}

CertErrorException::CertErrorException(const std::string& detail)
    : SecurityException(err::QV_HTTP_CERT_ERROR, detail)
{
}

}  // namespace nc::http
