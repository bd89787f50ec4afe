// The failures of an HTTP exchange. Each message is "nc::http::Exception: " + the detail; each
// class fixes its program error code unless it takes one. Every time-out also derives from the
// marker TimeoutException, so a caller can catch all of them as one type:
//
//   Exception (code given, or 1137)
//   ├── ConnectionException (code given)
//   │   ├── CantConnectException 1327
//   │   ├── FailedConnectException 1328
//   │   └── TimeoutConnectException 1337, TimeoutException
//   ├── NameResolutionException 1326
//   │   └── NameResolutionTimeoutException 1326, TimeoutException
//   ├── TimeoutSendException 1337, TimeoutException
//   ├── TimeoutRecvException 1337, TimeoutException
//   ├── InvalidRequestException 1329
//   ├── InvalidResponseException 1330
//   ├── RequestCancelledException 1436 (the request's token was cancelled: given up unanswered)
//   └── SecurityException (code given)
//       ├── InvalidCAException 1333
//       ├── InvalidCNException 1334
//       ├── InvalidCertDateException 1335
//       └── CertErrorException 1336
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::http {

// Marks a time-out; holds nothing.
class TimeoutException {};

class Exception : public nc::Exception {
public:
    Exception(std::int32_t code, const std::string& detail);
    explicit Exception(const std::string& detail);  // code 1137
};

class ConnectionException : public Exception {
public:
    ConnectionException(std::int32_t code, const std::string& detail);
};

class CantConnectException : public ConnectionException {
public:
    explicit CantConnectException(const std::string& detail);
};

class FailedConnectException : public ConnectionException {
public:
    explicit FailedConnectException(const std::string& detail);
};

class TimeoutConnectException : public ConnectionException, public TimeoutException {
public:
    explicit TimeoutConnectException(const std::string& detail);
};

class NameResolutionException : public Exception {
public:
    explicit NameResolutionException(const std::string& detail);
};

class NameResolutionTimeoutException : public NameResolutionException, public TimeoutException {
public:
    explicit NameResolutionTimeoutException(const std::string& detail);
};

class TimeoutSendException : public Exception, public TimeoutException {
public:
    explicit TimeoutSendException(const std::string& detail);
};

class TimeoutRecvException : public Exception, public TimeoutException {
public:
    explicit TimeoutRecvException(const std::string& detail);
};

class InvalidRequestException : public Exception {
public:
    explicit InvalidRequestException(const std::string& detail);
};

class InvalidResponseException : public Exception {
public:
    explicit InvalidResponseException(const std::string& detail);
};

class RequestCancelledException : public Exception {
public:
    explicit RequestCancelledException(const std::string& detail);
};

class SecurityException : public Exception {
public:
    SecurityException(std::int32_t code, const std::string& detail);
};

class InvalidCAException : public SecurityException {
public:
    explicit InvalidCAException(const std::string& detail);
};

class InvalidCNException : public SecurityException {
public:
    explicit InvalidCNException(const std::string& detail);
};

class InvalidCertDateException : public SecurityException {
public:
    explicit InvalidCertDateException(const std::string& detail);
};

class CertErrorException : public SecurityException {
public:
    explicit CertErrorException(const std::string& detail);
};

}  // namespace nc::http
