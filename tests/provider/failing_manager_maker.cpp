// Defines kestrov::makeSmartCardManager itself, so the linker never takes the provider's maker
// from its library.
#include "tests/provider/failing_manager_maker.h"

#include <memory>
#include <mutex>
#include <utility>

#include "devices/smartcard/smart_card_manager.h"
#include "provider/smart_card_manager_maker.h"

namespace qvtest {
namespace {

std::mutex gMutex;
std::function<void()> gFault;
int gCalls = 0;

}  // namespace

void setManagerMakerFault(std::function<void()> fault)
{
    const std::lock_guard lock(gMutex);
    gFault = std::move(fault);
}

int managerMakerCalls()
{
    const std::lock_guard lock(gMutex);
    return gCalls;
}

}  // namespace qvtest

namespace kestrov {

std::shared_ptr<nc::smartcard::SmartCardManager> makeSmartCardManager()
{
    std::function<void()> fault;
    {
        const std::lock_guard lock(qvtest::gMutex);
        ++qvtest::gCalls;
        fault = qvtest::gFault;
    }
    if (fault) fault();
    return std::make_shared<nc::smartcard::SmartCardManager>(2);
}

}  // namespace kestrov
