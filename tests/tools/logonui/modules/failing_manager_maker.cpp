// The smart-card manager maker of a test build of the product's module, linked in place of the
// provider's: QVTEST_MANAGER_FAULT "standard" makes it throw a standard exception, "other" an
// exception of no standard type; unset or empty, it makes the manager as the product does.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "devices/smartcard/smart_card_manager.h"
#include "provider/smart_card_manager_maker.h"

namespace kestrov {

std::shared_ptr<nc::smartcard::SmartCardManager> makeSmartCardManager()
{
    const char* fault = std::getenv("QVTEST_MANAGER_FAULT");
    const std::string chosen = fault != nullptr ? fault : "";
    if (chosen == "standard") throw std::runtime_error("the smart-card service is not running");
    if (chosen == "other") throw 42;
    return std::make_shared<nc::smartcard::SmartCardManager>(2);
}

}  // namespace kestrov
