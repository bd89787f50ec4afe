/*
 * Plays a smart card from a prepared list: play loads the answers, each write parks a command in
 * the handle, and the read after it takes the next answer and records the pair for exchanges. The
 * list, its position and the record are globals, not part of a handle, so play has to come before
 * each run.
 */
#include "tests/fuzz/nfc_answers/played_card.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "devices/fido/nfc_io.h"
#include "runtime/secure_buffer.h"

namespace qvfuzz::card {
namespace {

std::vector<Bytes> answers;
// Index of the first answer not yet given. Opening or closing a handle does not move it, so a
// reopened card goes on where it stopped.
std::size_t next = 0;
std::vector<Exchange> made;

}  // namespace

void play(std::vector<Bytes> list)
{
    answers = std::move(list);
    if (answers.size() > kMostAnswers) answers.resize(kMostAnswers);
    next = 0;
    made.clear();
}

// The reference is to the live record: later reads add to it and the next play empties it.
const std::vector<Exchange>& exchanges() { return made; }

}  // namespace qvfuzz::card

namespace nc::fido::custom_ctap {

NfcIoHandle::NfcIoHandle(std::string reader) : readerName(std::move(reader)) {}

NfcIoHandle::~NfcIoHandle() = default;

namespace libfido2_functions {

using namespace qvfuzz::card;

void* fido_nfc_open(const char* path)
{
    if (path == nullptr || *path == '\0') return nullptr;
    // The caller owns the handle until fido_nfc_close deletes it.
    auto* handle = new NfcIoHandle(path);
    handle->activeProtocol = SCARD_PROTOCOL_T1;
    return handle;
}

void fido_nfc_close(void* handle) { delete static_cast<NfcIoHandle*>(handle); }

int fido_nfc_write(void* handle, const unsigned char* bytes, std::size_t length)
{
    if (handle == nullptr || (bytes == nullptr && length > 0)) return -1;
    static_cast<NfcIoHandle*>(handle)->pendingCommand =
        std::make_shared<NfcIoHandle::Bytes>(bytes, bytes + length);
    return 0;
}

// As the service's read: the pending command goes out and is zeroed, the whole answer comes
// back, and an answer larger than the buffer fails the read (the service's insufficient buffer).
int fido_nfc_read(void* handle, unsigned char* buffer, std::size_t size, int /*timeoutMs*/)
{
    if (handle == nullptr || buffer == nullptr) return -1;
    NfcIoHandle& io = *static_cast<NfcIoHandle*>(handle);
    if (io.pendingCommand == nullptr || io.pendingCommand->empty()) return -1;
    Exchange exchange;
    // The command is copied before the zeroing below, or the record would hold only zeros.
    exchange.command.assign(io.pendingCommand->begin(), io.pendingCommand->end());
    secureZero(io.pendingCommand->data(), io.pendingCommand->size());
    if (next < answers.size()) {
        exchange.answer = answers[next++];
        exchange.answered = true;
    }
    // Recorded before the failure return, so that a command left unanswered, or one whose answer
    // was too large, is still in the record.
    made.push_back(exchange);
    if (!exchange.answered || exchange.answer.size() > size) return -1;
    if (!exchange.answer.empty()) std::memcpy(buffer, exchange.answer.data(), exchange.answer.size());
    return static_cast<int>(exchange.answer.size());
}

}  // namespace libfido2_functions

namespace detail {

std::exception_ptr takeOpenFailure() noexcept { return nullptr; }

}  // namespace detail

}  // namespace nc::fido::custom_ctap
