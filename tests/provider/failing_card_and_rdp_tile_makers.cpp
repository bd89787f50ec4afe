// Defines kestrov::makeSmartCardTile and kestrov::makeRdpPasswordTile itself, so the linker never
// takes the provider's makers from their library.
#include "tests/provider/failing_card_and_rdp_tile_makers.h"

#include <memory>
#include <mutex>
#include <utility>

#include "credentials/rdp_password_credential.h"
#include "credentials/smart_card_credential.h"
#include "provider/card_and_rdp_tile_makers.h"
#include "provider/provider_create_and_add.h"
#include "runtime/exception.h"
#include "runtime/text_conversion.h"
#include "tests/provider/failing_tile.h"

namespace qvtest {
namespace {

// Makes chosen smart-card and Remote Desktop tiles fail, each in its own way. A test stores reader
// names and user names in two sets behind one mutex, and the makers consult them through listed()
// on every call. A listed reader gets FailingTile, which fails in initialize() after construction,
// while a listed user gets a tile whose constructor throws. Other calls create the real credential
// with the same arguments.
std::mutex gCardMakerMutex;
std::set<std::string> gFailingReaders;
std::set<std::string> gFailingUsers;

bool listed(const std::set<std::string>& names, const std::string& name)
{
    // The set arrives by reference and is first read here, under the lock, so a setter cannot
    // replace it during the lookup.
    const std::lock_guard lock(gCardMakerMutex);
    return names.count(name) != 0;
}

// A Remote Desktop tile that cannot be made at all.
class ThrowingRemoteDesktopTile : public kestrov::RDPPasswordCredential {
public:
    // The throw is the left operand of a comma expression whose type is that of cpus, so it fits
    // the base constructor's first parameter. It leaves while the arguments are being evaluated,
    // so the base constructor's body does not run.
    ThrowingRemoteDesktopTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                              kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user)
        : RDPPasswordCredential((throw nc::Exception(1383, "the remote tile cannot be made"), cpus),
                                flags, owner, std::move(user))
    {
    }
};

}  // namespace

void setFailingCardTiles(std::set<std::string> readers)
{
    const std::lock_guard lock(gCardMakerMutex);
    // Replaces the whole set, so an empty one ends the card failures and leaves the Remote Desktop
    // names alone.
    gFailingReaders = std::move(readers);
}

void setFailingRemoteDesktopTiles(std::set<std::string> names)
{
    const std::lock_guard lock(gCardMakerMutex);
    gFailingUsers = std::move(names);
}

}  // namespace qvtest

namespace kestrov {

int makeSmartCardTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, const nc::smartcard::SmartCardInfo& card,
                      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                      const std::u16string& clientPinReader, SidMode sidMode)
{
    // The reader name is converted because the set holds UTF-8; the match is exact, including
    // case.
    if (qvtest::listed(qvtest::gFailingReaders, nc::wideToUtf8(card.readerName)))
        return provider._createAndAddLinked<qvtest::FailingTile<SmartCardCredential>>(
            cpus, flags, user, card, serialization, clientPinReader, sidMode);
    return provider._createAndAddLinked<SmartCardCredential>(cpus, flags, user, card,
                                                             serialization, clientPinReader,
                                                             sidMode);
}

int makeRdpPasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        const std::shared_ptr<User>& user)
{
    // The null check comes first because the name is read through the pointer; a call without a
    // user gets the real tile.
    if (user && qvtest::listed(qvtest::gFailingUsers, user->name))
        return provider._createAndAddLinked<qvtest::ThrowingRemoteDesktopTile>(cpus, flags, user);
    return provider._createAndAddLinked<RDPPasswordCredential>(cpus, flags, user);
}

}  // namespace kestrov
