/*
 * Each call makes a separate smart-card manager, kept alive by its shared pointers; failed
 * allocation throws std::bad_alloc.
 */
#include "provider/smart_card_manager_maker.h"

#include "devices/smartcard/smart_card_manager.h"
#include "platform/winscard.h"

namespace kestrov {

std::shared_ptr<nc::smartcard::SmartCardManager> makeSmartCardManager()
{
    return std::make_shared<nc::smartcard::SmartCardManager>(static_cast<int>(SCARD_SCOPE_SYSTEM));
}

}  // namespace kestrov
