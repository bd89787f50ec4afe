// nc::domain::Domain: the domain of a user, as a flat (NetBIOS) name, a DNS name and whether it is
// the local computer rather than a network domain.
//
// A domain built from one name completes the other form through the flat <-> DNS translation of
// domain_join.h (the domain-information cache, then the domain controller locator). The local
// computer has the flat name "." and, as DNS name, the computer name (or the local name given).
#pragma once

#include <cstdint>
#include <string>

namespace nc::domain {

// How the name given to a domain is to be read.
enum DomainInputType : std::int32_t {
    kFlat = 0,  // a flat (NetBIOS-style) name
    kDns = 1,   // a DNS name
    kAuto = 2,  // a DNS name when it contains a ".", else a flat name
};

// Whether `name` designates this computer: false for "" and "AzureAD", true for "."; otherwise
// true when it is the computer's NetBIOS name in any ASCII letter case (false when that name
// cannot be read).
bool IsLocalDomain(const std::string& name);

class Domain {
public:
    // Both names as given; local when either name designates this computer (DNS name first).
    Domain(std::string flatName, std::string dnsName);
    // One name, the other form completed by translation. A non-local flat name on a computer
    // joined to Azure AD only keeps an empty DNS name and asks nothing. A type outside kFlat,
    // kDns and kAuto raises nc::Exception 1046 "invalid input type".
    Domain(DomainInputType type, const std::string& name);

    // Whether the domain has the name, compared without regard to ASCII letter case: kDns compares
    // the DNS name, kFlat the flat name, kAuto the DNS name and then the flat name. The local
    // computer (flat name ".") is matched by a flat name as by kAuto. A type outside the three
    // raises nc::Exception 1046 "invalid input type".
    bool match(DomainInputType type, const std::string& name) const;

    const std::string& flatName() const noexcept { return flatName_; }
    const std::string& dnsName() const noexcept { return dnsName_; }
    bool isLocal() const noexcept { return isLocal_; }

private:
    void _initFromFlatName(const std::string& name);
    void _initFromDnsName(const std::string& name);
    void _initLocal(const std::string& name);
    void _updateIsLocal();

    std::string flatName_;
    std::string dnsName_;
    bool isLocal_ = false;
};

}  // namespace nc::domain
