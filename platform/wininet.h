// The Windows Internet functions (HTTP over a session, connection and request handle) of the
// stand-in. The exchange itself runs over libcurl (platform/wininet_exchange.cpp); this header
// carries only the Windows shapes, so it stays light for every file that includes it.
//
// Behaviour the callers may rely on:
// - Handles are opaque values that are never reused. A null, unknown or closed handle fails with
//   ERROR_INVALID_HANDLE; a handle of the wrong kind with ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
// - InternetConnectA only records the server; HttpSendRequestA performs the whole exchange
//   (connection, TLS, request, the complete response) and keeps the response body for
//   InternetQueryDataAvailable and InternetReadFile. Redirects are not followed and no cookies
//   are kept: every status reaches the caller as received.
// - Every failing call returns FALSE or null and sets the thread's last error (GetLastError).
// - qvsim::injectFailure("<function name>", error) makes the next call of that function fail
//   with `error` before it does anything else; see platform/sim/wininet.h for the other controls.
#pragma once

#include "platform/windows_types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// ---- InternetOpenA ------------------------------------------------------------------------------
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;  // no system proxy on this machine: direct
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// ---- InternetConnectA ---------------------------------------------------------------------------
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;  // the scheme's default port
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// ---- HttpOpenRequestA flags -----------------------------------------------------------------------
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;

// ---- InternetCrackUrlA ----------------------------------------------------------------------------
using INTERNET_SCHEME = int;
constexpr INTERNET_SCHEME INTERNET_SCHEME_UNKNOWN = -1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_DEFAULT = 0;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 3;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 4;

// Escape sequences (%xx) in the user name, password, URL path and extra information are turned
// back into the characters they stand for. ICU_DECODE has the same effect here.
constexpr DWORD ICU_ESCAPE = 0x80000000;
constexpr DWORD ICU_DECODE = 0x10000000;

// Each component is asked for in one of two ways: a buffer and its size in bytes (the component
// is copied with a terminator, and the length becomes the component's length without it), or a
// null pointer with a non-zero length (the pointer is set into the caller's URL text and the
// length to the component's length; not allowed for decoded components with ICU_ESCAPE). A null
// pointer with length 0 leaves the component out. When the extra information ("?query#part") is
// left out, it stays part of the URL path. nScheme and nPort are always filled (the port is the
// scheme's default when the URL names none).
struct URL_COMPONENTSA {
    DWORD dwStructSize;
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
static_assert(sizeof(URL_COMPONENTSA) == 104);
static_assert(offsetof(URL_COMPONENTSA, nScheme) == 20);
static_assert(offsetof(URL_COMPONENTSA, lpszHostName) == 24);
static_assert(offsetof(URL_COMPONENTSA, nPort) == 36);
static_assert(offsetof(URL_COMPONENTSA, lpszUrlPath) == 72);
static_assert(offsetof(URL_COMPONENTSA, dwExtraInfoLength) == 96);

// ---- Options (4-byte DWORD values) ------------------------------------------------------------
// Set on a handle, an option is copied into the handles opened from it afterwards.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;          // milliseconds, default 60000
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;          // milliseconds, default 30000
constexpr DWORD INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT = 6;  // the same option
constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;          // request handles only

// The connect time-out bounds the TCP connection and the TLS handshake (0 or 0xFFFFFFFF: curl's
// own limit of 300 s). The receive time-out bounds every wait for the server once the
// connection is up: no byte sent or received for that long fails the exchange with
// ERROR_INTERNET_TIMEOUT (0 or 0xFFFFFFFF: no limit).

// Security flags of a request. The certificate is always checked against the trust anchors
// (qvsim::setWinInetCaFile, else the system's bundle), its dates and the server's name; each
// IGNORE flag forgives one kind of failure only.
constexpr DWORD SECURITY_FLAG_SECURE = 0x00000001;  // reported, never set by callers
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;  // revocation is not checked here
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;  // untrusted or self-signed issuer
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;    // name not in the cert
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;  // expired, not yet valid

// ---- HttpQueryInfoA levels ------------------------------------------------------------------------
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;  // "200"
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;  // "OK"
// "HTTP/1.1 200 OK\0Name: value\0...\0\0": the status line and the header lines as received,
// each ended by a zero byte, the list ended by one more.
constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;

// ---- Error codes ----------------------------------------------------------------------------------
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SEC_CERT_NO_REV = 12056;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

extern "C" {

// Opens a session. With INTERNET_OPEN_TYPE_PROXY, `proxy` is a list of entries separated by
// blanks or ';': "host:port" for every scheme, or "http=host:port" / "https=host:port" for one;
// `proxyBypass` lists host names (with '*' wildcards, case-insensitive; "<local>" for names
// without a dot) that are reached directly. Other access types connect directly.
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass,
                        DWORD flags);

// Splits a URL (http or https) into its components; see URL_COMPONENTSA. `urlLength` 0: the URL
// is zero-terminated. Fails with ERROR_INTERNET_UNRECOGNIZED_SCHEME (no or another scheme),
// ERROR_INTERNET_INVALID_URL (no "//", no host, a bad port) or ERROR_INSUFFICIENT_BUFFER (a
// component's buffer is too small; its length then holds the size needed, terminator included).
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTSA* components);

// Options: the 4-byte values above. A wrong size fails with ERROR_INTERNET_BAD_OPTION_LENGTH
// (InternetQueryOptionW: ERROR_INSUFFICIENT_BUFFER with *length = 4), an unknown option with
// ERROR_INTERNET_INVALID_OPTION.
BOOL InternetSetOptionW(HINTERNET internet, DWORD option, LPVOID buffer, DWORD length);
BOOL InternetQueryOptionW(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD length);

// Records the server for requests opened on the connection; nothing goes over the network yet.
// Port 0 is the default port of the request's scheme. Only INTERNET_SERVICE_HTTP is served;
// user name and password are not used.
HINTERNET InternetConnectA(HINTERNET session, LPCSTR serverName, INTERNET_PORT serverPort,
                           LPCSTR userName, LPCSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context);

// Opens a request: the verb is sent as given (null: "GET"; blanks and control characters are
// refused), the object name is the path and query (null or empty: "/"; blanks, control and
// non-ASCII characters are sent percent-encoded), the version "HTTP/1.0" or else HTTP/1.1. A
// referrer becomes a Referer header and accept types an Accept header. INTERNET_FLAG_SECURE
// makes it an https request.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version,
                           LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);

// Performs the exchange. `headers` are CR LF separated lines sent as given (length 0xFFFFFFFF:
// zero-terminated); nothing is added beyond Host, Content-Length for a body (or for POST and
// PUT) and User-Agent with the session's agent when the caller's headers have none.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength);

// The response's status code, status text or raw headers (the levels above). On success
// *bufferLength is the bytes written without the final terminator; a buffer that is too small
// (or null) fails with ERROR_INSUFFICIENT_BUFFER and *bufferLength is the size needed,
// terminators included. Before HttpSendRequestA succeeded: ERROR_INTERNET_INCORRECT_HANDLE_STATE;
// another level: ERROR_HTTP_INVALID_QUERY_REQUEST; an index other than 0:
// ERROR_HTTP_HEADER_NOT_FOUND.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength,
                    LPDWORD index);

// The bytes of the response body not read yet (0 at the end).
BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD flags,
                                DWORD_PTR context);
// Reads up to `toRead` bytes of the response body; 0 bytes read means the end.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD toRead, LPDWORD bytesRead);

// Closes any of the handles. A request that is being sent on another thread is cancelled
// (its HttpSendRequestA fails with ERROR_INTERNET_OPERATION_CANCELLED).
BOOL InternetCloseHandle(HINTERNET internet);
}
