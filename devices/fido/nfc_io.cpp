/*
 * Carries APDUs between libfido2 and a card through WinSCard. fido_nfc_open connects and returns
 * an NfcIoHandle that libfido2 passes back to the other callbacks until fido_nfc_close deletes it.
 * A write only stores the command in the handle and the following read transmits it, because
 * SCardTransmit sends and receives in one call; each read thus needs its own write first. Failures
 * become -1, except that open returns null and leaves its exception in a thread-local slot for
 * takeOpenFailure.
 */
#include "devices/fido/nfc_io.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "devices/fido/apdu.h"
#include "devices/fido/nfc_exceptions.h"
#include "devices/fido/scard_handles.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"

namespace nc::fido::custom_ctap {
namespace {

constexpr std::int64_t CONNECT_LIMIT_SECONDS = 10;
constexpr std::int64_t CONNECT_RETRY_SECONDS = 1;

const std::string OPEN_NAME = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_open";
const std::string CLOSE_NAME = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_close";
const std::string WRITE_NAME = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_write";
const std::string READ_NAME = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_read";

// libfido2 calls the open on the thread that opens the device, so the exception waits here for
// that thread's NfcDevice::connect.
thread_local std::exception_ptr openFailure;

// Drops the fraction: 10.9 seconds count as 10, which is not above CONNECT_LIMIT_SECONDS, so
// connectCard gives up only once 11 full seconds have passed.
std::int64_t wholeSecondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
}

NfcIoHandle& handleOf(void* handle, const std::string& function)
{
    if (handle == nullptr) throw InvalidArgument(function, "io_handle", err::QV_EINVAL);
    return *static_cast<NfcIoHandle*>(handle);
}

// Runs an I/O function's work: nothing may cross libfido2's C frames, so a failure is written as
// ERROR and answered with -1.
template <typename Work>
int guarded(const std::string& function, Work&& work) noexcept
{
    try {
        return work();
    } catch (const nc::Exception& e) {
        logging::error("Error on ", function, ": ", e.what());
    } catch (...) {
        logging::error("Error on ", function, ": Unhandled exception");
    }
    return -1;
}

// Connects the handle to its reader's card, trying again each second until the limit passed.
void connectCard(NfcIoHandle& handle)
{
    const SteadyClock::time_point start = SteadyClock::now();
    logging::debug("waiting for nfc device connection...");
    for (;;) {
        const LONG status = SCardConnectA(handle.context, handle.readerName.c_str(),
                                          SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                          &handle.card, &handle.activeProtocol);
        if (status == SCARD_S_SUCCESS) return;
        // Zero marks the card as not connected, so the destructor will not disconnect it.
        handle.card = 0;
        // Checked after an attempt, so at least one is made; every failing status is retried until
        // then, and the last one decides the exception.
        if (wholeSecondsSince(start) > CONNECT_LIMIT_SECONDS)
            throwScardFailure("Failed SCardConnect: ", status);
        nc::sleepUntil(steadyDeadline(SteadyClock::now(), CONNECT_RETRY_SECONDS));
    }
}

std::unique_ptr<NfcIoHandle> openHandle(const char* path)
{
    if (path == nullptr || *path == '\0') throw InvalidArgument(OPEN_NAME, "path", err::QV_EINVAL);
    auto handle = std::make_unique<NfcIoHandle>(path);
    // The handle owns the context from here on, so its destructor releases it if connecting or the
    // protocol check throws.
    handle->context = detail::ScardUserContext().release();
    connectCard(*handle);

    switch (handle->activeProtocol) {
    case SCARD_PROTOCOL_T1:
        logging::xtrace(" * Active protocol T1");
        return handle;
    case SCARD_PROTOCOL_T0:
        logging::xtrace(" * Active protocol T0");
        throw CustomCtap2InvalidDeviceException("Active protocol T0, just T1 it's supported");
    default:
        logging::xtrace(" * Active protocol unnegotiated or unknown");
        throw CustomCtap2InvalidDeviceException("Active protocol unnegotiated or unknown");
    }
}

int exchange(NfcIoHandle& handle, unsigned char* buffer, std::size_t size)
{
    if (handle.pendingCommand == nullptr || handle.pendingCommand->empty())
        throw CustomCtap2InvalidDeviceException("Empty buffer, nothing to transmit to device");
    NfcIoHandle::Bytes& command = *handle.pendingCommand;
    // Decided while the command is still intact, and used again for the answer after the command
    // has been wiped.
    const bool showBytes = detail::showsExchangeBytes(command.data(), command.size());
    detail::traceCommand(handle.activeProtocol, command.data(), command.size(), showBytes);

    // In and out: the buffer's capacity goes in, the answer's length comes out. A 2048-byte buffer
    // and a bare 90 00 give 2.
    DWORD length = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    const LONG status =
        SCardTransmit(handle.card, detail::sendPci(handle.activeProtocol), command.data(),
                      static_cast<DWORD>(command.size()), nullptr, buffer, &length);
    // Wiped before the status is looked at, so that a failed exchange does not leave the command's
    // bytes in this buffer either.
    secureZero(command.data(), command.size());
    if (status != SCARD_S_SUCCESS) throwScardFailure("Failed SCardTransmit: ", status);

    logging::xtrace("Data sended");
    if (length >= 2) detail::traceAnswer(buffer, length, showBytes);
    return static_cast<int>(length);
}

}  // namespace

NfcIoHandle::NfcIoHandle(std::string reader) : readerName(std::move(reader)) {}

// The card goes before the context it was connected through; zero means not acquired, which lets a
// half-opened handle be destroyed.
NfcIoHandle::~NfcIoHandle()
{
    if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
}

namespace libfido2_functions {

void* fido_nfc_open(const char* path)
{
    QV_TRACE(logging::DEBUG);
    openFailure = nullptr;
    try {
        // Ownership passes to libfido2 as a raw pointer and comes back in fido_nfc_close.
        return openHandle(path).release();
    } catch (...) {
        // The handle, its connection and its context were released on the way out.
        openFailure = std::current_exception();
        return nullptr;
    }
}

void fido_nfc_close(void* handle)
{
    QV_TRACE(logging::DEBUG);
    guarded(CLOSE_NAME, [&] {
        delete &handleOf(handle, CLOSE_NAME);
        return 0;
    });
}

int fido_nfc_write(void* handle, const unsigned char* bytes, std::size_t length)
{
    return guarded(WRITE_NAME, [&] {
        NfcIoHandle& io = handleOf(handle, WRITE_NAME);
        if (bytes == nullptr && length > 0)
            throw InvalidArgument(WRITE_NAME, "buffer", err::QV_EINVAL);
        // Replaces any earlier command without touching the card, so 0 only means stored. A null
        // pointer with length 0 gives an empty command, which exchange() refuses.
        io.pendingCommand = std::make_shared<NfcIoHandle::Bytes>(bytes, bytes + length);
        return 0;
    });
}

// SCardTransmit takes no time limit, so the one libfido2 passes has no effect here.
int fido_nfc_read(void* handle, unsigned char* buffer, std::size_t size, int /*timeoutMs*/)
{
    return guarded(READ_NAME, [&] {
        NfcIoHandle& io = handleOf(handle, READ_NAME);
        if (buffer == nullptr) throw InvalidArgument(READ_NAME, "buffer", err::QV_EINVAL);
        return exchange(io, buffer, size);
    });
}

}  // namespace libfido2_functions

namespace detail {

std::exception_ptr takeOpenFailure() noexcept
{
    // Taking empties the slot, so a failure is handed over once; it must be taken on the thread
    // that ran the open.
    std::exception_ptr failure = std::move(openFailure);
    openFailure = nullptr;
    return failure;
}

}  // namespace detail

}  // namespace nc::fido::custom_ctap
