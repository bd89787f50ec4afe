// A library built and linked as the product's module is (version script, -Bsymbolic,
// --no-undefined, loaded with dlopen), whose one export runs a directory query through the LDAP
// client and the wldap32 stand-in.
#include <cstring>
#include <exception>
#include <string>

#include "directory/ldap/ldap_ad.h"
#include "runtime/exception.h"

// The user's groups as "domain/group;..." into `out` (NUL-terminated, cut to `size`): 0, or the
// code of the exception the query raised (-1 for one outside the family).
extern "C" int qvtestQueryGroups(const char* upn, const char* server, char* out, unsigned size)
{
    std::string text;
    int result = 0;
    try {
        nc::ad::LdapAD ldap(upn, server, 30);
        ldap.connect();
        nc::ad::GroupMap groups;
        for (const auto& [domain, names] : ldap.queryUserGroups(groups))
            for (const auto& name : names) text += domain + "/" + name + ";";
    } catch (const nc::Exception& e) {
        text = e.what();
        result = e.getCode();
    } catch (const std::exception& e) {
        text = e.what();
        result = -1;
    }
    if (size > 0) {
        std::strncpy(out, text.c_str(), size - 1);
        out[size - 1] = '\0';
    }
    return result;
}
