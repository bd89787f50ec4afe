/*
 * Works out the two names of a domain and whether it stands for this computer. The constructor
 * that takes one name checks for the local computer first, which needs no translation; any other
 * name may go through the flat and DNS translation, which can reach the network. The constructor
 * that takes both names stores them as given and only computes the local flag. Matching then
 * compares the stored names without further lookups.
 */
#include "directory/domain/domain.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "directory/domain/domain_join.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"

namespace nc::domain {
namespace {

constexpr const char* kLocalName = ".";
constexpr const char* kAzureADName = "AzureAD";

// Folds only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
// characters must match exactly.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

[[noreturn]] void invalidInputType() { throw Exception(err::QV_EINVAL, "invalid input type"); }

}  // namespace

bool IsLocalDomain(const std::string& name)
{
    if (name.empty() || name == kAzureADName) return false;
    if (name == kLocalName) return true;
    std::string computerName;
    if (!GetComputerNetbiosName(computerName)) return false;
    return equalIgnoringCase(name, computerName);
}

Domain::Domain(std::string flatName, std::string dnsName)
    : flatName_(std::move(flatName)), dnsName_(std::move(dnsName))
{
    _updateIsLocal();
}

Domain::Domain(DomainInputType type, const std::string& name)
{
    switch (type) {
    case kFlat: _initFromFlatName(name); return;
    case kDns: _initFromDnsName(name); return;
    case kAuto:
        // "corp.example" is read as a DNS name and "CORP" as a flat one. The local name "." also
        // takes the DNS path, where the local check catches it before any translation.
        if (name.find('.') != std::string::npos)
            _initFromDnsName(name);
        else
            _initFromFlatName(name);
        return;
    }
    // Reached when the caller passes a number that is none of the enumerators.
    invalidInputType();
}

bool Domain::match(DomainInputType type, const std::string& name) const
{
    switch (type) {
    case kDns: return equalIgnoringCase(dnsName_, name);
    case kFlat:
        if (flatName_ != kLocalName) return equalIgnoringCase(flatName_, name);
        // The local computer is known by its computer name as much as by ".".
        return match(kAuto, name);
    case kAuto: return equalIgnoringCase(dnsName_, name) || equalIgnoringCase(flatName_, name);
    }
    invalidInputType();
}

void Domain::_initFromFlatName(const std::string& name)
{
    isLocal_ = IsLocalDomain(name);
    if (isLocal_) {
        _initLocal(name);
        return;
    }
    flatName_ = name;
    // Azure AD has no domain controller to translate the name.
    if (GetDomainJoinType() != kAzure) dnsName_ = GetDnsNameFromFlatName(name);
}

void Domain::_initFromDnsName(const std::string& name)
{
    isLocal_ = IsLocalDomain(name);
    if (isLocal_) {
        _initLocal(name);
        return;
    }
    dnsName_ = name;
    // Stays empty when the translation finds no answer.
    flatName_ = GetFlatNameFromDnsName(name);
}

void Domain::_initLocal(const std::string& name)
{
    flatName_ = std::string(kLocalName);
    if (name == kLocalName)
        GetComputerNetbiosName(dnsName_);  // empties the name when it cannot be read
    else
        dnsName_ = name;
}

void Domain::_updateIsLocal() { isLocal_ = IsLocalDomain(dnsName_) || IsLocalDomain(flatName_); }

}  // namespace nc::domain
