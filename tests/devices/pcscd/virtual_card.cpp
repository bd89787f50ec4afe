/*
 * Plays a smart card over a TCP connection to vpcd. insert connects and starts a thread running
 * serve, which reads one length-prefixed message after another, records it as hex and lets answer
 * reply. The thread ends when the peer closes, a read or send fails, or remove sets stop_.
 * received may be called meanwhile, because mutex_ guards the record.
 */
#include "tests/devices/pcscd/virtual_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qvtest::pcscd {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes, waiting in slices of 100 ms so that a stop is seen; false when the
// peer closed, the socket failed or `stop` was set.
bool readExactly(int socket, std::uint8_t* data, std::size_t size, const std::atomic<bool>& stop)
{
    std::size_t done = 0;
    while (done < size) {
        if (stop.load()) return false;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        // A signal that interrupts poll is no failure: the loop goes round again and looks at stop
        // first.
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        const ssize_t got = ::recv(socket, data + done, size - done, 0);
        // Zero means that the peer closed the connection, perhaps in the middle of a message.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool sendMessage(int socket, const std::vector<std::uint8_t>& payload)
{
    // The high byte of the length goes first: a payload of 258 bytes starts with 01 02.
    std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(payload.size() >> 8),
                                         static_cast<std::uint8_t>(payload.size() & 0xFF)};
    message.insert(message.end(), payload.begin(), payload.end());
    std::size_t done = 0;
    while (done < message.size()) {
        // MSG_NOSIGNAL makes a closed peer an error result here instead of a SIGPIPE that would
        // end the process. A short send is continued from done.
        const ssize_t sent = ::send(socket, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

}  // namespace

VirtualCard::VirtualCard(std::vector<std::uint8_t> atr, unsigned short port, ApduHandler handler)
    : atr_(std::move(atr)), port_(port), handler_(std::move(handler))
{
}

VirtualCard::~VirtualCard() { remove(); }

void VirtualCard::insert()
{
    // A card already in stays as it is, with its connection and thread.
    if (socket_ >= 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (true) {
        // Each attempt takes a new socket, as one whose connect failed can't be relied on for
        // another try.
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) throw std::runtime_error("virtual card: no socket");
        if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            socket_ = sock;
            break;
        }
        ::close(sock);
        if (Clock::now() >= end)
            throw std::runtime_error("virtual card: vpcd does not listen on 127.0.0.1:" + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An earlier remove leaves stop_ set, and the new thread would end at once if it weren't
    // cleared before the start.
    stop_ = false;
    server_ = std::thread([this] { serve(); });
}

void VirtualCard::remove()
{
    if (socket_ < 0) return;
    stop_ = true;
    // The thread uses socket_ until it ends, so it is joined before the descriptor is closed. An
    // idle thread notices stop_ within about 100 ms.
    if (server_.joinable()) server_.join();
    ::close(socket_);
    socket_ = -1;
}

std::vector<std::string> VirtualCard::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void VirtualCard::serve()
{
    while (!stop_.load()) {
        std::uint8_t length[2];
        if (!readExactly(socket_, length, sizeof length, stop_)) return;
        std::vector<std::uint8_t> message((std::size_t{length[0]} << 8) | length[1]);
        if (!message.empty() && !readExactly(socket_, message.data(), message.size(), stop_)) return;
        {
            // The lock covers just the push, so received isn't held up while the handler works.
            // The message is recorded before it is answered.
            std::lock_guard lock(mutex_);
            received_.push_back(hex(message));
        }
        if (!answer(message)) return;
    }
}

bool VirtualCard::answer(const std::vector<std::uint8_t>& message)
{
    constexpr std::uint8_t kSendAtr = 4;
    // Of the one-byte messages, the ATR request alone gets a reply; the others return true so that
    // serve goes on reading.
    if (message.size() == 1) return message[0] != kSendAtr || sendMessage(socket_, atr_);
    if (message.empty()) return true;
    if (!handler_) return sendMessage(socket_, {0x6D, 0x00});
    return sendMessage(socket_, handler_(message));
}

}  // namespace qvtest::pcscd
