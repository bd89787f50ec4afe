// A virtual smart card for vpcd, the virtual reader driver of pcscd: a client of vpcd's socket
// protocol on 127.0.0.1. Connecting puts the card into the reader whose port it is, closing the
// connection takes it out.
//
// The protocol: every message, either way, is a 2-byte big-endian length and that many bytes.
// vpcd sends one-byte control messages (0 power off, 1 power on, 2 reset, 4 send the ATR) and
// command APDUs; the card answers the ATR request with its ATR and an APDU with a response APDU
// (from its APDU handler; a card without one knows no command: 6D 00), and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest::pcscd {

class VirtualCard {
public:
    // The response APDU (response data, then SW1 SW2) to a command APDU. Called on the card's
    // thread, one APDU at a time.
    using ApduHandler = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;

    VirtualCard(std::vector<std::uint8_t> atr, unsigned short port, ApduHandler handler = {});
    // Takes the card out, if it is in.
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Connects to vpcd (retrying for 30 s at most while the reader is not listening yet) and
    // answers it on a thread of its own; throws std::runtime_error when it cannot connect.
    void insert();
    // Closes the connection and ends the thread.
    void remove();

    // The one-byte control messages and APDUs vpcd sent, as hex text ("04", "00A40400..").
    std::vector<std::string> received() const;

private:
    void serve();
    bool answer(const std::vector<std::uint8_t>& message);

    std::vector<std::uint8_t> atr_;
    unsigned short port_;
    ApduHandler handler_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread server_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;  // guarded by mutex_
};

}  // namespace qvtest::pcscd
