// nc::smartcard::SyncroReadersList: the reader names a monitor watches, with a mutex of its own,
// and the reader states built from them for a status wait.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/winscard.h"

namespace nc::smartcard {

class SyncroReadersList {
public:
    // Replaces the whole list.
    void replace(std::vector<std::u16string> readers);
    bool empty() const;

    // One state per listed reader, in list order, filled in with its present state by a status
    // query of 0 ms on `context` (whose result is not looked at). The entries point at the list's
    // own names: they stay valid only while the list is not replaced.
    std::vector<SCARD_READERSTATEW> get_readers_states(SCARDCONTEXT context);

private:
    mutable std::mutex mutex_;  // guards readers_, held for the whole of get_readers_states
    std::vector<std::u16string> readers_;
};

}  // namespace nc::smartcard
