// A card whose answers come from the fuzz input: the I/O functions of the NFC transport
// (devices/fido/nfc_io.h) linked in place of the smart-card service's, so that libfido2 and the
// transport's framing talk to a card that answers each command with the next answer of a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvfuzz::card {

using Bytes = std::vector<std::uint8_t>;

// One command the framing sent and what the card answered (nothing once the list had run out).
struct Exchange {
    Bytes command;
    Bytes answer;
    bool answered = false;
};

// More answers than a whole assertion takes (a few exchanges, and GET RESPONSE parts of at most
// 2 kB of answer), and more than the framing collects of one answer (64 parts) after the
// exchanges that can go before it (SELECT, getInfo, the PIN's, a chained request's), so that a
// card still announcing more past that bound is played too; and few enough that libfido2's pause
// of 100 ms of real time after each U2F "touch the key" answer cannot make one input run for
// minutes (8 seconds at most).
constexpr std::size_t kMostAnswers = 80;

// The answers of the exchanges to come, in order, the first kMostAnswers of them; the exchanges
// made so far are forgotten. Once they have run out every read fails, as with a card taken away.
void play(std::vector<Bytes> answers);

// The exchanges since the last play.
const std::vector<Exchange>& exchanges();

}  // namespace qvfuzz::card
