#include "identity/windows_user/same_user.h"

#include "directory/domain/domain.h"
#include "identity/windows_user/windows_user.h"
#include "runtime/strings.h"

namespace kestrov {

bool sameWindowsUser(const User& a, const User& b)
{
    if (a.sid != b.sid || a.name != b.name) return false;
    if (a.domain.isLocal() != b.domain.isLocal()) return false;
    // The flat names are compared themselves: Domain::match would also let the local computer's
    // "." stand for its computer name.
    if (nc::strings::toLowerAscii(a.domain.flatName()) !=
        nc::strings::toLowerAscii(b.domain.flatName()))
        return false;
    return a.domain.match(nc::domain::kFlat, b.domain.flatName()) &&
           a.domain.match(nc::domain::kDns, b.domain.dnsName());
}

}  // namespace kestrov
