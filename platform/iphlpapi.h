// The network adapters of the simulated machine (platform/sim/system_info.h): GetAdaptersAddresses
// of the IP helper library with its records in the Windows x64 layout.
//
// Socket addresses are the C library's (struct sockaddr, sockaddr_in, sockaddr_in6, AF_INET,
// AF_INET6 from <sys/socket.h> and <netinet/in.h>): their layouts are those of Windows, but the
// family numbers are Linux's (AF_INET6 is 10 here, 23 on Windows), so code compares them by name
// only, and converts them with the C library's inet_ntop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/windows_types.h"

using PCHAR = CHAR*;
using PWCHAR = WCHAR*;
using UINT8 = std::uint8_t;

using SOCKADDR = sockaddr;
using LPSOCKADDR = sockaddr*;

struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};

using IF_INDEX = ULONG;
using IFTYPE = ULONG;
using NET_IF_COMPARTMENT_ID = UINT;
using NET_IF_NETWORK_GUID = GUID;

// Interface types (IfType).
constexpr IFTYPE IF_TYPE_OTHER = 1;
constexpr IFTYPE IF_TYPE_ETHERNET_CSMACD = 6;
constexpr IFTYPE IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr IFTYPE IF_TYPE_IEEE80211 = 71;
constexpr IFTYPE IF_TYPE_TUNNEL = 131;

// Operational status of an interface (OperStatus).
enum IF_OPER_STATUS : INT {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

enum IP_PREFIX_ORIGIN : INT {
    IpPrefixOriginOther = 0,
    IpPrefixOriginManual = 1,
    IpPrefixOriginWellKnown = 2,
    IpPrefixOriginDhcp = 3,
    IpPrefixOriginRouterAdvertisement = 4,
};

enum IP_SUFFIX_ORIGIN : INT {
    IpSuffixOriginOther = 0,
    IpSuffixOriginManual = 1,
    IpSuffixOriginWellKnown = 2,
    IpSuffixOriginDhcp = 3,
    IpSuffixOriginLinkLayerAddress = 4,
    IpSuffixOriginRandom = 5,
};

enum IP_DAD_STATE : INT {
    IpDadStateInvalid = 0,
    IpDadStateTentative = 1,
    IpDadStateDuplicate = 2,
    IpDadStateDeprecated = 3,
    IpDadStatePreferred = 4,
};

enum NET_IF_CONNECTION_TYPE : INT {
    NET_IF_CONNECTION_DEDICATED = 1,
    NET_IF_CONNECTION_PASSIVE = 2,
    NET_IF_CONNECTION_DEMAND = 3,
};

enum TUNNEL_TYPE : INT {
    TUNNEL_TYPE_NONE = 0,
    TUNNEL_TYPE_OTHER = 1,
};

union NET_LUID {
    ULONG64 Value;
    struct {
        ULONG64 Reserved : 24;
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
};
using IF_LUID = NET_LUID;

constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr ULONG MAX_DHCPV6_DUID_LENGTH = 130;
constexpr ULONG MAX_DNS_SUFFIX_STRING_LENGTH = 256;

struct IP_ADAPTER_UNICAST_ADDRESS {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    IP_PREFIX_ORIGIN PrefixOrigin;
    IP_SUFFIX_ORIGIN SuffixOrigin;
    IP_DAD_STATE DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    UINT8 OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

// The anycast, multicast, DNS server, WINS server and gateway lists share one record shape.
struct IP_ADAPTER_ADDRESS_ENTRY {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_ADDRESS_ENTRY* Next;
    SOCKET_ADDRESS Address;
};
using IP_ADAPTER_ANYCAST_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_MULTICAST_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_WINS_SERVER_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;

struct IP_ADAPTER_PREFIX {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_PREFIX* Next;
    SOCKET_ADDRESS Address;
    ULONG PrefixLength;
};

struct IP_ADAPTER_DNS_SUFFIX {
    IP_ADAPTER_DNS_SUFFIX* Next;
    WCHAR String[MAX_DNS_SUFFIX_STRING_LENGTH];
};

struct IP_ADAPTER_ADDRESSES {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            IF_INDEX IfIndex;
        };
    };
    IP_ADAPTER_ADDRESSES* Next;
    PCHAR AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    IP_ADAPTER_ANYCAST_ADDRESS* FirstAnycastAddress;
    IP_ADAPTER_MULTICAST_ADDRESS* FirstMulticastAddress;
    IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
    PWCHAR DnsSuffix;
    PWCHAR Description;
    PWCHAR FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    IFTYPE IfType;
    IF_OPER_STATUS OperStatus;
    IF_INDEX Ipv6IfIndex;
    ULONG ZoneIndices[16];
    IP_ADAPTER_PREFIX* FirstPrefix;
    ULONG64 TransmitLinkSpeed;
    ULONG64 ReceiveLinkSpeed;
    IP_ADAPTER_WINS_SERVER_ADDRESS* FirstWinsServerAddress;
    IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
    ULONG Ipv4Metric;
    ULONG Ipv6Metric;
    IF_LUID Luid;
    SOCKET_ADDRESS Dhcpv4Server;
    NET_IF_COMPARTMENT_ID CompartmentId;
    NET_IF_NETWORK_GUID NetworkGuid;
    NET_IF_CONNECTION_TYPE ConnectionType;
    TUNNEL_TYPE TunnelType;
    SOCKET_ADDRESS Dhcpv6Server;
    BYTE Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
    ULONG Dhcpv6ClientDuidLength;
    ULONG Dhcpv6Iaid;
    IP_ADAPTER_DNS_SUFFIX* FirstDnsSuffix;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

static_assert(sizeof(SOCKET_ADDRESS) == 16);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
static_assert(sizeof(NET_LUID) == 8);
static_assert(sizeof(IP_ADAPTER_UNICAST_ADDRESS) == 64);
static_assert(offsetof(IP_ADAPTER_UNICAST_ADDRESS, Address) == 16);
static_assert(offsetof(IP_ADAPTER_UNICAST_ADDRESS, OnLinkPrefixLength) == 56);
static_assert(sizeof(IP_ADAPTER_ADDRESS_ENTRY) == 32 && sizeof(IP_ADAPTER_PREFIX) == 40);
static_assert(sizeof(IP_ADAPTER_DNS_SUFFIX) == 520);
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 448);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, IfIndex) == 4);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstUnicastAddress) == 24);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FriendlyName) == 72);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, PhysicalAddress) == 80);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, PhysicalAddressLength) == 88);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, IfType) == 100);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, OperStatus) == 104);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstPrefix) == 176);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Luid) == 224);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, NetworkGuid) == 252);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Dhcpv6Server) == 280);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Dhcpv6ClientDuidLength) == 428);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstDnsSuffix) == 440);

// Flags of GetAdaptersAddresses.
constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;

extern "C" {

// The machine's adapters in one caller-provided buffer, linked through Next, each with its unicast
// addresses of `family` (AF_UNSPEC, AF_INET or AF_INET6; another family fails with
// ERROR_INVALID_PARAMETER) in the order the machine lists them. Filled are Length, IfIndex,
// AdapterName (the interface name), FirstUnicastAddress, DnsSuffix (empty), Description (the
// interface name), FriendlyName (the interface name; empty with GAA_FLAG_SKIP_FRIENDLY_NAME),
// PhysicalAddress with its length, IfType, OperStatus and Ipv6IfIndex; the other fields are zero,
// the other address lists empty, and GAA_FLAG_SKIP_UNICAST leaves the unicast lists empty too.
// `*size` is the buffer's size in bytes: a null or smaller buffer fails with ERROR_BUFFER_OVERFLOW
// and `*size` then is the size needed. Returns a Win32 error code: ERROR_NO_DATA when the machine
// has no adapter, ERROR_INVALID_PARAMETER for a null `size` or a non-null `reserved`.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES adapterAddresses, PULONG size);
}
