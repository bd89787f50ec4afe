// Defines kestrov::makeBiometricTile itself, so the linker never takes the provider's maker from
// its library.
#include "tests/provider/failing_biometric_tile_maker.h"

#include <memory>
#include <mutex>
#include <utility>

#include "credentials/biometric_credential.h"
#include "credentials/biometric_other_user_credential.h"
#include "provider/biometric_tile_maker.h"
#include "provider/provider_create_and_add.h"
#include "tests/provider/failing_tile.h"

namespace qvtest {
namespace {

// Lets a test make the tiles of chosen device kinds fail. The test stores a set of kinds, and each
// maker call looks its own kind up there before asking the provider to create and link either the
// real credential or FailingTile wrapped around it. Setter and lookup share one mutex.
std::mutex gMutex;
std::set<biometrics::winbio::DeviceType> gFailing;

bool failsFor(biometrics::winbio::DeviceType kind)
{
    // The lock ends with this lookup, so it is not held while the provider creates the tile.
    const std::lock_guard lock(gMutex);
    return gFailing.count(kind) != 0;
}

}  // namespace

void setFailingBiometricKinds(std::set<biometrics::winbio::DeviceType> kinds)
{
    const std::lock_guard lock(gMutex);
    // Replaces the earlier set rather than adding to it; an empty set makes every kind real again.
    gFailing = std::move(kinds);
}

}  // namespace qvtest

namespace kestrov {

int makeBiometricTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, biometrics::winbio::DeviceType kind)
{
    const bool fails = qvtest::failsFor(kind);
    // Without a user the tile is the other-user credential, whose arguments carry no user.
    if (user) {
        if (fails)
            return provider._createAndAddLinked<qvtest::FailingTile<BiometricCredential>>(
                cpus, flags, user, kind);
        return provider._createAndAddLinked<BiometricCredential>(cpus, flags, user, kind);
    }
    if (fails)
        return provider._createAndAddLinked<qvtest::FailingTile<BiometricOtherUserCredential>>(
            cpus, flags, kind);
    return provider._createAndAddLinked<BiometricOtherUserCredential>(cpus, flags, kind);
}

}  // namespace kestrov
