// Test-controlled state of the directory behind the wldap32 stand-in: endpoints and connection
// records; the computer's account is a domain fact and holds are shared with the name functions
// (platform/sim/calls.h). The live counts are kept by the functions
// themselves (platform/wldap32.cpp).
#include "platform/sim/directory.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/directory_state.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct DirectoryState {
    std::mutex mutex;  // guards everything below
    std::map<std::pair<std::string, std::uint32_t>, std::string> endpoints;  // lower-case host
    std::vector<LdapConnectionRecord> connections;
};

DirectoryState& state()
{
    static DirectoryState s;
    return s;
}

const ResetHook resetDirectory([] {
    DirectoryState& s = state();
    std::lock_guard lock(s.mutex);
    s.endpoints.clear();
    s.connections.clear();
});

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8: four decimal parts of at most 255, the first 127.
    std::vector<std::string> parts(1);
    // Splits the host at its dots. A letter, or a fourth digit in one part, falls through to the
    // refusal.
    for (const char c : host) {
        if (c == '.') parts.emplace_back();
        else if (c >= '0' && c <= '9' && parts.back().size() < 3) parts.back() += c;
        else return false;
    }
    if (parts.size() != 4 || parts[0] != "127") return false;
    // The empty test must come first, since std::stoi throws on an empty string. With at most
    // three digits the number cannot overflow.
    for (const auto& part : parts)
        if (part.empty() || std::stoi(part) > 255) return false;
    return true;
}

}  // namespace

std::optional<std::string> directoryEndpoint(const std::string& host, std::uint32_t port)
{
    DirectoryState& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.endpoints.find({lowerCase(host), port});
    if (it == s.endpoints.end()) return std::nullopt;
    return it->second;
}

std::pair<std::string, std::string> computerDirectoryAccount()
{
    // The computer's account is one of the domain's facts.
    const ComputerAccount account = computerAccount();
    return {account.dn, account.password};
}

std::size_t addLdapConnection(const std::string& host, std::uint32_t port)
{
    DirectoryState& s = state();
    std::lock_guard lock(s.mutex);
    LdapConnectionRecord record;
    record.host = host;
    record.port = port;
    s.connections.push_back(std::move(record));
    // An index rather than a pointer, because the vector may move its records as it grows.
    return s.connections.size() - 1;
}

void updateLdapConnection(std::size_t record,
                          const std::function<void(LdapConnectionRecord&)>& change)
{
    // `change` runs with the mutex held, so it must not call a function here that locks, such as
    // ldapConnections.
    DirectoryState& s = state();
    std::lock_guard lock(s.mutex);
    // A reset between the handle's creation and this call dropped the record: nothing to do.
    if (record < s.connections.size()) change(s.connections[record]);
}

void waitAtLdapHold(const char* function) { waitWhileHeld(function); }

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void checkDirectoryEndpointUrl(const std::string& url)
{
    const std::string scheme = "ldap://";
    if (url.rfind(scheme, 0) != 0)
        throw std::invalid_argument("directory endpoint: not an ldap:// URL: " + url);
    std::string rest = url.substr(scheme.size());
    // Just one closing slash is dropped; any other path stays in the host or port and fails the
    // checks below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host;
    std::string port;
    // The IPv6 form is handled apart because its own colons would be taken for the port separator.
    if (rest.rfind("[::1]", 0) == 0) {
        host = "[::1]";
        rest = rest.substr(host.size());
        if (!rest.empty() && rest[0] == ':') port = rest.substr(1);
        else if (!rest.empty()) host.clear();
    } else {
        const auto colon = rest.find(':');
        // Without a colon, find returns npos and the whole rest is the host.
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // Five characters at most, all digits, keep std::stoul below from throwing. An empty port is
    // accepted.
    bool portOk = port.size() <= 5;
    for (char c : port) portOk = portOk && c >= '0' && c <= '9';
    // The range still needs its own test: 70000 has five digits but is too large, and 0 is too
    // small.
    if (portOk && !port.empty()) portOk = std::stoul(port) >= 1 && std::stoul(port) <= 65535;
    if (!detail::isLoopbackHost(host) || !portOk)
        throw std::invalid_argument("directory endpoint: not a loopback ldap:// URL: " + url);
}

void setDirectoryEndpoint(const std::string& host, std::uint16_t port, const std::string& url)
{
    // Checked before the lock and any change, so a refused URL leaves an existing endpoint as it
    // was.
    checkDirectoryEndpointUrl(url);
    if (host.empty()) throw std::invalid_argument("directory endpoint: empty host name");
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Setting the same host and port again replaces the URL, also when the host differs only in
    // ASCII case.
    s.endpoints[{detail::lowerCase(host), port}] = url;
}

void removeDirectoryEndpoint(const std::string& host, std::uint16_t port)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Removing an endpoint that was not set does nothing.
    s.endpoints.erase({detail::lowerCase(host), port});
}

std::vector<LdapConnectionRecord> ldapConnections()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.connections;
}




}  // namespace qvsim
