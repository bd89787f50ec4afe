// The smart-card manager maker of the test program that links it, in place of the provider's:
// it makes a real manager, or throws what the test chose.
#pragma once

#include <functional>

namespace qvtest {

// Called by each kestrov::makeSmartCardManager before it makes a manager; what it throws
// reaches the provider. Empty: no throw.
void setManagerMakerFault(std::function<void()> fault);
// The number of kestrov::makeSmartCardManager calls so far.
int managerMakerCalls();

}  // namespace qvtest
