#include "http/phase.h"

#include <ostream>

namespace nc::http::impl {

const char* phaseName(Phase phase) noexcept
{
    static constexpr const char* NAMES[] = {"Init",         "DnsResolve",      "Setup",
                                            "Connect",      "SslProxySend",    "SslProxyReceive",
                                            "SslHandshake", "Send",            "Receive",
                                            "Success"};
    const auto index = static_cast<int>(phase);
    if (index < 0 || index >= static_cast<int>(std::size(NAMES))) return "???";
    return NAMES[index];
}

std::string toString(Phase phase)
{
    return phaseName(phase);
}

std::ostream& operator<<(std::ostream& os, Phase phase)
{
    return os << phaseName(phase);
}

}  // namespace nc::http::impl
