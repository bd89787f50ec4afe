// Test controls of the simulated smart-card service behind platform/winscard.h and of the card
// key storage behind platform/ncrypt.h.
//
// The machine holds readers (in the order they were plugged in), each with a device type and
// perhaps a card; a card has an ATR, the protocols it speaks, the user certificates of its key
// storage, and answers to command APDUs (its own, or a software security key's). The card
// database maps ATRs to card type names and each card type to the name of its provider; the key
// storage opens the providers the database names. Initially (and after qvsim::reset()) the
// service runs, with no reader, an empty card database and no connection or exchange recorded.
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
// every WinSCard function (the A and W forms under their own names) and into
// NCryptOpenStorageProvider, NCryptSetProperty, NCryptGetProperty and
// CertGetCertificateContextProperty. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// The protocols a card speaks (the SCARD_PROTOCOL_* bits of platform/winscard.h).
constexpr std::uint32_t kSmartCardT0 = 0x1;
constexpr std::uint32_t kSmartCardT1 = 0x2;

// What a card answers to a command APDU (SCardTransmit), in this order: its fixed answer to that
// exact APDU; else, for a card that is a security key, the key's ISO 7816-4 front end
// (platform/sim/security_key_core.h; a key the machine lacks leaves the card mute, and every
// exchange fails with SCARD_W_UNRESPONSIVE_CARD); else 6A 82 to a SELECT (INS A4) and 6D 00 to
// anything else.
struct SmartCard {
    std::vector<std::uint8_t> atr;  // a well-formed ATR (ISO 7816-3) of at most 36 bytes
    std::vector<SmartCardCertificate> certificates;
    bool unresponsive = false;  // every connection fails with SCARD_W_UNRESPONSIVE_CARD
    // The card's PIN (UTF-8), which the simulated LSA's certificate logon checks
    // (platform/sim/lsa.h).
    std::string pin{};
    // kSmartCardT0, kSmartCardT1 or both (the default); anything else throws
    // std::invalid_argument where the card is put in.
    std::uint32_t protocols = kSmartCardT0 | kSmartCardT1;
    // The name of the software security key this card is: putting the card into a reader brings
    // the key into the reader's field, taking it out (or unplugging the reader) takes it away.
    std::optional<std::string> securityKey{};
    // Command APDU to the whole answer (response data, then SW1 SW2), for probes' edge cases.
    std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> answers{};
    // The PIN tries the card allows, and those left (0: the card is blocked). The simulated
    // LSA's certificate logon counts them on the card in the reader: a wrong PIN lowers the
    // count, the right one restores the limit. Tries left above the limit throw
    // std::invalid_argument where the card is put in. The count stays with that insertion of
    // the card: a card put in again comes with the tries it is put in with, and its removal
    // (removeSmartCard) hands back the card with the tries it had left.
    std::uint32_t pinTryLimit = 3;
    std::uint32_t pinTriesLeft = 3;
    // The PIN lengths the card's driver takes, in UTF-16 units (a common card's 4 to 16 unless
    // set). The driver refuses a PIN shorter or longer before it reaches the card, so such a PIN
    // uses no try: the certificate logon answers STATUS_SMARTCARD_WRONG_PIN with the tries left
    // as they were. A minimum above the maximum, or a PIN set outside the bounds, throws
    // std::invalid_argument where the card is put in.
    std::size_t pinMinLength = 4;
    std::size_t pinMaxLength = 16;
};

struct SmartCardReader {
    std::string name;                   // UTF-8
    // SCARD_READER_TYPE_USB; 0x100 is an NFC reader, 0x80 TPM and 0x400 NGC are virtual
    std::uint32_t deviceType = 0x20;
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
    // The PIN (UTF-8) of a card of this type in one of pcscd's readers, which the simulated
    // LSA's certificate logon checks there (its tries are not counted); a simulated card
    // carries its own.
    std::string pin{};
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
// Takes the reader's card out and hands it back as it is then, its PIN tries left included: a
// test that puts that card back in puts back the same card, as a user does.
SmartCard removeSmartCard(const std::string& reader);

// The PIN tries left of the card in the simulated reader of that name, as the LSA's logons left
// them; none when no such reader is plugged in or it holds no card.
std::optional<std::uint32_t> smartCardPinTriesLeft(const std::string& reader);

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
//   PcscLite   pcscd through pcsc-lite's client library, loaded at run time. Its readers, cards,
//              status waits and APDU exchanges are pcscd's (waits in real time), an empty
//              reader's connect answering SCARD_W_REMOVED_CARD as on Windows; the device type
//              functions answer the device type of a simulated reader of the same name, and USB
//              for a reader only pcscd has; SCardListCardsW and SCardGetCardTypeProviderNameW read the card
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

// One SCardConnectW or SCardConnectA that reached a back end (past its argument checks and an
// injected status), in either back end.
struct SmartCardConnection {
    std::string function;  // "SCardConnectW" or "SCardConnectA"
    std::string reader;    // UTF-8
    std::uint32_t shareMode = 0;
    std::uint32_t preferredProtocols = 0;
    std::int32_t status = 0;
    std::uint32_t activeProtocol = 0;  // on success
    bool operator==(const SmartCardConnection&) const = default;
};
std::vector<SmartCardConnection> smartCardConnections();

// One SCardTransmit that reached a back end, in either back end. The APDUs are kept in memory for
// tests only, never logged: they may carry a key's encrypted PIN material.
struct SmartCardTransmission {
    std::string reader;            // UTF-8
    std::uint32_t protocol = 0;    // of the send information
    std::vector<std::uint8_t> command;
    std::int32_t status = 0;
    std::vector<std::uint8_t> answer;  // what the caller received
    bool operator==(const SmartCardTransmission&) const = default;
};
std::vector<SmartCardTransmission> smartCardTransmissions();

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
