/*
 * Holds the names of the readers being watched and turns them into the array that a WinSCard
 * status wait takes. Each access locks the list's own mutex.
 */
#include "devices/smartcard/syncro_readers_list.h"

namespace nc::smartcard {

void SyncroReadersList::replace(std::vector<std::u16string> readers)
{
    std::lock_guard lock(mutex_);
    readers_ = std::move(readers);
}

bool SyncroReadersList::empty() const
{
    std::lock_guard lock(mutex_);
    return readers_.empty();
}

std::vector<SCARD_READERSTATEW> SyncroReadersList::get_readers_states(SCARDCONTEXT context)
{
    std::lock_guard lock(mutex_);
    std::vector<SCARD_READERSTATEW> states(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        states[i] = {};
        states[i].szReader = reinterpret_cast<LPCWSTR>(readers_[i].c_str());
        // Makes the query below answer at once; the state it reports is the baseline for the
        // caller's first wait.
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        states[i].dwEventState = SCARD_STATE_UNKNOWN;
    }
    // An empty list has nothing to query and gives an empty array.
    if (!states.empty())
        SCardGetStatusChangeW(context, 0, states.data(), static_cast<DWORD>(states.size()));
    return states;
}

}  // namespace nc::smartcard
