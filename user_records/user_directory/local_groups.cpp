/*
 * Asks Windows for the local groups of one account and turns the returned array into a set of
 * lower-cased UTF-8 names. The status is sorted out before any entry is read: an unknown account
 * ends with an empty set, every other failure with an exception.
 */
#include "user_records/user_directory/local_groups.h"

#include <string_view>

#include "directory/domain/domain_join.h"
#include "platform/netapi32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text_conversion.h"

namespace nc::domain {
namespace {

// The buffer NetUserGetLocalGroups hands out, released with NetApiBufferFree on every path.
class LocalGroupsBuffer {
public:
    LocalGroupsBuffer() = default;
    ~LocalGroupsBuffer()
    {
        // The pointer is still null when the call handed out no buffer.
        if (buffer_ != nullptr) NetApiBufferFree(buffer_);
    }
    LocalGroupsBuffer(const LocalGroupsBuffer&) = delete;
    LocalGroupsBuffer& operator=(const LocalGroupsBuffer&) = delete;

    // Meant for one call per object: a second would overwrite the pointer, and the first buffer
    // would never be freed.
    LPBYTE* out() noexcept { return &buffer_; }
    const LOCALGROUP_USERS_INFO_0* entries() const noexcept
    {
        return reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer_);
    }

private:
    LPBYTE buffer_ = nullptr;
};

}  // namespace

std::set<std::string> fetchUserLocalGroups(const std::shared_ptr<User>& user)
{
    if (!user) throw InvalidArgument("fetchUserLocalGroups", "user", err::GENERIC_ERROR);
    const std::string account =
        user->domain.isLocal() ? user->getLogonName() : user->GetQualifiedName();

    LocalGroupsBuffer buffer;
    DWORD read = 0;
    DWORD total = 0;
    // The null server means this computer, level 0 returns names alone, and flags of 0 leave out
    // indirect memberships. MAX_PREFERRED_LENGTH asks for all entries at once, so no further call
    // is needed to fetch the rest.
    const NET_API_STATUS status =
        NetUserGetLocalGroups(nullptr, utf8ToWide(account).c_str(), 0, 0, buffer.out(),
                              MAX_PREFERRED_LENGTH, &read, &total);
    logging::trace("Enumerating local groups for user (status=", status, ")");
    if (status == NERR_UserNotFound) return {};
    if (status == RPC_S_SERVER_UNAVAILABLE)
        throw DomainException(static_cast<std::int32_t>(status),
                              "There was a connection error trying to enumerate local groups for "
                              "user.");
    if (status != NERR_Success)
        throw DomainException(static_cast<std::int32_t>(status),
                              "There was an error trying to enumerate local groups for user.");

    std::set<std::string> groups;
    for (DWORD i = 0; i < read && buffer.entries() != nullptr; ++i) {
        const LPWSTR name = buffer.entries()[i].lgrui0_name;
        if (name == nullptr) continue;
        // "Administrators" is stored as "administrators"; letters outside ASCII keep their case,
        // so lists compared with this set must be lowered the same way.
        groups.insert(strings::toLowerAscii(wideToUtf8(std::u16string(name))));
    }
    return groups;
}

}  // namespace nc::domain
