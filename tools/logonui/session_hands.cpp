// The user's hands on the machine during a session (tools/logonui/session.h): the machine's own
// controls, which are thread-safe, so a test may use them while a submit runs on another thread.
#include <stdexcept>

#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "tools/logonui/reader_cards.h"
#include "tools/logonui/session.h"

namespace qvlogonui {
namespace {

// The user's card steps reach the simulated service only: pcscd's cards are in its readers.
void requireSimulatedReaders()
{
    if (qvsim::smartCardBackEnd() == qvsim::SmartCardBackEnd::PcscLite)
        throw std::invalid_argument("the cards of the pcsc-lite back end are pcscd's: out of the host's reach");
}

}  // namespace

bool Session::touchSecurityKey(const std::string& key) const { return qvsim::touchSecurityKey(key); }
void Session::plugSecurityKey(const std::string& key) const { qvsim::plugSecurityKey(key); }
void Session::unplugSecurityKey(const std::string& key) const { qvsim::unplugSecurityKey(key); }

void Session::setSecurityKeyPresence(const std::string& key, qvsim::SecurityKeyPresence presence) const
{
    qvsim::setSecurityKeyPresence(key, presence);
}

void Session::insertCard(const std::string& reader) const
{
    requireSimulatedReaders();
    readerCards().insert(reader);
}

qvsim::SmartCard Session::removeCard(const std::string& reader) const
{
    requireSimulatedReaders();
    return readerCards().remove(reader);
}

}  // namespace qvlogonui
