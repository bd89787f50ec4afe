// Defines kestrov::makeChangePasswordMfaTile and kestrov::makeChangePasswordResetTile itself, so
// the linker never takes the provider's makers from their library.
#include "tests/provider/failing_change_password_tile_makers.h"

#include <memory>
#include <mutex>
#include <utility>

#include "credentials/change_password_mfa_credential.h"
#include "credentials/change_password_sspr_credential.h"
#include "provider/change_password_tile_makers.h"
#include "provider/provider_create_and_add.h"
#include "runtime/exception.h"

namespace qvtest {
namespace {

std::mutex gMutex;
std::set<std::string> gFailing;

bool failsFor(const std::shared_ptr<kestrov::User>& user)
{
    const std::lock_guard lock(gMutex);
    return user && gFailing.count(user->name) != 0;
}

// A tile of class Tile that cannot be made at all.
template <typename Tile>
class ThrowingTile : public Tile {
public:
    ThrowingTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                 kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user)
        : Tile((throw nc::Exception(1383, "the change-password tile cannot be made"), cpus), flags,
               owner, std::move(user))
    {
    }
};

// The real tile of class Tile, or for a failing user one that cannot be made.
template <typename Tile>
int makeTile(kestrov::Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
             const std::shared_ptr<kestrov::User>& user)
{
    if (failsFor(user)) return provider._createAndAddLinked<ThrowingTile<Tile>>(cpus, flags, user);
    return provider._createAndAddLinked<Tile>(cpus, flags, user);
}

}  // namespace

void setFailingChangePasswordTiles(std::set<std::string> names)
{
    const std::lock_guard lock(gMutex);
    gFailing = std::move(names);
}

}  // namespace qvtest

namespace kestrov {

int makeChangePasswordMfaTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                              DWORD flags, const std::shared_ptr<User>& user)
{
    return qvtest::makeTile<ChangePasswordMFACredential>(provider, cpus, flags, user);
}

int makeChangePasswordResetTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                DWORD flags, const std::shared_ptr<User>& user)
{
    return qvtest::makeTile<ChangePasswordSSPRCredential>(provider, cpus, flags, user);
}

}  // namespace kestrov
