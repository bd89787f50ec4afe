// The fake pcsc-lite client library (fake_pcsclite.h): pcsc-lite's function names and widths over
// a few scripted readers. Built as a module of its own; it includes pcsc-lite's header for the
// exact signatures and nothing of the stand-in.
#include <PCSC/winscard.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A scripted reader with the card in it. The low 16 bits of `eventState` are state flags and the
// bits above them count events, the split that qvfake_pcsc_remove_card relies on.
struct Reader {
    std::string name;
    DWORD eventState = 0;
    std::vector<BYTE> atr;
    DWORD cardState = 0;
    DWORD protocol = 0;
    std::map<std::vector<BYTE>, std::vector<BYTE>> answers;  // command APDU to answer; else 6D 00
};

// What the last SCardTransmit received.
struct Transmission {
    // Kept as 64-bit numbers, so the full width the caller passed stays visible.
    std::uint64_t sendProtocol = 0;
    std::uint64_t sendPciLength = 0;
    std::vector<BYTE> command;
    std::uint64_t receiveLength = 0;
    std::uint64_t count = 0;  // transmissions since the reset
};

// One instance holds both the script set through the controls and what the pcsc-lite functions
// received. Every exported function locks `mutex` for its whole run. The mutex is not recursive,
// so the helpers take no lock and exported functions must not call each other.
struct Fake {
    std::mutex mutex;
    std::vector<Reader> readers;
    DWORD pnpState = 0;
    std::map<std::string, LONG> failures;
    std::set<SCARDCONTEXT> contexts;
    // The reader is kept by name, not by pointer, because adding a reader can move the elements of
    // the vector.
    std::map<SCARDHANDLE, std::pair<std::string, SCARDCONTEXT>> cards;  // reader, context
    std::set<SCARDHANDLE> removedCards;  // connections whose card was taken out since
    Transmission transmission;
    // Contexts and cards draw from this one counter, which is raised before use: the first handle
    // is 0x7011, the next 0x7022. The reset leaves it alone, so a handle from before a reset does
    // not match a later one.
    SCARDCONTEXT nextHandle = 0x7000;
    std::vector<std::string> watchedReaders;
    std::vector<std::uint64_t> watchedCurrentStates;
    DWORD connectProtocols = 0;
};

// Built on first use, which C++ makes thread-safe, so no order of static initialisation matters.
Fake& fake()
{
    static Fake instance;
    return instance;
}

// The failure set for `function`, taken; 0 when none. Called with the mutex held.
LONG failure(Fake& f, const char* function)
{
    const auto it = f.failures.find(function);
    if (it == f.failures.end()) return SCARD_S_SUCCESS;
    const LONG status = it->second;
    // Removing the entry makes a failure count for one call only. The status is copied out
    // beforehand because erasing ends the iterator.
    f.failures.erase(it);
    return status;
}

// The pointer holds only until the list of readers changes, so use it under the lock and do not
// keep it. Of two readers with one name the first is found.
Reader* findReader(Fake& f, const std::string& name)
{
    const auto it = std::find_if(f.readers.begin(), f.readers.end(), [&](const Reader& r) { return r.name == name; });
    return it == f.readers.end() ? nullptr : &*it;
}

// Copies `text` (with its final NUL) into the caller's buffer as pcsc-lite does without
// auto-allocation.
LONG deliverText(const std::string& text, char* buffer, DWORD* length)
{
    // A null buffer asks for the size. For one reader named A the list is A and two NULs, so the
    // answer is 3.
    if (buffer == nullptr) {
        *length = text.size();
        return SCARD_S_SUCCESS;
    }
    // A buffer too small stays untouched and the caller learns the size needed, so it can call
    // again.
    if (*length < text.size()) {
        *length = text.size();
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.data(), text.size());
    *length = text.size();
    return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

// ---- Controls ----

__attribute__((visibility("default"))) void qvfake_pcsc_reset()
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    f.readers.clear();
    f.pnpState = 0;
    f.failures.clear();
    f.contexts.clear();
    f.cards.clear();
    f.removedCards.clear();
    f.transmission = {};
    f.watchedReaders.clear();
    f.watchedCurrentStates.clear();
    f.connectProtocols = 0;
}

__attribute__((visibility("default"))) void qvfake_pcsc_add_reader(const char* name, std::uint64_t eventState,
                                                                   const unsigned char* atr, std::size_t atrLength,
                                                                   std::uint64_t cardState, std::uint64_t protocol)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // Name and ATR are copied, so the caller may free its own. The last field starts without
    // answers; until some are set, each command gets the default reply.
    f.readers.push_back({name, eventState, std::vector<BYTE>(atr, atr + atrLength), cardState, protocol, {}});
}

__attribute__((visibility("default"))) void qvfake_pcsc_set_answer(const char* reader, const unsigned char* command,
                                                                  std::size_t commandLength,
                                                                  const unsigned char* answer, std::size_t answerLength)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // An unknown reader is ignored without a word, so add the reader first. Setting a command
    // again replaces its answer.
    if (Reader* found = findReader(f, reader))
        found->answers[std::vector<BYTE>(command, command + commandLength)] =
            std::vector<BYTE>(answer, answer + answerLength);
}

// The card leaves the reader: the reader is empty, with its event counter raised, and every
// connection to the card answers SCARD_W_REMOVED_CARD.
__attribute__((visibility("default"))) void qvfake_pcsc_remove_card(const char* reader)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    Reader* found = findReader(f, reader);
    if (found == nullptr) return;
    // Only the event count is kept, then raised by one: 0x00030020 becomes 0x00030000 + 0x10000 +
    // 0x10 = 0x00040010. The present flag goes with the old low bits, so SCardConnect then answers
    // SCARD_E_NO_SMARTCARD.
    found->eventState = (found->eventState & 0xFFFF0000) + 0x10000 + SCARD_STATE_EMPTY;
    found->atr.clear();
    // The connections are only marked, not dropped: they still count as open, and the caller can
    // still disconnect them.
    for (const auto& [card, connection] : f.cards)
        if (connection.first == found->name) f.removedCards.insert(card);
}

// All five pointers must be valid. The values are copied under one lock, so they belong to the
// same transmission.
__attribute__((visibility("default"))) void qvfake_pcsc_transmission(std::uint64_t* sendProtocol,
                                                                    std::uint64_t* sendPciLength,
                                                                    std::vector<std::uint8_t>* command,
                                                                    std::uint64_t* receiveLength,
                                                                    std::uint64_t* count)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    *sendProtocol = f.transmission.sendProtocol;
    *sendPciLength = f.transmission.sendPciLength;
    *command = f.transmission.command;
    *receiveLength = f.transmission.receiveLength;
    *count = f.transmission.count;
}

// This state is reported for the special notification name in SCardGetStatusChange; it belongs to
// none of the scripted readers.
__attribute__((visibility("default"))) void qvfake_pcsc_set_pnp_state(std::uint64_t eventState)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    f.pnpState = eventState;
}

// The name must be spelled just like the function, since each function looks itself up by that
// text. A second status for the same name replaces one not yet taken.
__attribute__((visibility("default"))) void qvfake_pcsc_fail(const char* function, std::int64_t status)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    f.failures[function] = status;
}

// Copies what the last calls received; the names into `names` as a NUL-separated text.
__attribute__((visibility("default"))) void qvfake_pcsc_calls(std::string* names, std::vector<std::uint64_t>* states,
                                                              std::uint64_t* connectProtocols,
                                                              std::uint64_t* openContexts, std::uint64_t* openCards)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    names->clear();
    // Each name ends with a NUL and no further NUL closes the list: A and B give 4 characters. The
    // std::string keeps the embedded NULs.
    for (const std::string& name : f.watchedReaders) *names += name + '\0';
    *states = f.watchedCurrentStates;
    *connectProtocols = f.connectProtocols;
    *openContexts = f.contexts.size();
    *openCards = f.cards.size();
}

// ---- pcsc-lite's functions ----

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // An injected failure returns before any state changes, here and in the functions below, so a
    // failed call opens, closes and records nothing.
    if (const LONG status = failure(f, "SCardEstablishContext")) return status;
    *context = f.nextHandle += 0x11;
    f.contexts.insert(*context);
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardReleaseContext")) return status;
    // erase reports how many entries went, so releasing a context twice gives
    // SCARD_E_INVALID_HANDLE the second time.
    if (f.contexts.erase(context) == 0) return SCARD_E_INVALID_HANDLE;
    // As pcsc-lite does, the context's card handles go with it.
    std::erase_if(f.cards, [&](const auto& card) { return card.second.second == context; });
    return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT context)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardIsValidContext")) return status;
    return f.contexts.count(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardListReaders")) return status;
    if (f.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
    // Having no readers is a status of its own; the caller does not get an empty list.
    if (f.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string text;
    for (const Reader& reader : f.readers) text += reader.name + '\0';
    // The extra NUL ends the list: A and B become A, NUL, B, NUL, NUL, 5 bytes in all.
    text += '\0';
    return deliverText(text, readers, length);
}

// Never waits: the timeout is ignored, and when nothing differs SCARD_E_TIMEOUT comes back at
// once. Tests therefore run without delays.
LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardGetStatusChange")) return status;
    if (f.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
    // Only the latest call is remembered, so the earlier lists go before the new entries are
    // added.
    f.watchedReaders.clear();
    f.watchedCurrentStates.clear();
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& state = states[i];
        // Noted before the lookup, so a name that turns out to be unknown is still among the
        // watched ones.
        f.watchedReaders.emplace_back(state.szReader);
        f.watchedCurrentStates.push_back(state.dwCurrentState);
        DWORD actual = 0;
        std::vector<BYTE> atr;
        // This name stands for the arrival and removal of readers, not for a reader, so it skips
        // the lookup and has no ATR.
        if (std::string(state.szReader) == "\\\\?PnP?\\Notification") {
            actual = f.pnpState;
        } else {
            const Reader* reader = findReader(f, state.szReader);
            if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
            actual = reader->eventState;
            atr = reader->atr;
        }
        // Callers hand the last event state back as the current one, with the changed flag still
        // set, so that flag is masked out. With a reader at 0x00010020 and a caller at 0, the
        // event state is 0x00010022; passed back, it is masked to 0x00010020 and nothing differs.
        // A scripted state must leave the changed flag out, or it would differ every time.
        const bool differs = (state.dwCurrentState & ~DWORD{SCARD_STATE_CHANGED}) != actual;
        state.dwEventState = actual | (differs ? SCARD_STATE_CHANGED : 0);
        state.cbAtr = atr.size();
        std::copy(atr.begin(), atr.end(), state.rgbAtr);
        changed = changed || differs;
    }
    // One differing entry is enough for success; the caller finds out which by the changed flag of
    // each entry.
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR readerName, DWORD, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardConnect")) return status;
    if (f.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
    // Recorded before the reader is looked up, so the protocols show even when the connection is
    // then refused.
    f.connectProtocols = protocols;
    const Reader* reader = findReader(f, readerName);
    if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
    // The state flag decides whether a card is there; the ATR is not consulted.
    if ((reader->eventState & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
    *card = f.nextHandle += 0x11;
    // The context is stored with the card so that SCardReleaseContext can find and drop the cards
    // opened under it.
    f.cards[*card] = {reader->name, context};
    *active = reader->protocol;
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardDisconnect")) return status;
    // The removal mark goes together with the connection. Disconnecting a card that was taken out
    // succeeds as long as its handle is still open.
    f.removedCards.erase(card);
    return f.cards.erase(card) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardStatus(SCARDHANDLE card, LPSTR names, LPDWORD namesLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardStatus")) return status;
    const auto it = f.cards.find(card);
    if (it == f.cards.end()) return SCARD_E_INVALID_HANDLE;
    // Tested after the handle itself, so an unknown handle and a removed card give different
    // statuses.
    if (f.removedCards.count(card) != 0) return SCARD_W_REMOVED_CARD;
    const Reader* reader = findReader(f, it->second.first);
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    // Checked before anything is written, so a short ATR buffer leaves all the outputs as they
    // were.
    if (*atrLength < reader->atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(reader->atr.begin(), reader->atr.end(), atr);
    *atrLength = reader->atr.size();
    *state = reader->cardState;
    *protocol = reader->protocol;
    // The name is delivered last and its status is the result: with a names buffer too small, the
    // ATR, state and protocol have been filled in already. The two NULs end the name and the list.
    return deliverText(reader->name + '\0' + '\0', names, namesLength);
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST* receivePci, LPBYTE answer, LPDWORD answerLength)
{
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    if (const LONG status = failure(f, "SCardTransmit")) return status;
    const auto it = f.cards.find(card);
    if (it == f.cards.end()) return SCARD_E_INVALID_HANDLE;
    if (f.removedCards.count(card) != 0) return SCARD_W_REMOVED_CARD;
    // Recorded before the reply is chosen, so a call that then fails for a small answer buffer
    // still counts, and a retry counts again. Calls refused above leave the record untouched.
    f.transmission.sendProtocol = sendPci->dwProtocol;
    f.transmission.sendPciLength = sendPci->cbPciLength;
    f.transmission.command.assign(command, command + commandLength);
    f.transmission.receiveLength = *answerLength;
    ++f.transmission.count;
    const Reader* reader = findReader(f, it->second.first);
    const auto known = reader->answers.find(f.transmission.command);
    // The whole command must match byte for byte, length included. Anything else gets the two
    // bytes 6D 00.
    const std::vector<BYTE> reply = known != reader->answers.end() ? known->second : std::vector<BYTE>{0x6D, 0x00};
    // As pcsc-lite does: the size needed comes back with a buffer too small.
    if (*answerLength < reply.size()) {
        *answerLength = reply.size();
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(reply.begin(), reply.end(), answer);
    *answerLength = reply.size();
    // The receive header is optional; when given, it gets a copy of the one sent, so the protocol
    // comes back as the caller named it.
    if (receivePci != nullptr) *receivePci = *sendPci;
    return SCARD_S_SUCCESS;
}

}  // extern "C"
