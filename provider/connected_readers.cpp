/*
 * Forwards the listing to the manager with a reader filter of 0 and returns its result unchanged.
 */
#include "provider/connected_readers.h"

#include "devices/smartcard/smart_card_manager.h"

namespace kestrov {

namespace {

constexpr int kAllReaders = 0;

}  // namespace

std::vector<std::u16string> listConnectedReaders(nc::smartcard::SmartCardManager& manager)
{
    return manager.get_connected_readers(kAllReaders);
}

}  // namespace kestrov
