#include "tools/logonui/reader_cards.h"

#include <stdexcept>
#include <utility>

namespace qvlogonui {
namespace {

[[noreturn]] void noCardFor(const std::string& reader)
{
    throw std::invalid_argument("the machine profile gives no card for the reader '" + reader + "'");
}

}  // namespace

ReaderCards::ReaderCards(std::map<std::string, qvsim::SmartCard> cards) : cards_(std::move(cards)) {}

void ReaderCards::insert(const std::string& reader)
{
    const std::lock_guard lock(mutex_);
    const auto card = cards_.find(reader);
    if (card == cards_.end()) noCardFor(reader);
    qvsim::insertSmartCard(reader, card->second);
}

qvsim::SmartCard ReaderCards::remove(const std::string& reader)
{
    const std::lock_guard lock(mutex_);
    const auto card = cards_.find(reader);
    if (card == cards_.end()) noCardFor(reader);
    // Under the lock, so that an insert from another thread puts back this card and no older one.
    card->second = qvsim::removeSmartCard(reader);
    return card->second;
}

}  // namespace qvlogonui
