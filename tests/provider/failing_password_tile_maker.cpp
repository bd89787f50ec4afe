// Defines kestrov::makePasswordTile itself, so the linker never takes the provider's maker from
// its library.
#include "tests/provider/failing_password_tile_maker.h"

#include <memory>
#include <mutex>
#include <utility>

#include "credentials/password_credential.h"
#include "provider/password_tile_maker.h"
#include "provider/provider_create_and_add.h"
#include "tests/provider/failing_tile.h"

namespace qvtest {
namespace {

// Makes the password tiles of chosen users fail. The setter stores their names under a mutex, and
// each maker call checks its user's name there, then has the provider create and link the real
// credential or FailingTile around it, with the same arguments either way.
std::mutex gPasswordMakerMutex;
std::set<std::string> gFailingPasswordUsers;

bool failsFor(const std::string& name)
{
    const std::lock_guard lock(gPasswordMakerMutex);
    return gFailingPasswordUsers.count(name) != 0;
}

}  // namespace

void setFailingPasswordTiles(std::set<std::string> names)
{
    const std::lock_guard lock(gPasswordMakerMutex);
    // The new names replace the old ones, so an empty set ends the failures.
    gFailingPasswordUsers = std::move(names);
}

}  // namespace qvtest

namespace kestrov {

int makePasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                     const std::shared_ptr<User>& user)
{
    // A null user skips the lookup, which would read its name, and gets the real tile.
    if (user && qvtest::failsFor(user->name))
        return provider._createAndAddLinked<qvtest::FailingTile<PasswordCredential>>(cpus, flags,
                                                                                      user);
    return provider._createAndAddLinked<PasswordCredential>(cpus, flags, user);
}

}  // namespace kestrov
