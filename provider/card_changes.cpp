#include "provider/card_changes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrov {

namespace {

using nc::smartcard::SmartCardInfo;
using nc::smartcard::SmartCardsByUser;

// Takes one record equal to `card` out of `cards[upn]`; false when there is none.
bool takeOne(SmartCardsByUser& cards, const std::string& upn, const SmartCardInfo& card)
{
    const auto entry = cards.find(upn);
    if (entry == cards.end()) return false;
    std::vector<SmartCardInfo>& records = entry->second;
    const auto found = std::find(records.begin(), records.end(), card);
    if (found == records.end()) return false;
    records.erase(found);
    if (records.empty()) cards.erase(entry);
    return true;
}

// Each record of `changes` either cancels its opposite in `opposite` or joins `same`, once: a card
// has one tile at most, so a second insertion of it adds nothing and a second removal takes
// nothing more away, and a single later change must cancel it.
void fold(const SmartCardsByUser& changes, SmartCardsByUser& same, SmartCardsByUser& opposite)
{
    for (const auto& [upn, cards] : changes)
        for (const SmartCardInfo& card : cards) {
            if (takeOne(opposite, upn, card)) continue;
            std::vector<SmartCardInfo>& records = same[upn];
            if (std::find(records.begin(), records.end(), card) == records.end())
                records.push_back(card);
        }
}

}  // namespace

SmartcardStateChangeData mergeCardChanges(const SmartcardStateChangeData& earlier,
                                          const SmartcardStateChangeData& later)
{
    SmartcardStateChangeData merged = earlier;
    // In the order a batch is applied: its insertions, then its removals.
    fold(later.insertedCards, merged.insertedCards, merged.removedCards);
    fold(later.removedCards, merged.removedCards, merged.insertedCards);
    return merged;
}

}  // namespace kestrov
