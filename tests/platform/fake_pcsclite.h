// Controls of the fake pcsc-lite client library (fake_pcsclite.cpp), a test double with pcsc-lite's
// exported functions and widths that the WinSCard stand-in's pcsc-lite back end loads in place of
// libpcsclite.so.1, so that its conversions are tested without any pcscd. The test loads the same
// library with dlopen and reaches these controls through dlsym (never by linking: its SCard*
// functions would clash with the stand-in's); FakePcscLite does that.
//
// The fake holds readers (UTF-8 names, each with an event state and an ATR); its status wait
// answers at once: the state of each watched reader (SCARD_E_UNKNOWN_READER for a name it does
// not hold, the PnP pseudo-reader's state as set), SCARD_STATE_CHANGED where it differs from the
// current state, or SCARD_E_TIMEOUT when nothing differs. A card handle's status is the card's
// state set for the reader. A transmission answers the reader's answer set for the command APDU,
// else 6D 00, and a buffer too small gets the size needed. A failure set for a function is
// answered once, as a 64-bit LONG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// What the fake's functions last received.
struct FakePcscCalls {
    std::vector<std::string> watchedReaders;          // names of the last status wait
    std::vector<std::uint64_t> watchedCurrentStates;  // their current states, as pcsc-lite sees them
    std::uint64_t connectProtocols = 0;
    std::uint64_t openContexts = 0;
    std::uint64_t openCards = 0;
};

// What the last SCardTransmit received, as pcsc-lite's widths carry it.
struct FakePcscTransmission {
    std::uint64_t sendProtocol = 0;
    std::uint64_t sendPciLength = 0;  // pcsc-lite's SCARD_IO_REQUEST is 16 bytes
    std::vector<std::uint8_t> command;
    std::uint64_t receiveLength = 0;
    std::uint64_t count = 0;  // transmissions that reached the fake
};

class FakePcscLite {
public:
    // Loads the fake (QV_FAKE_PCSCLITE) and resets it.
    FakePcscLite();
    ~FakePcscLite();
    FakePcscLite(const FakePcscLite&) = delete;
    FakePcscLite& operator=(const FakePcscLite&) = delete;

    static const char* path();

    // A reader with its pcsc-lite event state, ATR, and the card state (pcsc-lite's bits) and
    // active protocol (pcsc-lite's bits) a connection to it reports.
    void addReader(const std::string& name, std::uint64_t eventState, const std::vector<std::uint8_t>& atr,
                   std::uint64_t cardState = 0, std::uint64_t protocol = 0);
    void setPnpState(std::uint64_t eventState);
    // The card in `reader` answers `command` with `answer` (data, then SW1 SW2).
    void setAnswer(const std::string& reader, const std::vector<std::uint8_t>& command,
                   const std::vector<std::uint8_t>& answer);
    // The card leaves `reader`; its connections answer SCARD_W_REMOVED_CARD.
    void removeCard(const std::string& reader);
    // The next call of `function` ("SCardConnect", ...) answers `status`.
    void fail(const std::string& function, std::int64_t status);
    FakePcscCalls calls() const;
    FakePcscTransmission lastTransmission() const;

private:
    void* library_ = nullptr;
};

}  // namespace qvtest
