// The reader listing of the test program that links it, in place of the provider's: it lists the
// manager's readers, or throws what the test chose.
#pragma once

#include <functional>

namespace qvtest {

// Called by each kestrov::listConnectedReaders before it lists; what it throws reaches the
// provider. Empty: no throw.
void setReaderListingFault(std::function<void()> fault);

}  // namespace qvtest
