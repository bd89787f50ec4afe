// The end of a plain connection after the last bytes were sent.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace qvtestserver {

// Half-closes `socket`, then reads and discards what the peer still sends until it closes (at most
// a few seconds), then closes. Closing with unread bytes would reset the connection, and a reset
// can discard the answer before the peer has read it.
void closeAfterPeer(boost::asio::ip::tcp::socket socket);

}  // namespace qvtestserver
