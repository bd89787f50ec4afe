// What a started smart-card manager reports through its two callbacks, gathered from its events
// thread for the pcscd scenarios, with bounded real-time waits for the next report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"

namespace qvtest::pcscd {

class MonitorReports {
public:
    using Cards = std::pair<nc::smartcard::SmartCardsByUser, nc::smartcard::SmartCardsByUser>;  // inserted, removed

    nc::smartcard::SmartCardManager::CardsCallback cardsCallback()
    {
        return [this](nc::smartcard::SmartCardsByUser inserted, nc::smartcard::SmartCardsByUser removed) {
            std::lock_guard lock(mutex_);
            cards_.emplace_back(std::move(inserted), std::move(removed));
            changed_.notify_all();
        };
    }
    nc::smartcard::SmartCardManager::ProcessingStateCallback stateCallback()
    {
        return [this](nc::smartcard::ProcessingState state) {
            std::lock_guard lock(mutex_);
            states_.push_back(state);
            changed_.notify_all();
        };
    }

    // Waits (30 s at most) until `count` cards callbacks came and the batch of the last one is
    // finished; whether they did.
    bool waitForCards(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return cards_.size() >= count && !states_.empty() &&
                   states_.back() == nc::smartcard::ProcessingState::Finished;
        });
    }

    std::vector<Cards> cards() const
    {
        std::lock_guard lock(mutex_);
        return cards_;
    }
    std::vector<nc::smartcard::ProcessingState> states() const
    {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Cards> cards_;
    std::vector<nc::smartcard::ProcessingState> states_;
};

}  // namespace qvtest::pcscd
