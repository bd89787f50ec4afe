// The WinINet handles, options, URL cracking and response reading of the stand-in. The exchange
// itself is in wininet_exchange.cpp.
#include "platform/wininet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/wininet_exchange.h"

namespace {

using qvplatform::wininet::ExchangeCancel;
using qvplatform::wininet::ExchangeRequest;
using qvplatform::wininet::ExchangeResponse;
using qvplatform::wininet::lowerCase;
using qvsim::detail::fail;
using qvsim::detail::failedByTest;

constexpr DWORD kOptionSize = sizeof(DWORD);
// The value of -1 as a DWORD; as a header length it tells HttpSendRequestA to measure the text
// itself.
constexpr DWORD kZeroTerminated = 0xFFFFFFFF;

enum class Kind { Session, Connection, Request };

// What a handle hands down to the handles opened from it.
struct Settings {
    // The whole structure is copied when a connection or request is opened, so a timeout set on a
    // session later doesn't reach the handles already opened from it.
    std::string agent;
    bool useProxy = false;
    std::string proxyList;
    std::string proxyBypass;
    DWORD connectTimeoutMs = 60000;
    DWORD receiveTimeoutMs = 30000;
};

// One type serves the three kinds, and members of another kind simply keep their defaults. The
// kind is constant and `closed` is signalled without taking the mutex, which lets a close reach a
// request whose exchange is still running.
struct InternetObject {
    explicit InternetObject(Kind k) : kind(k) {}

    const Kind kind;
    ExchangeCancel closed;

    std::mutex mutex;  // guards everything below
    Settings settings;
    // Connections and requests.
    std::string host;
    // 0 stands for "no port chosen"; HttpOpenRequestA replaces it with the default of the scheme.
    INTERNET_PORT port = 0;
    // Requests.
    bool secure = false;
    bool http10 = false;
    std::string verb;
    std::string target;
    std::vector<std::string> openHeaders;  // from the referrer and the accept types
    // Held without SECURITY_FLAG_SECURE; that bit is worked out from `secure` when the option is
    // queried.
    DWORD securityFlags = 0;
    // False until a send succeeds and again from the start of the next one; while it is false the
    // query and read functions fail with ERROR_INTERNET_INCORRECT_HANDLE_STATE.
    bool answered = false;  // a response is there to read
    ExchangeResponse response;
    // Stays within the body's size, because reads advance it by no more than what is left; the
    // subtractions that compute the remainder rely on that.
    std::size_t readOffset = 0;
};

using ObjectPtr = std::shared_ptr<InternetObject>;

// The mutex is held just for map operations and is released before an object's own mutex is taken
// or its cancel signal is raised, so the two kinds of lock are not nested.
struct HandleTable {
    std::mutex mutex;  // guards everything below
    std::map<std::uintptr_t, ObjectPtr> objects;
    std::uintptr_t next = 0x10000;  // handle values grow and are never given out twice
};

HandleTable& table()
{
    // Built on first use, so callers don't depend on the order in which static objects are
    // initialised.
    static HandleTable handles;
    return handles;
}

const qvsim::detail::ResetHook resetHandles([] {
    // The map is swapped out under the lock and the objects are cancelled after it is released.
    // `next` is left alone, so a handle kept from before the reset is unknown afterwards instead
    // of naming a new object.
    std::map<std::uintptr_t, ObjectPtr> objects;
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        objects.swap(t.objects);
    }
    for (auto& [value, object] : objects) object->closed.cancel();
});

HINTERNET addObject(ObjectPtr object)
{
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    // Values run 0x10000, 0x10008 and so on. None of them is null, which the opening functions
    // return for failure.
    const std::uintptr_t value = t.next;
    t.next += 8;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HINTERNET>(value);
}

// The object behind a handle of one of the kinds in `kinds`; sets the last error otherwise.
ObjectPtr lookUp(HINTERNET handle, std::initializer_list<Kind> kinds)
{
    // The shared pointer is copied while the table is locked, so the object outlives a close on
    // another thread for as long as the caller works with it. An unknown handle and a known one of
    // the wrong kind give different errors.
    ObjectPtr object;
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.objects.end()) object = it->second;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (std::find(kinds.begin(), kinds.end(), object->kind) == kinds.end()) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return object;
}

// The object behind a handle that has the option; sets the last error otherwise.
ObjectPtr optionHolder(HINTERNET handle, DWORD option)
{
    ObjectPtr object = lookUp(handle, {Kind::Session, Kind::Connection, Kind::Request});
    if (!object) return nullptr;
    DWORD error = ERROR_SUCCESS;
    // The handle has been checked by now, so a bad handle is reported ahead of a bad option. The
    // timeouts exist on every kind of handle, the security flags on requests alone.
    if (option != INTERNET_OPTION_CONNECT_TIMEOUT && option != INTERNET_OPTION_RECEIVE_TIMEOUT &&
        option != INTERNET_OPTION_SECURITY_FLAGS)
        error = ERROR_INTERNET_INVALID_OPTION;
    else if (option == INTERNET_OPTION_SECURITY_FLAGS && object->kind != Kind::Request)
        error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    if (error == ERROR_SUCCESS) return object;
    SetLastError(error);
    return nullptr;
}

// Runs of separators yield no empty items: "a;;b" split at ";" gives "a" and "b". The items are
// views into `text`, which must outlive them.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> items;
    std::size_t at = 0;
    while (at < text.size()) {
        // Clamping the not-found value matters for the last item: npos + 1 would wrap to 0 and the
        // loop would start over.
        const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
        if (end > at) items.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// ---- URL cracking ---------------------------------------------------------------------------------

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %xx sequences turned into the bytes they stand for; %00 (which would cut the text short) and
// anything that is no escape sequence stay as they are.
std::string unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign, so a cut-off "%4" at the end is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            // Both digits must be valid and not both zero. "%41" gives 4 * 16 + 1 = 65, the letter
            // A.
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Together with the loop's own step this passes the whole sequence. The decoded
                // byte isn't looked at again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The views point into the text given to crack(), so they are valid only as long as that text.
// Parts the URL lacks stay empty.
struct CrackedUrl {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    std::string_view schemeText, user, password, host, path, extra;
    INTERNET_PORT port = 0;
};

DWORD crack(std::string_view url, CrackedUrl& out)
{
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    out.schemeText = url.substr(0, colon);
    const std::string scheme = lowerCase(out.schemeText);
    if (scheme == "http") {
        out.scheme = INTERNET_SCHEME_HTTP;
        out.port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (scheme == "https") {
        out.scheme = INTERNET_SCHEME_HTTPS;
        out.port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return ERROR_INTERNET_INVALID_URL;
    rest.remove_prefix(2);

    // The authority is cut off first, so an '@' or ':' in the path or query can't be taken for
    // user information or a port.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view resource = rest.substr(authorityEnd);

    // The last '@' ends the user information and the first ':' in it ends the user name, so a
    // password may hold both: "u:p@q@h" gives user "u", password "p@q" and host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        const std::size_t split = userInfo.find(':');
        out.user = userInfo.substr(0, split);
        if (split != std::string_view::npos) out.password = userInfo.substr(split + 1);
        authority.remove_prefix(at + 1);
    }

    std::string_view portText;
    bool hasPort = false;
    // An IPv6 address has colons of its own, so its brackets mark where the host ends. For
    // "[::1]:8080" the bracket closes at index 4, the host is the three characters "::1" and the
    // port text is "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return ERROR_INTERNET_INVALID_URL;
        out.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return ERROR_INTERNET_INVALID_URL;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t portColon = authority.rfind(':');
        // Without a colon the position is npos, and the substring is then the whole authority.
        out.host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            hasPort = true;
        }
    }
    if (out.host.empty()) return ERROR_INTERNET_INVALID_URL;
    // A colon with nothing after it, as in "host:", keeps the default port of the scheme.
    if (hasPort && !portText.empty()) {
        // At most five digits keeps the sum at 99999 or below, so it can't overflow; the check
        // after the loop rejects 65536 and up.
        if (portText.size() > 5) return ERROR_INTERNET_INVALID_URL;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return ERROR_INTERNET_INVALID_URL;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return ERROR_INTERNET_INVALID_URL;
        out.port = static_cast<INTERNET_PORT>(value);
    }

    // Path and extra lie side by side and together cover the whole resource. InternetCrackUrlA
    // depends on this when it joins them into one view.
    const std::size_t extraStart = std::min(resource.find_first_of("?#"), resource.size());
    out.path = resource.substr(0, extraStart);
    out.extra = resource.substr(extraStart);
    return ERROR_SUCCESS;
}

// A null pointer with a nonzero length still asks for the component, as a pointer into the URL;
// only null with 0 skips it.
bool wanted(LPSTR pointer, DWORD length) { return pointer != nullptr || length != 0; }

// Hands one component to the caller (see URL_COMPONENTSA); returns the error, if any.
DWORD deliver(std::string_view component, bool decode, LPSTR& pointer, DWORD& length)
{
    if (!wanted(pointer, length)) return ERROR_SUCCESS;
    if (pointer == nullptr) {
        if (decode) return ERROR_INVALID_PARAMETER;  // decoded text needs the caller's buffer
        // The caller gets a pointer into its own URL text, with no terminator at the component's
        // end, so the length must be used with it. For a URL without user information the user
        // pointer stays null and its length becomes 0.
        pointer = const_cast<LPSTR>(component.data());
        length = static_cast<DWORD>(component.size());
        return ERROR_SUCCESS;
    }
    const std::string value = decode ? unescape(component) : std::string(component);
    // `length` is the buffer's capacity on entry, terminator included. "example.com" needs 12:
    // with 11 the call fails and reports 12, while on success it reports 11, the length without
    // the terminator.
    if (value.size() + 1 > length) {
        length = static_cast<DWORD>(value.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(pointer, value.data(), value.size());
    pointer[value.size()] = '\0';
    length = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
}

// ---- Requests -------------------------------------------------------------------------------------

// The object name as it goes into the request line: bytes that may not appear there are sent
// percent-encoded; escape sequences already in it stay as they are.
std::string requestTarget(std::string_view objectName)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // An empty name becomes "/", and a relative one gets the leading slash.
    if (objectName.empty() || objectName.front() != '/') out.push_back('/');
    for (char c : objectName) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is unsigned so that values from 0x80 up compare as large, not negative. '%' is
        // not in the list, which is what leaves existing escapes intact. "a b" becomes "/a%20b",
        // the space 0x20 being split into digits 2 and 0.
        if (byte <= 0x20 || byte >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool validVerb(std::string_view verb)
{
    // Spaces separate the parts of the request line and line ends finish it, so a verb containing
    // either would change the request's structure.
    if (verb.empty()) return false;
    return std::none_of(verb.begin(), verb.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// A host name or address that cannot change the meaning of the URL it is put into.
bool plausibleHost(std::string_view host)
{
    // One colon anywhere selects the IPv6 rule, under which only hex digits, ':' and '.' pass. A
    // name with a port attached, such as "host:80", is therefore refused.
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return std::all_of(host.begin(), host.end(), [ipv6](char c) {
        if (ipv6) return hexValue(c) >= 0 || c == ':' || c == '.';
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

bool globMatch(std::string_view pattern, std::string_view text)
{
    // Matches in one pass, remembering only the latest '*' and the text position it was tried
    // from. On a mismatch that star takes one more character and matching resumes behind it. With
    // "*ab" on "aab" the first try fails at the second 'a', the star then takes the first 'a', and
    // "ab" matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, and trailing stars match nothing, so the pattern must be at its
    // end too.
    return p == pattern.size();
}

bool bypassed(const std::string& bypassList, const std::string& host)
{
    // Both sides are lowered because host names don't distinguish case, while globMatch compares
    // exactly.
    const std::string name = lowerCase(host);
    for (std::string_view entry : splitList(bypassList, "; \t\r\n")) {
        const std::string pattern = lowerCase(entry);
        if (pattern == "<local>") {
            if (name.find_first_of(".:") == std::string::npos) return true;
        } else if (globMatch(pattern, name)) {
            return true;
        }
    }
    return false;
}

// The proxy of the session's list for a request of this scheme; empty: a direct connection.
std::string proxyFor(const Settings& settings, bool secure, const std::string& host)
{
    if (!settings.useProxy || bypassed(settings.proxyBypass, host)) return {};
    const std::string scheme = secure ? "https" : "http";
    std::string common;
    // An entry labelled with the request's scheme wins wherever it stands; otherwise the first
    // unlabelled one is used. With "b:3128 http=a:80" a plain request goes to "a:80" and a secure
    // one to "b:3128". A list with neither gives the empty result.
    for (std::string_view entry : splitList(settings.proxyList, "; \t\r\n")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (common.empty()) common = std::string(entry);
        } else if (lowerCase(entry.substr(0, equals)) == scheme) {
            return std::string(entry.substr(equals + 1));
        }
    }
    return common;
}

std::vector<std::string> headerLines(std::string_view text)
{
    std::vector<std::string> lines;
    // Splitting at either character drops empty lines, so a blank line in the caller's text can't
    // end the header block early.
    for (std::string_view line : splitList(text, "\r\n")) lines.emplace_back(line);
    return lines;
}

std::string rawHeaders(const ExchangeResponse& response)
{
    std::string raw = response.statusLine;
    // Each line ends with a null character inside the string, so the result must be handled by its
    // size, not as a C string.
    raw.push_back('\0');
    for (const std::string& line : response.headerLines) {
        raw += line;
        raw.push_back('\0');
    }
    return raw;  // the list's final terminator is added on delivery
}

}  // namespace

std::size_t qvplatform::wininet::openHandleCount()
{
    // Counts table entries; an object whose handle was closed while a call still uses it is no
    // longer included.
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.objects.size();
}

extern "C" {

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass,
                        DWORD /*flags*/)
{
    // Each exported function asks for a simulated failure first, before it looks at its arguments
    // or changes anything.
    if (failedByTest("InternetOpenA")) return nullptr;
    if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
        accessType != INTERNET_OPEN_TYPE_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_shared<InternetObject>(Kind::Session);
    Settings& s = session->settings;
    if (agent != nullptr) s.agent = agent;
    // Only this access type fills in a proxy; the preconfigured type leaves useProxy false and so
    // connects directly, just like the direct type.
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        if (proxy == nullptr || *proxy == '\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        s.useProxy = true;
        s.proxyList = proxy;
        if (proxyBypass != nullptr) s.proxyBypass = proxyBypass;
    }
    return addObject(std::move(session));
}

BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTSA* components)
{
    if (failedByTest("InternetCrackUrlA")) return FALSE;
    if (url == nullptr || components == nullptr ||
        components->dwStructSize != sizeof(URL_COMPONENTSA))
        return fail(ERROR_INVALID_PARAMETER);
    // A length of 0 means the URL is null-terminated; any other value is used as given, so the
    // text needs no terminator.
    const std::string_view text(url, urlLength == 0 ? std::strlen(url) : urlLength);
    CrackedUrl cracked;
    // A URL that can't be split leaves the caller's structure untouched.
    if (const DWORD error = crack(text, cracked); error != ERROR_SUCCESS) return fail(error);

    URL_COMPONENTSA& c = *components;
    const bool decode = (flags & (ICU_ESCAPE | ICU_DECODE)) != 0;
    c.nScheme = cracked.scheme;
    c.nPort = cracked.port;
    std::string_view path = cracked.path;
    // A caller that doesn't ask for the extra part gets it as the tail of the path: "/a" and
    // "?x=1" are delivered as "/a?x=1".
    if (!wanted(c.lpszExtraInfo, c.dwExtraInfoLength))
        path = std::string_view(cracked.path.data(), cracked.path.size() + cracked.extra.size());

    DWORD error = ERROR_SUCCESS;
    // The braced list runs the deliveries in order before the loop starts, so one short buffer
    // doesn't stop the others and each one too small reports the size it needs. The first error is
    // the one returned.
    for (const DWORD result :
         {deliver(cracked.schemeText, false, c.lpszScheme, c.dwSchemeLength),
          deliver(cracked.host, false, c.lpszHostName, c.dwHostNameLength),
          deliver(cracked.user, decode, c.lpszUserName, c.dwUserNameLength),
          deliver(cracked.password, decode, c.lpszPassword, c.dwPasswordLength),
          deliver(path, decode, c.lpszUrlPath, c.dwUrlPathLength),
          deliver(cracked.extra, decode, c.lpszExtraInfo, c.dwExtraInfoLength)})
        if (error == ERROR_SUCCESS) error = result;
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL InternetSetOptionW(HINTERNET internet, DWORD option, LPVOID buffer, DWORD length)
{
    if (failedByTest("InternetSetOptionW")) return FALSE;
    const ObjectPtr object = optionHolder(internet, option);
    if (!object) return FALSE;
    if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (length != kOptionSize) return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    DWORD value = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&value, buffer, sizeof value);

    std::lock_guard lock(object->mutex);
    // SECURITY_FLAG_SECURE is dropped when the flags are stored: whether a request is secure is
    // fixed when it is opened and can't be switched here.
    if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
        object->settings.connectTimeoutMs = value;
    else if (option == INTERNET_OPTION_RECEIVE_TIMEOUT)
        object->settings.receiveTimeoutMs = value;
    else
        object->securityFlags = value & ~SECURITY_FLAG_SECURE;
    return TRUE;
}

BOOL InternetQueryOptionW(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD length)
{
    if (failedByTest("InternetQueryOptionW")) return FALSE;
    const ObjectPtr object = optionHolder(internet, option);
    if (!object) return FALSE;
    if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // A null buffer is the way to ask for the size, so this branch fills in the length even though
    // the call fails.
    if (buffer == nullptr || *length < kOptionSize) {
        *length = kOptionSize;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD value = 0;
    {
        std::lock_guard lock(object->mutex);
        if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
            value = object->settings.connectTimeoutMs;
        else if (option == INTERNET_OPTION_RECEIVE_TIMEOUT)
            value = object->settings.receiveTimeoutMs;
        else
            value = object->securityFlags | (object->secure ? SECURITY_FLAG_SECURE : 0);
    }
    std::memcpy(buffer, &value, sizeof value);
    *length = kOptionSize;
    return TRUE;
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR serverName, INTERNET_PORT serverPort,
                           LPCSTR /*userName*/, LPCSTR /*password*/, DWORD service,
                           DWORD /*flags*/, DWORD_PTR /*context*/)
{
    if (failedByTest("InternetConnectA")) return nullptr;
    const ObjectPtr parent = lookUp(session, {Kind::Session});
    if (!parent) return nullptr;
    if (serverName == nullptr || *serverName == '\0' || service != INTERNET_SERVICE_HTTP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<InternetObject>(Kind::Connection);
    std::string_view host(serverName);
    // The host is stored without IPv6 brackets, the same form crack() produces. The size test
    // leaves a bare "[]" as it is, and plausibleHost then refuses it on sending.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    connection->host = host;
    connection->port = serverPort;
    {
        // The lock guards the parent's settings against a concurrent InternetSetOptionW. The new
        // connection needs none, as no other thread can reach it before addObject.
        std::lock_guard lock(parent->mutex);
        connection->settings = parent->settings;
    }
    return addObject(std::move(connection));
}

HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version,
                           LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags,
                           DWORD_PTR /*context*/)
{
    if (failedByTest("HttpOpenRequestA")) return nullptr;
    const ObjectPtr parent = lookUp(connection, {Kind::Connection});
    if (!parent) return nullptr;
    const std::string_view method = verb != nullptr ? verb : "GET";
    if (!validVerb(method)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto request = std::make_shared<InternetObject>(Kind::Request);
    request->verb = method;
    request->target = requestTarget(objectName != nullptr ? objectName : "");
    // Only this exact text selects the older protocol; null or any other version leaves http10
    // false.
    request->http10 = version != nullptr && std::string_view(version) == "HTTP/1.0";
    request->secure = (flags & INTERNET_FLAG_SECURE) != 0;
    if (referrer != nullptr && *referrer != '\0')
        request->openHeaders.push_back(std::string("Referer: ") + referrer);
    // The array ends with a null pointer. {"text/html", "image/png"} becomes the single line
    // "Accept: text/html, image/png".
    if (acceptTypes != nullptr && acceptTypes[0] != nullptr) {
        std::string accept = "Accept: ";
        for (LPCSTR* type = acceptTypes; *type != nullptr; ++type)
            accept += (type == acceptTypes ? "" : ", ") + std::string(*type);
        request->openHeaders.push_back(std::move(accept));
    }
    // Each of these is one header line; a line end inside would start another header.
    for (const std::string& line : request->openHeaders)
        if (line.find_first_of("\r\n") != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    {
        std::lock_guard lock(parent->mutex);
        request->settings = parent->settings;
        request->host = parent->host;
        request->port = parent->port;
    }
    // The default can't be chosen earlier, since only the request knows whether it is secure: 443
    // if so, otherwise 80.
    if (request->port == INTERNET_INVALID_PORT_NUMBER)
        request->port = request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    return addObject(std::move(request));
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength)
{
    if (failedByTest("HttpSendRequestA")) return FALSE;
    const ObjectPtr object = lookUp(request, {Kind::Request});
    if (!object) return FALSE;
    if (optional == nullptr && optionalLength != 0) return fail(ERROR_INVALID_PARAMETER);

    ExchangeRequest exchange;
    {
        // Everything the exchange needs is copied under the lock, which is then released, so a
        // slow server doesn't block option calls or queries on the same handle.
        std::lock_guard lock(object->mutex);
        // InternetConnectA accepts such a name; the failure appears only here, as the error for a
        // name that doesn't resolve.
        if (!plausibleHost(object->host)) return fail(ERROR_INTERNET_NAME_NOT_RESOLVED);
        exchange.agent = object->settings.agent;
        exchange.proxy = proxyFor(object->settings, object->secure, object->host);
        exchange.host = object->host;
        exchange.port = object->port;
        exchange.secure = object->secure;
        exchange.http10 = object->http10;
        exchange.verb = object->verb;
        exchange.target = object->target;
        exchange.headerLines = object->openHeaders;
        exchange.connectTimeoutMs = object->settings.connectTimeoutMs;
        exchange.receiveTimeoutMs = object->settings.receiveTimeoutMs;
        exchange.securityFlags = object->securityFlags;
        // The old response is cleared before the exchange, so after a failed send the handle has
        // nothing to read instead of the previous answer.
        object->answered = false;
        object->response = {};
        object->readOffset = 0;
    }
    if (headers != nullptr) {
        const std::size_t length =
            headersLength == kZeroTerminated ? std::strlen(headers) : headersLength;
        // The caller's lines follow those made when the request was opened.
        for (std::string& line : headerLines(std::string_view(headers, length)))
            exchange.headerLines.push_back(std::move(line));
    }
    // The body is a view of the caller's memory, not a copy, so that memory must stay valid until
    // this call returns.
    if (optionalLength != 0)
        exchange.body = std::string_view(static_cast<const char*>(optional), optionalLength);
    // POST and PUT count as having a body even when it is empty; the comparison is case-sensitive.
    exchange.sendBody =
        optionalLength != 0 || exchange.verb == "POST" || exchange.verb == "PUT";
    // Points into the object, which the local shared pointer keeps alive. Closing the handle on
    // another thread signals it while the exchange runs.
    exchange.cancel = &object->closed;

    ExchangeResponse response;
    const DWORD error = qvplatform::wininet::performExchange(exchange, response);
    if (error != ERROR_SUCCESS) return fail(error);
    // The response and the flag change under one lock, so a reader sees either no answer or a
    // complete one.
    std::lock_guard lock(object->mutex);
    object->response = std::move(response);
    object->answered = true;
    return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength,
                    LPDWORD index)
{
    if (failedByTest("HttpQueryInfoA")) return FALSE;
    const ObjectPtr object = lookUp(request, {Kind::Request});
    if (!object) return FALSE;
    if (bufferLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (infoLevel != HTTP_QUERY_STATUS_CODE && infoLevel != HTTP_QUERY_STATUS_TEXT &&
        infoLevel != HTTP_QUERY_RAW_HEADERS)
        return fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    // Each of the supported values occurs once, so any index past the first finds nothing.
    if (index != nullptr && *index != 0) return fail(ERROR_HTTP_HEADER_NOT_FOUND);

    std::string text;
    std::optional<std::string> queued;
    {
        std::lock_guard lock(object->mutex);
        if (!object->answered) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        if (infoLevel == HTTP_QUERY_STATUS_CODE) {
            // A queued status text takes the place of the real one and is removed from the queue
            // by this call, so it must be put back if it can't be delivered.
            queued = qvplatform::wininet::takeStatusCodeText();
            text = queued ? *queued : object->response.statusCode;
        } else if (infoLevel == HTTP_QUERY_STATUS_TEXT) {
            text = object->response.statusText;
        } else {
            text = rawHeaders(object->response);
        }
    }
    // The size includes the terminator, as does the length reported for a short buffer. For "404"
    // that is 4, while a successful call reports 3.
    const std::size_t needed = text.size() + 1;
    if (needed > std::numeric_limits<DWORD>::max()) return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (buffer == nullptr || *bufferLength < needed) {
        // Returned to the queue so that the usual pair of calls, one for the size and one for the
        // text, uses up one entry and not two.
        if (queued) qvplatform::wininet::putBackStatusCodeText(std::move(*queued));
        *bufferLength = static_cast<DWORD>(needed);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.data(), text.size());
    // For the raw headers this is the second null in a row, the one that ends the list.
    static_cast<char*>(buffer)[text.size()] = '\0';
    *bufferLength = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD /*flags*/,
                                DWORD_PTR /*context*/)
{
    if (failedByTest("InternetQueryDataAvailable")) return FALSE;
    const ObjectPtr object = lookUp(file, {Kind::Request});
    if (!object) return FALSE;
    if (bytesAvailable == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(object->mutex);
    if (!object->answered) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // The whole body is already in memory, so this is the exact remainder, capped at what a DWORD
    // holds; 0 means it has been read to the end.
    const std::size_t left = object->response.body.size() - object->readOffset;
    *bytesAvailable = static_cast<DWORD>(
        std::min<std::size_t>(left, std::numeric_limits<DWORD>::max()));
    return TRUE;
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD toRead, LPDWORD bytesRead)
{
    if (failedByTest("InternetReadFile")) return FALSE;
    const ObjectPtr object = lookUp(file, {Kind::Request});
    if (!object) return FALSE;
    if (bytesRead == nullptr || (buffer == nullptr && toRead != 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(object->mutex);
    if (!object->answered) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    const std::string& body = object->response.body;
    // The end of the body is a success with 0 bytes, not an error: a 10-byte body read 4 bytes at
    // a time gives 4, 4, 2 and then 0.
    const std::size_t count = std::min<std::size_t>(toRead, body.size() - object->readOffset);
    if (count != 0) std::memcpy(buffer, body.data() + object->readOffset, count);
    object->readOffset += count;
    *bytesRead = static_cast<DWORD>(count);
    return TRUE;
}

BOOL InternetCloseHandle(HINTERNET internet)
{
    if (failedByTest("InternetCloseHandle")) return FALSE;
    ObjectPtr object;
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(internet));
        if (it != t.objects.end()) {
            // The entry leaves the table under the lock, so of two closes racing for one handle
            // only one succeeds and the other gets ERROR_INVALID_HANDLE.
            object = std::move(it->second);
            t.objects.erase(it);
        }
    }
    if (!object) return fail(ERROR_INVALID_HANDLE);
    // Ends a running exchange early; the object itself is freed when the last call using it
    // returns. Handles opened from this one stay open, because they hold copies of its settings
    // and no link to it.
    object->closed.cancel();
    return TRUE;
}

}  // extern "C"
