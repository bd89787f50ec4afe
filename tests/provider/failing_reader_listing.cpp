// Defines kestrov::listConnectedReaders itself, so the linker never takes the provider's listing
// from its library.
#include "tests/provider/failing_reader_listing.h"

#include <mutex>
#include <utility>

#include "devices/smartcard/smart_card_manager.h"
#include "provider/connected_readers.h"

namespace qvtest {
namespace {

std::mutex gMutex;
std::function<void()> gFault;

}  // namespace

void setReaderListingFault(std::function<void()> fault)
{
    const std::lock_guard lock(gMutex);
    gFault = std::move(fault);
}

}  // namespace qvtest

namespace kestrov {

std::vector<std::u16string> listConnectedReaders(nc::smartcard::SmartCardManager& manager)
{
    std::function<void()> fault;
    {
        const std::lock_guard lock(qvtest::gMutex);
        fault = qvtest::gFault;
    }
    if (fault) fault();
    return manager.get_connected_readers(0);
}

}  // namespace kestrov
