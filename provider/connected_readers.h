// How a provider lists the connected smart-card readers. Like the manager's maker, it is one
// function in a library of its own, so that a test program can link a listing of its own in its
// place: the manager's listing never raises, and a test of what the provider does when a listing
// fails needs one that does.
#pragma once

#include <string>
#include <vector>

namespace nc::smartcard {
class SmartCardManager;
}

namespace kestrov {

// Every reader the manager lists, virtual and physical, in the service's order.
std::vector<std::u16string> listConnectedReaders(nc::smartcard::SmartCardManager& manager);

}  // namespace kestrov
