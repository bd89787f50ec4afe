/*
 * Recognises an address by letting inet_pton try the text as IPv4, then as IPv6.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

namespace qvplatform {

bool isIpAddress(const std::string& text)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace qvplatform
