// The OpenLDAP client as the wldap32 stand-in uses it, behind an interface that names none of
// OpenLDAP's types or functions: the stand-in's Windows shapes (platform/winldap.h) and OpenLDAP's
// header declare several functions of the same name with different shapes, so they never meet in
// one file.
//
// OpenLDAP is loaded with dlopen and its functions are taken with dlvsym at their OPENLDAP_2.5
// version, so the stand-in reaches OpenLDAP's own definitions whatever else in the process
// defines the same names (the stand-in itself among them). Results are OpenLDAP's codes (negative
// for the client's own errors); the caller translates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim::detail::openldap {

// An OpenLDAP session (LDAP*) and a search result (LDAPMessage*), opaque here.
using Session = void;
using Message = void;

// OpenLDAP's client errors (negative) as wldap32 numbers them; other codes stay as they are.
std::uint32_t toWindowsCode(int code);

// What a connection is set up with before it connects.
struct SessionSettings {
    int protocolVersion = 3;
    int sizeLimit = 0;                           // 0: none
    int timeLimit = 0;                           // seconds the server may spend; 0: none
    std::optional<std::int32_t> networkTimeout;  // seconds to connect
    std::optional<std::int32_t> operationTimeout;  // seconds to wait for a result
};

// A session for `url` with the settings, connected; on failure *session stays null.
int connect(const std::string& url, const SessionSettings& settings, Session** session);

int simpleBind(Session* session, const std::string& dn, const std::string& password);

// A synchronous search; *result may be set even when the code is not 0.
int search(Session* session, const std::optional<std::string>& base, int scope,
           const std::string& filter, const std::vector<std::string>& attributes, bool attrsOnly,
           std::optional<std::int32_t> timeoutSeconds, int sizeLimit, Message** result);

int countEntries(Session* session, Message* result);
Message* firstEntry(Session* session, Message* result);

// The values of `attribute` in `entry`; nothing when it has none, with *code set to the session's
// error (OpenLDAP reports an absent attribute as its decoding error).
std::optional<std::vector<std::string>> values(Session* session, Message* entry,
                                               const std::string& attribute, int* code);

// The components of a DN; nothing when it cannot be parsed.
std::optional<std::vector<std::string>> explodeDn(const std::string& dn, bool noTypes);

void freeMessage(Message* result);
void unbind(Session* session);

// Whether the error is OpenLDAP's "decoding error", its answer for an attribute an entry lacks.
bool isDecodingError(int code);

}  // namespace qvsim::detail::openldap
