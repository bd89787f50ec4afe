// OpenLDAP under the wldap32 stand-in. Only this file sees OpenLDAP's header; it takes OpenLDAP's
// functions from the loaded library by name and version, never by a direct reference, because the
// stand-in exports functions of the same names (ldap_set_option, ldap_connect, ...) with
// wldap32's shapes, and a direct reference from here would bind to those.
#include "platform/sim/openldap.h"

#include <dlfcn.h>
#include <ldap.h>
#include <sys/time.h>

#include <mutex>
#include <stdexcept>

namespace qvsim::detail::openldap {
namespace {

constexpr const char* kLibrary = "libldap-2.5.so.0";
constexpr const char* kVersion = "OPENLDAP_2.5";

// OpenLDAP's functions, as the library itself defines them.
struct Functions {
    int (*initialize)(LDAP**, const char*);
    int (*setOption)(LDAP*, int, const void*);
    int (*getOption)(LDAP*, int, void*);
    int (*connect)(LDAP*);
    int (*saslBindS)(LDAP*, const char*, const char*, struct berval*, LDAPControl**,
                     LDAPControl**, struct berval**);
    int (*searchExtS)(LDAP*, const char*, int, const char*, char**, int, LDAPControl**,
                      LDAPControl**, struct timeval*, int, LDAPMessage**);
    int (*countEntries)(LDAP*, LDAPMessage*);
    LDAPMessage* (*firstEntry)(LDAP*, LDAPMessage*);
    struct berval** (*getValuesLen)(LDAP*, LDAPMessage*, const char*);
    void (*valueFreeLen)(struct berval**);
    char** (*explodeDn)(const char*, int);
    void (*valueFree)(char**);
    int (*msgfree)(LDAPMessage*);
    int (*unbindExtS)(LDAP*, LDAPControl**, LDAPControl**);
};

template <typename F>
void take(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlvsym(library, name, kVersion));
    if (function == nullptr)
        throw std::runtime_error(std::string("wldap32 stand-in: OpenLDAP has no ") + name);
}

// Loaded once; the library stays loaded for the life of the process (it may be already, through
// libcurl).
const Functions& functions()
{
    static const Functions loaded = [] {
        void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error(std::string("wldap32 stand-in: cannot load ") + kLibrary +
                                     " (package libldap-2.5-0)");
        Functions f{};
        take(library, "ldap_initialize", f.initialize);
        take(library, "ldap_set_option", f.setOption);
        take(library, "ldap_get_option", f.getOption);
        take(library, "ldap_connect", f.connect);
        take(library, "ldap_sasl_bind_s", f.saslBindS);
        take(library, "ldap_search_ext_s", f.searchExtS);
        take(library, "ldap_count_entries", f.countEntries);
        take(library, "ldap_first_entry", f.firstEntry);
        take(library, "ldap_get_values_len", f.getValuesLen);
        take(library, "ldap_value_free_len", f.valueFreeLen);
        take(library, "ldap_explode_dn", f.explodeDn);
        take(library, "ldap_value_free", f.valueFree);
        take(library, "ldap_msgfree", f.msgfree);
        take(library, "ldap_unbind_ext_s", f.unbindExtS);
        // OpenLDAP sets its global options up on first use, which two threads must not do at
        // once: a read of a global option does it here, once, before any session is made.
        int version = 0;
        f.getOption(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
        return f;
    }();
    return loaded;
}

LDAP* session(Session* s) { return static_cast<LDAP*>(s); }
LDAPMessage* message(Message* m) { return static_cast<LDAPMessage*>(m); }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// OpenLDAP writes the bytes of non-ASCII characters in a DN component as "\hh" escapes; wldap32
// hands such characters out as they are. Other escapes ("\,", "\2C") stay.
std::string unescapeNonAscii(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size()) {
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high >= 8 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i];
            out += text[++i];
            continue;
        }
        out += text[i];
    }
    return out;
}

int sessionError(LDAP* ld)
{
    int code = LDAP_OTHER;
    functions().getOption(ld, LDAP_OPT_RESULT_CODE, &code);
    return code;
}

}  // namespace

std::uint32_t toWindowsCode(int code)
{
    // OpenLDAP numbers its client errors -1 (server down) to -17 (referral limit exceeded) in the
    // order wldap32 numbers them 0x51 to 0x61; anything further has no wldap32 counterpart.
    if (code >= 0) return static_cast<std::uint32_t>(code);
    if (code >= -17) return static_cast<std::uint32_t>(0x50 - code);
    return 0x52;  // LDAP_LOCAL_ERROR
}

bool isDecodingError(int code) { return code == LDAP_DECODING_ERROR; }

int connect(const std::string& url, const SessionSettings& settings, Session** result)
{
    *result = nullptr;
    const Functions& f = functions();
    LDAP* ld = nullptr;
    int rc = f.initialize(&ld, url.c_str());
    if (rc != LDAP_SUCCESS) return rc;

    // Referrals would make the client follow a server's pointer elsewhere; the simulated
    // network has only the servers the test maps.
    f.setOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    rc = f.setOption(ld, LDAP_OPT_PROTOCOL_VERSION, &settings.protocolVersion);
    if (rc == LDAP_SUCCESS) rc = f.setOption(ld, LDAP_OPT_SIZELIMIT, &settings.sizeLimit);
    if (rc == LDAP_SUCCESS) rc = f.setOption(ld, LDAP_OPT_TIMELIMIT, &settings.timeLimit);
    if (rc == LDAP_SUCCESS && settings.networkTimeout) {
        const timeval tv{*settings.networkTimeout, 0};
        rc = f.setOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    if (rc == LDAP_SUCCESS && settings.operationTimeout) {
        const timeval tv{*settings.operationTimeout, 0};
        rc = f.setOption(ld, LDAP_OPT_TIMEOUT, &tv);
    }
    if (rc == LDAP_SUCCESS) rc = f.connect(ld);
    if (rc != LDAP_SUCCESS) {
        f.unbindExtS(ld, nullptr, nullptr);
        return rc;
    }
    *result = ld;
    return LDAP_SUCCESS;
}

int simpleBind(Session* s, const std::string& dn, const std::string& password)
{
    berval credentials{password.size(), const_cast<char*>(password.data())};
    return functions().saslBindS(session(s), dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                                 nullptr, nullptr);
}

int search(Session* s, const std::optional<std::string>& base, int scope,
           const std::string& filter, const std::vector<std::string>& attributes, bool attrsOnly,
           std::optional<std::int32_t> timeoutSeconds, int sizeLimit, Message** result)
{
    std::vector<char*> names;
    for (const auto& attribute : attributes) names.push_back(const_cast<char*>(attribute.c_str()));
    names.push_back(nullptr);
    timeval tv{};
    if (timeoutSeconds) tv.tv_sec = *timeoutSeconds;
    LDAPMessage* res = nullptr;
    const int rc = functions().searchExtS(
        session(s), base ? base->c_str() : nullptr, scope, filter.c_str(),
        attributes.empty() ? nullptr : names.data(), attrsOnly ? 1 : 0, nullptr, nullptr,
        timeoutSeconds ? &tv : nullptr, sizeLimit, &res);
    *result = res;
    return rc;
}

int countEntries(Session* s, Message* result)
{
    return functions().countEntries(session(s), message(result));
}

Message* firstEntry(Session* s, Message* result)
{
    return functions().firstEntry(session(s), message(result));
}

std::optional<std::vector<std::string>> values(Session* s, Message* entry,
                                               const std::string& attribute, int* code)
{
    const Functions& f = functions();
    berval** list = f.getValuesLen(session(s), message(entry), attribute.c_str());
    if (list == nullptr) {
        *code = sessionError(session(s));
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (berval** value = list; *value != nullptr; ++value)
        texts.emplace_back((*value)->bv_val, (*value)->bv_len);
    f.valueFreeLen(list);
    *code = LDAP_SUCCESS;
    return texts;
}

std::optional<std::vector<std::string>> explodeDn(const std::string& dn, bool noTypes)
{
    const Functions& f = functions();
    char** parts = f.explodeDn(dn.c_str(), noTypes ? 1 : 0);
    if (parts == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (char** part = parts; *part != nullptr; ++part) texts.push_back(unescapeNonAscii(*part));
    f.valueFree(parts);
    return texts;
}

void freeMessage(Message* result) { functions().msgfree(message(result)); }

void unbind(Session* s) { functions().unbindExtS(session(s), nullptr, nullptr); }

}  // namespace qvsim::detail::openldap
