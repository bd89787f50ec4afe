// The wldap32 functions of the stand-in over OpenLDAP (through platform/sim/openldap.h, never
// OpenLDAP's header): the Windows shapes, the simulated network's endpoints, the computer's own
// bind, wldap32's error numbers, UTF-16 values, the records and live counts tests read, failure
// injection and holds.
#include "platform/winldap.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sim/directory_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/openldap.h"
#include "platform/text.h"

namespace ol = qvsim::detail::openldap;

// The connection handle: what was asked of it, and OpenLDAP's session once connected.
struct ldap {
    // The number addLdapConnection gave this handle; later calls pass it to updateLdapConnection
    // to note what was asked.
    std::size_t record = 0;
    std::string host;
    ULONG port = 0;
    // Collected by ldap_set_option and read when connectHandle opens the session; the size limit
    // is also passed along with each search.
    ol::SessionSettings settings;
    // Null until a connect, bind or search first succeeds in connecting; ldap_unbind closes it.
    ol::Session* session = nullptr;
};

// A search result, or one of its entries (which the result owns).
struct ldapmsg {
    // A result owns its message and freeResult releases it. An entry's pointer belongs to the
    // result's message and must not be freed separately.
    ol::Message* native = nullptr;
    ol::Session* session = nullptr;
    // Filled by ldap_first_entry. Holding pointers keeps each wrapper's address fixed when the
    // vector grows, so entries already handed out stay valid until the result is freed.
    std::vector<std::unique_ptr<ldapmsg>> entries;
};

namespace {

// One value per thread, so a failing call on one thread does not change what LdapGetLastError
// answers on another.
thread_local ULONG lastError = LDAP_SUCCESS;

// Handles given out and not yet unbound. Functions look a pointer up here before dereferencing it,
// so a stale or foreign one yields LDAP_PARAM_ERROR instead of a read of freed memory.
qvsim::detail::AddressSet& liveConnections()
{
    static qvsim::detail::AddressSet set;
    return set;
}
qvsim::detail::AddressSet& liveResults()
{
    static qvsim::detail::AddressSet set;
    return set;
}
// Kept apart from the results, so that ldap_msgfree refuses an entry and ldap_get_valuesW refuses
// a whole result.
qvsim::detail::AddressSet& liveEntries()
{
    static qvsim::detail::AddressSet set;
    return set;
}
qvsim::detail::TrackedBlocks& valueLists()
{
    static qvsim::detail::TrackedBlocks blocks;
    return blocks;
}

ULONG setError(ULONG code)
{
    lastError = code;
    return code;
}

// The start of every function: a test's hold, then a test's injected failure (which becomes the
// call's error).
std::optional<ULONG> injected(const char* function)
{
    // The hold comes first, so a failure the test injects while the call is waiting still applies
    // to this call.
    qvsim::detail::waitAtLdapHold(function);
    if (const auto error = qvsim::takeFailure(function)) return setError(*error);
    return std::nullopt;
}

bool isConnection(const LDAP* ld) { return ld != nullptr && liveConnections().contains(ld); }

// A null-terminated list of UTF-16 texts in one block, counted until ldap_value_freeW.
PWCHAR* newValueList(const std::vector<std::string>& texts)
{
    std::vector<std::u16string> wide;
    // The pointers come first, then the characters. With 8-byte pointers, "ab" and "c" need 3 * 8
    // = 24 bytes for the pointers and 6 + 4 for the texts with their terminators: 34 in all.
    std::size_t bytes = (texts.size() + 1) * sizeof(PWCHAR);
    for (const auto& text : texts) {
        wide.push_back(qvplatform::toWide(text));
        bytes += (wide.back().size() + 1) * sizeof(WCHAR);
    }
    // The loop below does not write list[texts.size()], so the null pointer that ends the list has
    // to come from the block as allocated.
    auto* list = static_cast<PWCHAR*>(valueLists().allocate(bytes, true));
    if (list == nullptr) return nullptr;
    auto* next = reinterpret_cast<WCHAR*>(list + texts.size() + 1);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        list[i] = next;
        std::char_traits<char16_t>::copy(next, wide[i].c_str(), wide[i].size() + 1);
        next += wide[i].size() + 1;
    }
    return list;
}

// Connects the handle to the server its (host, port) is mapped to.
ULONG connectHandle(LDAP* ld, std::optional<std::int32_t> timeoutSeconds)
{
    // Makes connecting repeatable: bind and search call this without knowing whether ldap_connect
    // came before. On an open session a new timeout has no effect.
    if (ld->session != nullptr) return LDAP_SUCCESS;
    const auto url = qvsim::detail::directoryEndpoint(ld->host, ld->port);
    // A host and port the simulated network does not map fail here, before OpenLDAP is called.
    if (!url) return LDAP_SERVER_DOWN;
    ld->settings.networkTimeout = timeoutSeconds;
    const ULONG rc = ol::toWindowsCode(ol::connect(*url, ld->settings, &ld->session));
    if (rc == LDAP_SUCCESS)
        qvsim::detail::updateLdapConnection(ld->record, [](auto& r) { r.connected = true; });
    return rc;
}

void freeResult(LDAPMessage* res)
{
    // The entries must leave the live set before the delete destroys them, or a freed address
    // would still pass the check in ldap_get_valuesW. The caller has already removed the result
    // itself from its set.
    for (const auto& entry : res->entries) liveEntries().erase(entry.get());
    if (res->native != nullptr) ol::freeMessage(res->native);
    delete res;
}

}  // namespace

extern "C" {

// Creates and registers the handle without contacting a server; that waits for ldap_connect, a
// bind or a search. The caller owns the handle until ldap_unbind.
PLDAP ldap_initW(const PWSTR HostName, ULONG PortNumber)
{
    if (injected("ldap_initW")) return nullptr;
    auto ld = std::make_unique<ldap>();
    ld->host = HostName != nullptr ? qvplatform::toUtf8(HostName) : std::string();
    ld->port = PortNumber;
    ld->record = qvsim::detail::addLdapConnection(ld->host, ld->port);
    liveConnections().insert(ld.get());
    setError(LDAP_SUCCESS);
    return ld.release();
}

ULONG ldap_set_option(LDAP* ld, int option, const void* invalue)
{
    if (const auto error = injected("ldap_set_option")) return *error;
    if (!isConnection(ld)) return setError(LDAP_PARAM_ERROR);
    std::int64_t value = 0;
    switch (option) {
    case LDAP_OPT_ENCRYPT:
        // For this option the pointer itself is the value and is not dereferenced; the options
        // below point to a ULONG instead.
        if (invalue != LDAP_OPT_ON && invalue != LDAP_OPT_OFF) return setError(LDAP_PARAM_ERROR);
        value = invalue == LDAP_OPT_ON ? 1 : 0;
        break;
    case LDAP_OPT_PROTOCOL_VERSION:
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_SEND_TIMEOUT: {
        if (invalue == nullptr) return setError(LDAP_PARAM_ERROR);
        const ULONG number = *static_cast<const ULONG*>(invalue);
        value = number;
        if (option == LDAP_OPT_PROTOCOL_VERSION) ld->settings.protocolVersion = static_cast<int>(number);
        if (option == LDAP_OPT_SIZELIMIT) ld->settings.sizeLimit = static_cast<int>(number);
        if (option == LDAP_OPT_TIMELIMIT) ld->settings.timeLimit = static_cast<int>(number);
        if (option == LDAP_OPT_SEND_TIMEOUT)
            ld->settings.operationTimeout = static_cast<std::int32_t>(number);
        break;
    }
    default:
        return setError(LDAP_PARAM_ERROR);
    }
    // Reached only by accepted options: an unknown option or a bad value has returned above and
    // leaves no record.
    qvsim::detail::updateLdapConnection(
        ld->record, [&](auto& r) { r.options.push_back({option, value}); });
    return setError(LDAP_SUCCESS);
}

ULONG ldap_connect(LDAP* ld, l_timeval* timeout)
{
    if (const auto error = injected("ldap_connect")) return *error;
    if (!isConnection(ld)) return setError(LDAP_PARAM_ERROR);
    std::optional<std::int32_t> seconds;
    // Only whole seconds count: 2 s and 500000 µs become 2. A null timeout leaves the value unset,
    // which is different from 0.
    if (timeout != nullptr) seconds = timeout->tv_sec;
    qvsim::detail::updateLdapConnection(ld->record,
                                        [&](auto& r) { r.connectTimeoutSeconds = seconds; });
    // The function has C linkage and C-style callers, so exceptions end here as an error code.
    try {
        return setError(connectHandle(ld, seconds));
    } catch (const std::exception&) {
        return setError(LDAP_LOCAL_ERROR);
    }
}

ULONG ldap_bind_sW(LDAP* ld, PWSTR dn, PWCHAR cred, ULONG method)
{
    if (const auto error = injected("ldap_bind_sW")) return *error;
    if (!isConnection(ld)) return setError(LDAP_PARAM_ERROR);
    std::optional<std::string> givenDn;
    if (dn != nullptr) givenDn = qvplatform::toUtf8(dn);
    // Noted before the method is checked, so refused and failing binds are counted too. The record
    // gets the name but not the password.
    qvsim::detail::updateLdapConnection(ld->record, [&](auto& r) {
        ++r.binds;
        r.bindMethod = method;
        r.bindDn = givenDn;
    });
    std::string bindDn;
    std::string password;
    // Negotiate is accepted only with both name and credentials null; with either one given it
    // ends in LDAP_AUTH_METHOD_NOT_SUPPORTED.
    if (method == LDAP_AUTH_NEGOTIATE && dn == nullptr && cred == nullptr) {
        // The calling account: this process runs as the computer, which binds with its own
        // directory account.
        std::tie(bindDn, password) = qvsim::detail::computerDirectoryAccount();
    } else if (method == LDAP_AUTH_SIMPLE) {
        bindDn = givenDn.value_or("");
        password = cred != nullptr ? qvplatform::toUtf8(cred) : std::string();
    } else {
        return setError(LDAP_AUTH_METHOD_NOT_SUPPORTED);
    }
    try {
        if (const ULONG rc = connectHandle(ld, std::nullopt); rc != LDAP_SUCCESS) return setError(rc);
        // Both accepted methods end in a simple bind; they differ only in where the name and
        // password come from.
        return setError(ol::toWindowsCode(ol::simpleBind(ld->session, bindDn, password)));
    } catch (const std::exception&) {
        return setError(LDAP_LOCAL_ERROR);
    }
}

ULONG ldap_search_stW(LDAP* ld, const PWSTR base, ULONG scope, const PWSTR filter, PWCHAR attrs[],
                      ULONG attrsonly, l_timeval* timeout, LDAPMessage** res)
{
    // Cleared before any check or injected failure, so after an early return the caller holds
    // null, which ldap_msgfree accepts.
    if (res != nullptr) *res = nullptr;
    if (const auto error = injected("ldap_search_stW")) return *error;
    if (!isConnection(ld) || res == nullptr || filter == nullptr) return setError(LDAP_PARAM_ERROR);
    qvsim::LdapSearchRecord search;
    if (base != nullptr) search.base = qvplatform::toUtf8(base);
    search.scope = scope;
    search.filter = qvplatform::toUtf8(filter);
    for (PWCHAR* attr = attrs; attr != nullptr && *attr != nullptr; ++attr)
        search.attributes.push_back(qvplatform::toUtf8(*attr));
    if (timeout != nullptr) search.timeoutSeconds = timeout->tv_sec;
    qvsim::detail::updateLdapConnection(ld->record, [&](auto& r) { r.searches.push_back(search); });
    try {
        if (const ULONG rc = connectHandle(ld, std::nullopt); rc != LDAP_SUCCESS) return setError(rc);
        ol::Message* native = nullptr;
        const int rc = ol::search(ld->session, search.base, static_cast<int>(scope), search.filter,
                                  search.attributes, attrsonly != 0, search.timeoutSeconds,
                                  ld->settings.sizeLimit, &native);
        // Tested apart from the return code: a search that ends in an error can still deliver a
        // message, for instance the entries found before a size limit. The caller must free *res
        // whatever code is returned.
        if (native != nullptr) {
            auto* result = new ldapmsg{native, ld->session, {}};
            liveResults().insert(result);
            *res = result;
        }
        return setError(ol::toWindowsCode(rc));
    } catch (const std::exception&) {
        return setError(LDAP_LOCAL_ERROR);
    }
}

ULONG ldap_count_entries(LDAP* ld, LDAPMessage* res)
{
    // Failure is the largest ULONG, 4294967295, so a caller must compare with that value; 0 means
    // a valid result without entries.
    if (injected("ldap_count_entries")) return static_cast<ULONG>(-1);
    if (!isConnection(ld) || res == nullptr || !liveResults().contains(res)) {
        setError(LDAP_PARAM_ERROR);
        return static_cast<ULONG>(-1);
    }
    const int count = ol::countEntries(ld->session, res->native);
    if (count < 0) {
        setError(LDAP_LOCAL_ERROR);
        return static_cast<ULONG>(-1);
    }
    setError(LDAP_SUCCESS);
    return static_cast<ULONG>(count);
}

LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res)
{
    if (injected("ldap_first_entry")) return nullptr;
    if (!isConnection(ld) || res == nullptr || !liveResults().contains(res)) {
        setError(LDAP_PARAM_ERROR);
        return nullptr;
    }
    ol::Message* native = ol::firstEntry(ld->session, res->native);
    if (native == nullptr) {
        setError(LDAP_NO_RESULTS_RETURNED);
        return nullptr;
    }
    setError(LDAP_SUCCESS);
    // A repeated call returns the wrapper made the first time, so the caller's earlier pointer and
    // the new one are equal and the list does not grow.
    for (const auto& entry : res->entries)
        if (entry->native == native) return entry.get();
    res->entries.push_back(std::make_unique<ldapmsg>(ldapmsg{native, ld->session, {}}));
    liveEntries().insert(res->entries.back().get());
    return res->entries.back().get();
}

PWCHAR* ldap_get_valuesW(LDAP* ld, LDAPMessage* entry, PWSTR attr)
{
    if (injected("ldap_get_valuesW")) return nullptr;
    if (!isConnection(ld) || entry == nullptr || attr == nullptr ||
        !liveEntries().contains(entry)) {
        setError(LDAP_PARAM_ERROR);
        return nullptr;
    }
    int code = 0;
    // The values are copied into a block of their own, so the list outlives ldap_msgfree and needs
    // its own ldap_value_freeW.
    const auto texts = ol::values(ld->session, entry->native, qvplatform::toUtf8(attr), &code);
    if (!texts) {
        // OpenLDAP reports an attribute the entry lacks as a decoding error; wldap32 says so.
        setError(ol::isDecodingError(code) ? LDAP_NO_SUCH_ATTRIBUTE : ol::toWindowsCode(code));
        return nullptr;
    }
    PWCHAR* list = newValueList(*texts);
    setError(list != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY);
    return list;
}

ULONG ldap_count_valuesW(PWCHAR* vals)
{
    if (injected("ldap_count_valuesW")) return 0;
    // Like the other functions without a connection, it leaves the last error as it was.
    ULONG count = 0;
    // A null list counts as 0, so the outcome of a failed ldap_get_valuesW can be passed straight
    // in.
    for (PWCHAR* value = vals; value != nullptr && *value != nullptr; ++value) ++count;
    return count;
}

// Needs no connection. With a nonzero `notypes`, "CN=Ann,DC=lab" gives "Ann" and "lab"; with 0 the
// parts keep their "CN=" and "DC=". The list is released with ldap_value_freeW.
PWCHAR* ldap_explode_dnW(const PWSTR dn, ULONG notypes)
{
    if (injected("ldap_explode_dnW")) return nullptr;
    if (dn == nullptr) {
        setError(LDAP_PARAM_ERROR);
        return nullptr;
    }
    try {
        const auto parts = ol::explodeDn(qvplatform::toUtf8(dn), notypes != 0);
        if (!parts) {
            setError(LDAP_PARAM_ERROR);
            return nullptr;
        }
        PWCHAR* list = newValueList(*parts);
        setError(list != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY);
        return list;
    } catch (const std::exception&) {
        setError(LDAP_LOCAL_ERROR);
        return nullptr;
    }
}

ULONG ldap_value_freeW(PWCHAR* vals)
{
    if (const auto error = injected("ldap_value_freeW")) return *error;
    if (vals == nullptr) return LDAP_SUCCESS;
    // A pointer that is not a live list, such as one already released, is reported as
    // LDAP_PARAM_ERROR. Success leaves the last error untouched.
    return valueLists().release(vals) ? LDAP_SUCCESS : setError(LDAP_PARAM_ERROR);
}

ULONG ldap_msgfree(LDAPMessage* res)
{
    if (const auto error = injected("ldap_msgfree")) return *error;
    if (res == nullptr) return LDAP_SUCCESS;
    // Erasing is both the check and the deregistration, so a second free of the same pointer finds
    // nothing and returns an error.
    if (!liveResults().erase(res)) return setError(LDAP_PARAM_ERROR);
    freeResult(res);
    return LDAP_SUCCESS;
}

void ber_free(BerElement* /*pBerElement*/, INT /*fbuf*/)
{
    // Nothing is freed; the call only waits at a hold and uses up an injected failure, which then
    // shows in LdapGetLastError.
    injected("ber_free");
}

// Has no hold or injection of its own, so asking for the error cannot change it.
ULONG LdapGetLastError() { return lastError; }

ULONG ldap_unbind(LDAP* ld)
{
    if (const auto error = injected("ldap_unbind")) return *error;
    // The handle leaves the live set first, so a later call with it is refused before its memory
    // is touched.
    if (ld == nullptr || !liveConnections().erase(ld)) return setError(LDAP_PARAM_ERROR);
    if (ld->session != nullptr) ol::unbind(ld->session);
    qvsim::detail::updateLdapConnection(ld->record, [](auto& r) { r.unbound = true; });
    delete ld;
    return setError(LDAP_SUCCESS);
}

}  // extern "C"

namespace qvsim {

std::size_t liveLdapConnections() { return liveConnections().size(); }
// Counts whole results only; entries are released with their result and are not included.
std::size_t liveLdapMessages() { return liveResults().size(); }
std::size_t liveLdapValueLists() { return valueLists().size(); }

}  // namespace qvsim
