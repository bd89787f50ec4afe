// Test controls of the simulated machine's name and domain membership: the computer name that
// GetComputerNameW reads, the join state that NetGetJoinInformation and DsGetDcNameA answer from
// (platform/netapi32.h), and the Azure AD join that the "netapi32" system library reports.
//
// Initially (and after qvsim::reset()) the computer has its default name, is a member of the
// workgroup "WORKGROUP" and is not joined to Azure AD. Names are UTF-8. Every function is
// thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace qvsim {

// ---- Computer name ------------------------------------------------------------------------------

// The NetBIOS name: 1 to 15 characters (MAX_COMPUTERNAME_LENGTH), stored in upper case (ASCII), as
// Windows keeps it; anything else throws std::invalid_argument. The default comes from
// gethostname: its first label, upper-cased and cut to 15 characters.
void setComputerName(const std::string& name);
std::string computerName();

// ---- Active Directory join state ----------------------------------------------------------------

// A member of the workgroup `name` (NetSetupWorkgroupName).
void setWorkgroup(const std::string& name);

// Joined to the domain with this flat (NetBIOS) name and DNS name (NetSetupDomainName); both
// must be non-empty (std::invalid_argument). DsGetDcNameA then knows that domain.
void joinDomain(const std::string& flatName, const std::string& dnsName);

// Neither in a workgroup nor in a domain (NetSetupUnjoined).
void setUnjoined();

// A join state the system cannot tell (NetSetupUnknownStatus).
void setJoinStatusUnknown();

// ---- Azure AD join ------------------------------------------------------------------------------

// What NetGetAadJoinInformation reports of a joined computer.
struct AzureAdJoin {
    std::string deviceId = "5b1e6a0c-9f3d-4c27-8e41-7d2a90c3b615";
    std::string tenantId = "c2f4d8a1-6e3b-4f70-9a52-1b8e7d6c0f93";
    std::string tenantDisplayName = "Example Tenant";
    std::string joinUserEmail = "admin@example.net";
};

// Joins the computer to Azure AD (a device join), or lets it leave.
void joinAzureAD(const AzureAdJoin& join = {});
void leaveAzureAD();

// ---- Buffers handed out -------------------------------------------------------------------------

// Buffers of NetGetJoinInformation and DsGetDcNameA not yet released with NetApiBufferFree.
std::size_t liveNetApiBuffers();

// Join information records of NetGetAadJoinInformation not yet released with
// NetFreeAadJoinInformation.
std::size_t liveAadJoinInformation();

}  // namespace qvsim
