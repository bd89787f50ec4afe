// Test controls of the simulated smart-card service behind platform/winscard.h and of the card
// key storage behind platform/ncrypt.h.
//
// The machine holds readers (in the order they were plugged in), each with a device type and
// perhaps a card; a card has an ATR and the user certificates of its key storage. The card
// database maps ATRs to card type names and each card type to the name of its provider; the key
// storage opens the providers the database names. Initially (and after qvsim::reset()) the
// service runs, with no reader and an empty card database.
//
// Status waits follow the machine's steady clock: while a test holds the clock, a wait with a
// time-out ends only once the clock has been advanced past it.
//
// A machine may instead use pcsc-lite (setSmartCardBackEnd): its readers, cards and waits are
// then pcscd's, reached through the client library libpcsclite.so.1, and the machine still
// provides what Windows keeps elsewhere: the device types of readers, the card database and the
// cards' key storage.
//
// Failures can be injected (qvsim::injectFailure, the error being the status to answer) into
// every WinSCard function and into NCryptOpenStorageProvider, NCryptSetProperty,
// NCryptGetProperty and CertGetCertificateContextProperty. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

// One user certificate in a card's key storage: its DER bytes and the name of the key container
// that holds its key (none: the certificate has no key information).
struct SmartCardCertificate {
    std::vector<std::uint8_t> der;
    std::optional<std::string> keyContainer;  // UTF-8
};

struct SmartCard {
    std::vector<std::uint8_t> atr;  // a well-formed ATR (ISO 7816-3) of at most 36 bytes
    std::vector<SmartCardCertificate> certificates;
    bool unresponsive = false;  // every connection fails with SCARD_W_UNRESPONSIVE_CARD
    // The card's PIN (UTF-8), which the simulated LSA's certificate logon checks
    // (platform/sim/lsa.h).
    std::string pin{};
};

struct SmartCardReader {
    std::string name;                   // UTF-8
    std::uint32_t deviceType = 0x04;    // SCARD_READER_TYPE_USB; 0x80 TPM and 0x400 NGC are virtual
    std::optional<SmartCard> card{};
};

// A card type of the card database.
struct SmartCardType {
    std::string name;
    std::vector<std::uint8_t> atr;  // well-formed, as a card's
    std::string provider;             // its provider for SCARD_PROVIDER_CSP
    bool keyStorageAvailable = true;  // false: NCryptOpenStorageProvider refuses the provider
    // The key storage of a card of this type in one of pcscd's readers (the pcsc-lite back end);
    // a simulated card carries its own certificates.
    std::vector<SmartCardCertificate> certificates{};
};

// Replaces the card database; an ATR that is not well-formed throws std::invalid_argument.
void setSmartCardTypes(const std::vector<SmartCardType>& types);

// One change of the readers and cards; applySmartCardChanges makes several at once, so that a
// status wait sees them together.
struct SmartCardChange {
    enum class Kind { PlugIn, Unplug, Insert, Remove };
    Kind kind = Kind::Insert;
    SmartCardReader reader;  // PlugIn: the reader (with or without card); else only its name
    SmartCard card;          // Insert
};
// Applies the changes in order. Plugging in a name already plugged in, unplugging or removing
// from an unknown reader, inserting into a reader that holds a card or removing from an empty
// one throws std::invalid_argument, and nothing changes. Inserting or removing a card counts in
// the reader's high 16 bits of its state; plugging in or out changes the reader count of the
// PnP pseudo-reader.
void applySmartCardChanges(const std::vector<SmartCardChange>& changes);

void plugInSmartCardReader(const SmartCardReader& reader);
void unplugSmartCardReader(const std::string& name);
void insertSmartCard(const std::string& reader, const SmartCard& card);
void removeSmartCard(const std::string& reader);

// The service: stopped, waits under way and later ones answer SCARD_E_SERVICE_STOPPED and new
// contexts SCARD_E_NO_SERVICE; started again, new contexts work while those of before keep
// answering SCARD_E_SERVICE_STOPPED. A restart is a stop and a start in one step: no new context
// is refused in between.
void stopSmartCardService();
void startSmartCardService();
void restartSmartCardService();

// As at log-off: the waits under way, and every later wait on a context established before,
// answer SCARD_E_SYSTEM_CANCELLED.
void cancelSmartCardWaitsAsAtLogOff();

// Which service WinSCard talks to. Contexts established afterwards use the new back end; those
// open before keep theirs, with their card handles, until released.
//   Simulated  the simulated service of this header (the default, also after qvsim::reset())
//   PcscLite   pcscd through pcsc-lite's client library, loaded at run time. Its readers, cards
//              and status waits are pcscd's (waits in real time); SCardGetDeviceTypeIdW answers
//              the device type of a simulated reader of the same name, and USB for a reader
//              only pcscd has; SCardListCardsW and SCardGetCardTypeProviderNameW read the card
//              database above; the key storage hands out the certificates of the card type whose
//              ATR the card in pcscd's reader has. The service controls above (stop, log-off)
//              act on the simulated service only. A library that cannot be loaded makes every
//              call answer SCARD_E_NO_SERVICE.
enum class SmartCardBackEnd { Simulated, PcscLite };
void setSmartCardBackEnd(SmartCardBackEnd backEnd);
SmartCardBackEnd smartCardBackEnd();

// The client library the pcsc-lite back end loads, "libpcsclite.so.1" until set (and after
// qvsim::reset()).
void setPcscLiteLibrary(const std::string& library);

// Status waits now blocked.
std::size_t smartCardWaitsUnderWay();

// What the smart-card and key storage functions handed out and was not yet released, in either
// back end.
struct SmartCardObjects {
    std::size_t contexts = 0;      // SCardEstablishContext without SCardReleaseContext
    std::size_t cardHandles = 0;   // SCardConnectW without SCardDisconnect
    std::size_t buffers = 0;       // SCARD_AUTOALLOCATE blocks not freed with SCardFreeMemory
    std::size_t keyStorageHandles = 0;  // NCrypt provider handles not freed with NCryptFreeObject
    bool operator==(const SmartCardObjects&) const = default;
};
SmartCardObjects liveSmartCardObjects();

// The scopes of the contexts still open, in the order they were established.
std::vector<std::uint32_t> openSmartCardContextScopes();
// The scope of every context established since the last reset, in order.
std::vector<std::uint32_t> establishedSmartCardContextScopes();

// One NCryptSetProperty or NCryptGetProperty call on a key storage provider handle.
struct KeyStoragePropertyCall {
    std::string function;   // "NCryptSetProperty" or "NCryptGetProperty"
    std::string property;   // UTF-8
    std::vector<std::uint8_t> value;  // the bytes set; empty for a get
    std::uint32_t flags = 0;
    bool operator==(const KeyStoragePropertyCall&) const = default;
};
std::vector<KeyStoragePropertyCall> keyStoragePropertyCalls();

}  // namespace qvsim
