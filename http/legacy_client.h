// The HTTP client over the Windows Internet API (WinINet): one synchronous exchange per call,
// with WinINet doing the name lookup, the connection, the proxy, TLS and the certificate checks.
// The configuration's CA path and TLS security level do not reach it; allow_self_signed only
// forgives a certificate authority that is not trusted.
#pragma once

#include <memory>
#include <string>

#include "http/client.h"
#include "http/message.h"
#include "platform/wininet.h"

namespace nc {
struct Configuration;
}

namespace nc::http {

// The client for `configuration`: its proxy_server and proxy_bypass, or the system's proxy when
// proxy_server is empty, and its allow_self_signed. Throws nc::http::Exception (1137) when
// WinINet cannot open a session.
std::shared_ptr<Client> createLegacyClient(const Configuration& configuration);

// Throws the exception of the nc::http family for the WinINet error `error`, with `detail`:
// a time-out becomes TimeoutRecvException, the connection, name, certificate and HTTP errors
// their own classes, any other error nc::http::Exception (1137).
[[noreturn]] void throwWinInetError(DWORD error, const std::string& detail);

// The text HttpQueryInfoA gives for `infoLevel` on `request` (it may hold zero bytes, as the raw
// headers do); a failure goes through throwWinInetError.
std::string getWinInetResponseInfo(HINTERNET request, DWORD infoLevel);

// The whole response body of `request`, read in pieces of at most 16384 bytes; a failure goes
// through throwWinInetError. A body of more than 8 MiB (8388608 bytes, the asynchronous client's
// limit) is refused as that client refuses it, with InvalidResponseException (1330) "Receive:
// body limit exceeded", as soon as the bytes read pass the limit.
std::string getWinInetResponseContent(HINTERNET request);

// The header pairs of HTTP_QUERY_RAW_HEADERS text ("HTTP/1.1 200 OK\0Name: value\0...\0"), in
// order: lines without ':' (the status line) are skipped, the list ends at the first empty line.
// The name is everything before the first ':'; the value drops the blanks right after it.
Headers parseWinInetRawHeaders(const std::string& raw);

}  // namespace nc::http
