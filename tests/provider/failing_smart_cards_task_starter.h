// A start of the smart-card reading of the test's own, linked in place of the provider's: the
// next starts a test asks for fail as the system does when it cannot make a thread.
#pragma once

namespace qvtest {

// The next `count` starts raise std::system_error and start nothing.
void failSmartCardsTaskStarts(int count);

}  // namespace qvtest
