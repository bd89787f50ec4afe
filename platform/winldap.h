// The Windows LDAP client (wldap32) of the stand-in: the functions, types and constants the
// directory queries use, with their Windows names, shapes and values. This header carries only the
// Windows shapes; the client underneath is OpenLDAP's (platform/sim/openldap.cpp), whose own header
// must never meet this one, since several names here are also OpenLDAP's with other shapes.
//
// Behaviour the callers may rely on (see platform/sim/directory.h for the test controls):
// - ldap_initW makes no connection. ldap_connect reaches the server that the simulated machine maps
//   the (host, port) to, a loopback ldap:// URL; a host that is not mapped, or a mapped port where
//   nothing listens, fails with LDAP_SERVER_DOWN, without any name lookup.
// - ldap_bind_sW with LDAP_AUTH_NEGOTIATE, no DN and no credentials binds as the computer's own
//   directory account (a simple bind with the DN and password the simulated machine holds).
//   LDAP_OPT_ENCRYPT is accepted and recorded; the loopback connection is not encrypted.
// - LDAP_OPT_TIMELIMIT goes to the server; the connect time-out and LDAP_OPT_SEND_TIMEOUT become
//   the client's network and operation time-outs.
// - Values and exploded DNs are UTF-16. An attribute absent from the entry gives no values and the
//   last error LDAP_NO_SUCH_ATTRIBUTE.
// - A call on a connection sets the thread's last LDAP error (LdapGetLastError), LDAP_SUCCESS when
//   it succeeds; ldap_count_valuesW, ldap_value_freeW, ldap_msgfree and ber_free leave it as it
//   was unless they fail. qvsim::injectFailure("<function name>", error) makes the next call of that function
//   fail with `error` before it does anything else.
#pragma once

#include "platform/windows_types.h"

using PWCHAR = WCHAR*;
using PCHAR = char*;

// A connection handle and a search result or entry; their contents are the stand-in's own.
struct ldap;
using LDAP = ldap;
using PLDAP = ldap*;
struct ldapmsg;
using LDAPMessage = ldapmsg;
using PLDAPMessage = ldapmsg*;
struct berelement;
using BerElement = berelement;

// The time-out of ldap_connect and ldap_search_stW: two 32-bit fields, as on Windows x64.
struct l_timeval {
    LONG tv_sec;
    LONG tv_usec;
};
using LDAP_TIMEVAL = l_timeval;
using PLDAP_TIMEVAL = l_timeval*;
static_assert(sizeof(l_timeval) == 8);

// ---- Ports, scopes, bind methods ---------------------------------------------------------------
constexpr ULONG LDAP_PORT = 389;
constexpr ULONG LDAP_GC_PORT = 3268;

constexpr ULONG LDAP_SCOPE_BASE = 0x00;
constexpr ULONG LDAP_SCOPE_ONELEVEL = 0x01;
constexpr ULONG LDAP_SCOPE_SUBTREE = 0x02;

constexpr ULONG LDAP_AUTH_SIMPLE = 0x80;
constexpr ULONG LDAP_AUTH_NEGOTIATE = 0x486;

// ---- Options -----------------------------------------------------------------------------------
constexpr int LDAP_OPT_SIZELIMIT = 0x03;
constexpr int LDAP_OPT_TIMELIMIT = 0x04;
constexpr int LDAP_OPT_PROTOCOL_VERSION = 0x11;
constexpr int LDAP_OPT_SEND_TIMEOUT = 0x42;
constexpr int LDAP_OPT_ENCRYPT = 0x96;

constexpr ULONG LDAP_VERSION3 = 3;
// The values of on/off options: the pointer itself is the value.
inline void* const LDAP_OPT_ON = reinterpret_cast<void*>(1);
inline void* const LDAP_OPT_OFF = nullptr;

// ---- Result codes (wldap32's values) -----------------------------------------------------------
constexpr ULONG LDAP_SUCCESS = 0x00;
constexpr ULONG LDAP_OPERATIONS_ERROR = 0x01;
constexpr ULONG LDAP_PROTOCOL_ERROR = 0x02;
constexpr ULONG LDAP_TIMELIMIT_EXCEEDED = 0x03;
constexpr ULONG LDAP_SIZELIMIT_EXCEEDED = 0x04;
constexpr ULONG LDAP_AUTH_METHOD_NOT_SUPPORTED = 0x07;
constexpr ULONG LDAP_NO_SUCH_ATTRIBUTE = 0x10;
constexpr ULONG LDAP_NO_SUCH_OBJECT = 0x20;
constexpr ULONG LDAP_INAPPROPRIATE_AUTH = 0x30;
constexpr ULONG LDAP_INVALID_CREDENTIALS = 0x31;
constexpr ULONG LDAP_INSUFFICIENT_RIGHTS = 0x32;
constexpr ULONG LDAP_BUSY = 0x33;
constexpr ULONG LDAP_UNAVAILABLE = 0x34;
constexpr ULONG LDAP_UNWILLING_TO_PERFORM = 0x35;
constexpr ULONG LDAP_OTHER = 0x50;
constexpr ULONG LDAP_SERVER_DOWN = 0x51;
constexpr ULONG LDAP_LOCAL_ERROR = 0x52;
constexpr ULONG LDAP_ENCODING_ERROR = 0x53;
constexpr ULONG LDAP_DECODING_ERROR = 0x54;
constexpr ULONG LDAP_TIMEOUT = 0x55;
constexpr ULONG LDAP_AUTH_UNKNOWN = 0x56;
constexpr ULONG LDAP_FILTER_ERROR = 0x57;
constexpr ULONG LDAP_USER_CANCELLED = 0x58;
constexpr ULONG LDAP_PARAM_ERROR = 0x59;
constexpr ULONG LDAP_NO_MEMORY = 0x5a;
constexpr ULONG LDAP_CONNECT_ERROR = 0x5b;
constexpr ULONG LDAP_NOT_SUPPORTED = 0x5c;
constexpr ULONG LDAP_CONTROL_NOT_FOUND = 0x5d;
constexpr ULONG LDAP_NO_RESULTS_RETURNED = 0x5e;
constexpr ULONG LDAP_MORE_RESULTS_TO_RETURN = 0x5f;
constexpr ULONG LDAP_CLIENT_LOOP = 0x60;
constexpr ULONG LDAP_REFERRAL_LIMIT_EXCEEDED = 0x61;

extern "C" {

// A connection handle for the server (no connection yet); null on failure. Released with
// ldap_unbind.
PLDAP ldap_initW(const PWSTR HostName, ULONG PortNumber);

// Sets an option before the connection is made. Numeric options take a pointer to a ULONG; the
// on/off options take LDAP_OPT_ON or LDAP_OPT_OFF.
ULONG ldap_set_option(LDAP* ld, int option, const void* invalue);

// Connects within the time-out (null: the client's default).
ULONG ldap_connect(LDAP* ld, l_timeval* timeout);

ULONG ldap_bind_sW(LDAP* ld, PWSTR dn, PWCHAR cred, ULONG method);

// Searches synchronously; `attrs` ends with a null pointer. *res receives the result (also when
// the search ended with an error the server reported), released with ldap_msgfree.
ULONG ldap_search_stW(LDAP* ld, const PWSTR base, ULONG scope, const PWSTR filter, PWCHAR attrs[],
                      ULONG attrsonly, l_timeval* timeout, LDAPMessage** res);

ULONG ldap_count_entries(LDAP* ld, LDAPMessage* res);
// An entry of the result; it belongs to the result and goes with it.
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res);

// The values of an attribute, a null-terminated list released with ldap_value_freeW; null when
// there are none.
PWCHAR* ldap_get_valuesW(LDAP* ld, LDAPMessage* entry, PWSTR attr);
ULONG ldap_count_valuesW(PWCHAR* vals);
// The components of a DN ("CN=Sales", "DC=corp", ...; the values alone when `notypes`), a
// null-terminated list released with ldap_value_freeW; null when the DN cannot be parsed.
PWCHAR* ldap_explode_dnW(const PWSTR dn, ULONG notypes);
ULONG ldap_value_freeW(PWCHAR* vals);

ULONG ldap_msgfree(LDAPMessage* res);
// This client hands out no BerElement; a null one is accepted and nothing is done.
void ber_free(BerElement* pBerElement, INT fbuf);

// The error of the calling thread's last LDAP call.
ULONG LdapGetLastError();

// Closes the connection and releases the handle.
ULONG ldap_unbind(LDAP* ld);

}  // extern "C"
