// What tests see of the background refresh of a kept expiry date: the refresh thread calls the
// observer when its work is done (the date stored, or the failure logged), so a test can wait for
// that moment instead of guessing how long the refresh takes. The product sets no observer.
#pragma once

#include <functional>

namespace nc::password_expired::detail {

// Replaces the observer; an empty function removes it. Thread-safe. The observer runs on the
// refresh thread and must not throw.
void setRefreshEndedObserver(std::function<void()> observer);

}  // namespace nc::password_expired::detail
