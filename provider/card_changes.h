// Folding two batches of card changes into one, for a change that has not reached the tile list
// yet when the next one comes: the refresh thread holds card changes back while refreshes are
// paused, and LogonUI may not have enumerated since the last change was announced. Applying the
// folded batch must leave the list as applying the two in turn would.
#pragma once

#include "provider/refresh_event.h"

namespace kestrov {

// `earlier` followed by `later`. A record `later` removes that `earlier` inserted (or inserts
// that `earlier` removed) leaves both maps: the card came and went (or went and came back), so
// its tile is neither added nor taken away. Everything else accumulates, per user principal
// name in order, a record that is already in its map only once. A user principal name left
// without records leaves its map.
SmartcardStateChangeData mergeCardChanges(const SmartcardStateChangeData& earlier,
                                          const SmartcardStateChangeData& later);

}  // namespace kestrov
