// pcsc-lite's client library, loaded at run time with RTLD_LOCAL and called only through the
// pointers dlsym gives: the stand-in exports functions of the same names, and the two must never
// bind to each other. This is the only file that includes pcsc-lite's header; it includes no
// Windows-shaped header of the stand-in.
#include "platform/pcsc_lite_calls.h"

#include <dlfcn.h>

#include <PCSC/winscard.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qvplatform::pcsclite {
namespace {

// Windows statuses this file answers itself.
constexpr Status kNoService = static_cast<Status>(0x8010001Du);
// Has two uses: as the library's answer it makes the size-then-fetch loops try again, and it is
// what they return once their attempts run out.
constexpr Status kInsufficientBuffer = static_cast<Status>(0x80100008u);
constexpr Status kInvalidParameter = static_cast<Status>(0x80100004u);

// pcsc-lite has a different bit for the raw protocol, so this one is translated in both
// directions, while the T=0 and T=1 bits pass through unchanged.
constexpr std::uint32_t kWindowsProtocolRaw = 0x10000;
constexpr std::uint32_t kWindowsProtocolDefault = 0x80000000u;

// The types come from pcsc-lite's declarations through decltype, which does not evaluate its
// operand and so creates no link-time reference to the functions.
struct Functions {
    decltype(&::SCardEstablishContext) establishContext = nullptr;
    decltype(&::SCardReleaseContext) releaseContext = nullptr;
    decltype(&::SCardIsValidContext) isValidContext = nullptr;
    decltype(&::SCardListReaders) listReaders = nullptr;
    decltype(&::SCardGetStatusChange) getStatusChange = nullptr;
    decltype(&::SCardConnect) connect = nullptr;
    decltype(&::SCardDisconnect) disconnect = nullptr;
    decltype(&::SCardStatus) status = nullptr;
    decltype(&::SCardTransmit) transmit = nullptr;
};

// `library` is the name wanted, `loadedLibrary` the name that `functions` came from. When the two
// differ, the next call loads again. The mutex guards all the other members.
struct Loader {
    std::mutex mutex;
    std::string library = "libpcsclite.so.1";
    std::string loadedLibrary;
    Functions functions;
    bool loaded = false;
};

Loader& loader()
{
    static Loader instance;
    return instance;
}

// Writes null to `pointer` when the name is not exported, and the false result then ends the chain
// of binds in functions().
template <typename Pointer>
bool bind(void* library, const char* name, Pointer& pointer)
{
    pointer = reinterpret_cast<Pointer>(dlsym(library, name));
    return pointer != nullptr;
}

// The library's functions, loading it first if needed; null when it cannot be loaded. A failed
// load is not remembered: the library may be installed later.
const Functions* functions()
{
    Loader& state = loader();
    std::lock_guard lock(state.mutex);
    // Both tests are needed: setLibrary changes only the wanted name and leaves `loaded` true, so
    // the names must be compared to notice the change.
    if (state.loaded && state.loadedLibrary == state.library) return &state.functions;
    // The handle is never closed: another thread may still be inside the library.
    void* library = dlopen(state.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Binding goes into a local set first, so a library that lacks one of the names leaves the
    // shared set and its recorded name as they were.
    Functions bound;
    const bool complete = bind(library, "SCardEstablishContext", bound.establishContext) &&
                          bind(library, "SCardReleaseContext", bound.releaseContext) &&
                          bind(library, "SCardIsValidContext", bound.isValidContext) &&
                          bind(library, "SCardListReaders", bound.listReaders) &&
                          bind(library, "SCardGetStatusChange", bound.getStatusChange) &&
                          bind(library, "SCardConnect", bound.connect) &&
                          bind(library, "SCardDisconnect", bound.disconnect) &&
                          bind(library, "SCardStatus", bound.status) &&
                          bind(library, "SCardTransmit", bound.transmit);
    if (!complete) return nullptr;
    state.functions = bound;
    state.loadedLibrary = state.library;
    state.loaded = true;
    return &state.functions;
}

// pcsc-lite's LONG holds the 32-bit status in its low half.
Status windowsStatus(LONG status) { return static_cast<Status>(static_cast<std::uint32_t>(status)); }

// Splits names that each end in a NUL, with an empty name closing the list. For the five
// characters A, NUL, B, NUL, NUL, it takes A from 0 to 1 and B from 2 to 3, then stops at the NUL
// at 4. A last name without a NUL ends at `length`, so nothing past it is read.
std::vector<std::string> splitMultiString(const char* text, std::size_t length)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < length && text[start] != '\0') {
        const std::size_t end = std::find(text + start, text + length, '\0') - text;
        names.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return names;
}

// The default value counts only when it stands alone and then offers both T=0 and T=1. Otherwise
// bits without a counterpart are dropped: 0x10002 becomes T=1 plus pcsc-lite's raw bit, and 0
// stays 0.
DWORD toPcscProtocols(std::uint32_t protocols)
{
    if (protocols == kWindowsProtocolDefault) return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    DWORD converted = protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    if ((protocols & kWindowsProtocolRaw) != 0) converted |= SCARD_PROTOCOL_RAW;
    return converted;
}

std::uint32_t toWindowsProtocol(DWORD protocol)
{
    std::uint32_t converted = static_cast<std::uint32_t>(protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    if ((protocol & SCARD_PROTOCOL_RAW) != 0) converted |= kWindowsProtocolRaw;
    return converted;
}

// pcsc-lite reports a card's state as a bit set, Windows as the most advanced state reached.
std::uint32_t toWindowsCardState(DWORD state)
{
    // Several bits can be set at once, so the tests run from the most advanced state down and the
    // first match wins. A card that is present, powered and negotiable gives 5, where testing
    // presence first would give 2.
    if ((state & SCARD_SPECIFIC) != 0) return 6;
    if ((state & SCARD_NEGOTIABLE) != 0) return 5;
    if ((state & SCARD_POWERED) != 0) return 4;
    if ((state & SCARD_SWALLOWED) != 0) return 3;
    if ((state & SCARD_PRESENT) != 0) return 2;
    if ((state & SCARD_ABSENT) != 0) return 1;
    return 0;
}

}  // namespace

// Only stores the name; loading waits for the next call that needs the library. Handles already
// open belong to the earlier library, while later calls go to the new one, so set the name before
// opening a context.
void setLibrary(const std::string& name)
{
    Loader& state = loader();
    std::lock_guard lock(state.mutex);
    state.library = name;
}

Status establishContext(std::uint32_t scope, Handle& context)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    // A local of the library's own handle type receives the result, and `context` is written only
    // on success.
    SCARDCONTEXT handle = 0;
    const Status status = windowsStatus(f->establishContext(scope, nullptr, nullptr, &handle));
    if (status == 0) context = handle;
    return status;
}

Status releaseContext(Handle context)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    return windowsStatus(f->releaseContext(static_cast<SCARDCONTEXT>(context)));
}

Status isValidContext(Handle context)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    return windowsStatus(f->isValidContext(static_cast<SCARDCONTEXT>(context)));
}

// Asks for the size with a null buffer, then fetches the text. `names` is replaced only on
// success; any failure leaves it as it was.
Status listReaders(Handle context, std::vector<std::string>& names)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    // A reader may be plugged in between the size query and the listing: ask again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        DWORD length = 0;
        Status status = windowsStatus(
            f->listReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length));
        if (status != 0) return status;
        // The spare zero byte keeps the text terminated and the buffer non-empty even for a length
        // of 0. It is not offered to the library, which is told only `length`.
        std::vector<char> text(length + 1, '\0');
        status = windowsStatus(
            f->listReaders(static_cast<SCARDCONTEXT>(context), nullptr, text.data(), &length));
        if (status == kInsufficientBuffer) continue;
        if (status != 0) return status;
        // The second call may have changed `length`, so it is capped at the buffer's real size
        // before the text is split.
        names = splitMultiString(text.data(), std::min<std::size_t>(length, text.size()));
        return 0;
    }
    return kInsufficientBuffer;
}

// Copies the watches into the library's own records, waits, then copies the results back by index.
// functions() has already released the loader's mutex, so a long wait does not hold up other
// threads' calls.
Status getStatusChange(Handle context, std::uint32_t timeout, std::vector<ReaderWatch>& watches)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    std::vector<SCARD_READERSTATE> states(watches.size());
    for (std::size_t i = 0; i < watches.size(); ++i) {
        std::memset(&states[i], 0, sizeof states[i]);
        // Borrows the text of the watch's string, so `watches` must not be changed until the call
        // has returned.
        states[i].szReader = watches[i].reader.c_str();
        states[i].dwCurrentState = watches[i].currentState;
        states[i].dwEventState = watches[i].eventState;
    }
    const Status status = windowsStatus(f->getStatusChange(static_cast<SCARDCONTEXT>(context), timeout,
                                                           states.data(), static_cast<DWORD>(states.size())));
    // Runs whatever the status is. Where the library reported nothing, the event state copied back
    // is the one that was passed in.
    for (std::size_t i = 0; i < watches.size(); ++i) {
        watches[i].eventState = static_cast<std::uint32_t>(states[i].dwEventState);
        // Limits the reported length to the array it describes, so the copy cannot run past the
        // record.
        const std::size_t atrLength = std::min<std::size_t>(states[i].cbAtr, sizeof states[i].rgbAtr);
        watches[i].atr.assign(states[i].rgbAtr, states[i].rgbAtr + atrLength);
    }
    return status;
}

// Reads the ATR from the reader's state, without connecting to the card, in a context of its own
// that lasts for this call. The timeout of 0 keeps it from waiting for a card.
Status cardAtr(const std::string& reader, std::vector<std::uint8_t>& atr)
{
    Handle context = 0;
    if (const Status status = establishContext(SCARD_SCOPE_SYSTEM, context); status != 0) return status;
    std::vector<ReaderWatch> watch(1);
    watch[0].reader = reader;
    const Status status = getStatusChange(context, 0, watch);
    // Comes before the status checks so that the early returns below do not leak the context. Its
    // own status is ignored, which keeps the query's result.
    releaseContext(context);
    if (status != 0) return status;
    // The query can succeed on an empty reader, so presence is tested separately before `atr` is
    // written.
    if ((watch[0].eventState & SCARD_STATE_PRESENT) == 0) return windowsStatus(SCARD_E_NO_SMARTCARD);
    atr = watch[0].atr;
    return 0;
}

Status connect(Handle context, const std::string& reader, std::uint32_t shareMode,
               std::uint32_t protocols, Handle& card, std::uint32_t& activeProtocol)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    // The protocols are translated on the way in and the active one on the way back. The share
    // mode is passed as it is.
    const Status status = windowsStatus(f->connect(static_cast<SCARDCONTEXT>(context), reader.c_str(), shareMode,
                                                   toPcscProtocols(protocols), &handle, &active));
    if (status != 0) return status;
    card = handle;
    activeProtocol = toWindowsProtocol(active);
    return 0;
}

Status disconnect(Handle card, std::uint32_t disposition)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    return windowsStatus(f->disconnect(static_cast<SCARDHANDLE>(card), disposition));
}

// Works in two steps like listReaders, since the length of the reader names is not known
// beforehand. `result` is filled only after the second call has succeeded.
Status status(Handle card, CardStatus& result)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    for (int attempt = 0; attempt < 5; ++attempt) {
        DWORD nameLength = 0;
        DWORD state = 0;
        DWORD protocol = 0;
        BYTE atr[MAX_ATR_SIZE] = {};
        DWORD atrLength = sizeof atr;
        Status status = windowsStatus(
            f->status(static_cast<SCARDHANDLE>(card), nullptr, &nameLength, &state, &protocol, atr, &atrLength));
        if (status != 0) return status;
        std::vector<char> names(nameLength + 1, '\0');
        // The first call replaced the capacity with the length of the ATR it found. Without this
        // reset the second call would be offered only that much room.
        atrLength = sizeof atr;
        status = windowsStatus(f->status(static_cast<SCARDHANDLE>(card), names.data(), &nameLength, &state,
                                         &protocol, atr, &atrLength));
        if (status == kInsufficientBuffer) continue;
        if (status != 0) return status;
        // Checked before the assign below, which would otherwise read past the end of `atr`.
        if (atrLength > sizeof atr) return kInvalidParameter;
        result.readers = splitMultiString(names.data(), std::min<std::size_t>(nameLength, names.size()));
        result.state = toWindowsCardState(state);
        result.protocol = toWindowsProtocol(protocol);
        result.atr.assign(atr, atr + atrLength);
        return 0;
    }
    return kInsufficientBuffer;
}

Status transmit(Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t commandLength,
                std::uint8_t* answer, std::uint32_t& answerLength)
{
    const Functions* f = functions();
    if (f == nullptr) return kNoService;
    // pcsc-lite's protocol information has members of its own widths; T=0 and T=1 carry the same
    // bits as on Windows. A buffer larger than the longest extended answer adds nothing.
    const SCARD_IO_REQUEST sendPci{protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), sizeof(SCARD_IO_REQUEST)};
    DWORD length = std::min<DWORD>(answerLength, MAX_BUFFER_SIZE_EXTENDED);
    const Status status = windowsStatus(
        f->transmit(static_cast<SCARDHANDLE>(card), &sendPci, command, commandLength, nullptr, answer, &length));
    // `answerLength` holds the buffer's capacity on entry and the library's reported length on
    // return. It is also updated when the buffer was too small, so the caller sees that length;
    // after other failures it keeps the capacity.
    if (status == 0 || status == kInsufficientBuffer)
        answerLength = static_cast<std::uint32_t>(std::min<DWORD>(length, 0xFFFFFFFFu));
    return status;
}

}  // namespace qvplatform::pcsclite
