// The I/O functions that libfido2 is given for a key held to a reader: they open a card
// connection, carry one command APDU and its answer at a time over WinSCard, and close it.
// libfido2 calls them from C: only the open lets a failure out, and that one by the slot below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/winscard.h"
#include "runtime/secure_buffer.h"

namespace nc::fido::custom_ctap {

// What libfido2 holds as the I/O handle of an NFC key between open and close. It owns the context
// and the connection.
struct NfcIoHandle {
    using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

    explicit NfcIoHandle(std::string reader);
    ~NfcIoHandle();
    NfcIoHandle(const NfcIoHandle&) = delete;
    NfcIoHandle& operator=(const NfcIoHandle&) = delete;

    std::shared_ptr<Bytes> pendingCommand;  // the last APDU written, zeroed once sent
    std::string readerName;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD activeProtocol = SCARD_PROTOCOL_UNDEFINED;
    std::array<std::uint8_t, 8> initNonce{};  // the nonce of libfido2's INIT, echoed in its answer
};

namespace libfido2_functions {

// Connects to the card in the reader `path`, waiting a little over ten seconds of the machine's
// steady clock for one to be tapped. On failure it returns null and keeps the exception for the
// thread's NfcDevice::connect (takeOpenFailure), having released whatever it had acquired.
void* fido_nfc_open(const char* path);
// Disconnects, releases the context and frees the handle.
void fido_nfc_close(void* handle);
// Keeps the bytes as the pending command; 0, or -1 on failure.
int fido_nfc_write(void* handle, const unsigned char* bytes, std::size_t length);
// Sends the pending command and puts the whole answer (data, SW1, SW2) into `buffer`; the number
// of bytes, or -1 on failure. The exchange lasts as long as the smart-card service takes: the
// time-out is not used.
int fido_nfc_read(void* handle, unsigned char* buffer, std::size_t size, int timeoutMs);

}  // namespace libfido2_functions

namespace detail {

// The exception that the last fido_nfc_open of this thread kept aside (null when it succeeded),
// taken out of the slot.
std::exception_ptr takeOpenFailure() noexcept;

}  // namespace detail

}  // namespace nc::fido::custom_ctap
