/*
 * Builds a Windows user from a name and domain, a full name or a SID, and later answers questions
 * about its last capability, smart card and biometrics from the data store. Each constructor hands
 * its own resolving step to construct, which runs the steps common to them. Failures there leave
 * as nc::UserCreationException, but those met while reading the password expiry or saving the
 * identity are logged and swallowed. The last capability and smart card are kept in the object
 * once read.
 */
#include "identity/windows_user/windows_user.h"

#include <exception>

#include "directory/domain/domain_join.h"
#include "identity/password_expiry/password_expiry.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/smart_cards_table.h"
#include "storage/user_biometrics_table.h"
#include "storage/user_info_table.h"

namespace kestrov {
namespace {

std::u16string wide(const std::string& text)
{
    return nc::utf8ToWide(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

template <typename Resolve>
void User::construct(Resolve&& resolve)
{
    try {
        // The order matters: the name and domain come first, the UPN or Azure AD forms next, and
        // only then the expiry and the stored record, which both read those fields.
        resolve();
        if (nc::domain::GetDomainJoinType() == nc::domain::kAzure)
            _initAzureADFormats();
        else
            _initUPNFormat();
        _initPaswordExpiryDate();
        Dump(nc::logging::DEBUG);
        _storeUserInfo({});
    } catch (const nc::UserCreationException&) {
        // Must come first, so that the exception passes unchanged instead of being wrapped again
        // by a handler below.
        throw;
    } catch (const nc::Exception& e) {
        // Keeps the original code, so a caller can still tell the causes apart; the handlers below
        // have no such code and use QV_EFAIL.
        throw nc::UserCreationException(e.getCode(), e.what());
    } catch (const std::exception& e) {
        throw nc::UserCreationException(nc::err::QV_EFAIL, e.what());
    } catch (...) {
        throw nc::UserCreationException(nc::err::QV_EFAIL, "Unknown exception caught");
    }
}

User::User(const std::string& name, const std::string& domainName, const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "name=", name, ", domain=", domainName, ", sid=", sid);
    construct([&] {
        // The caller's SID, possibly empty, is put in the field before the names are resolved. The
        // parameter hides the field, hence "this->".
        this->sid = sid;
        _initByNameAndDomain(name, domainName);
    });
}

User::User(const std::string& fullUserName, bool useComputerDomain, const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "full_username=", fullUserName, ", sid=", sid);
    construct([&] {
        this->sid = sid;
        _initByName(fullUserName, useComputerDomain);
    });
}

User::User(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "sid=", sid);
    construct([&] { _initBySid(sid); });
}

std::string User::getLogonName() const
{
    if (domain.flatName() == "AzureAD" && nc::domain::GetDomainJoinType() == nc::domain::kAzure)
        return upn;
    return name;
}

std::optional<nc::Capability> User::GetLastUsedCapability()
{
    // A kept value is returned without opening the data store. While nothing is kept, each call
    // opens the store and asks again.
    if (auto cached = lastCapability_.get()) return cached;
    nc::DataStore store;  // a store that cannot be opened is the caller's to handle
    nc::CapabilitiesTable table(store, getLogonName());
    try {
        lastCapability_.set(table.GetLastUsedCapability());
    } catch (const nc::DataStoreTableException&) {
        // Unlike the handlers below, this one does not reset lastCapability_, so a value already
        // held there is still returned.
        nc::logging::debug("Could not determine last capability used by user");
    } catch (const std::exception& e) {
        nc::logging::error("Unable to determine last capablity - Unxpected Exception caught: ",
                           e.what());
        lastCapability_.reset();
    } catch (...) {
        nc::logging::error(" Unable to determine last capablity Unknown exception caught");
        lastCapability_.reset();
    }
    return lastCapability_.get();
}

std::optional<nc::smartcard::SmartCardInfo> User::GetLastUsedSmartCard()
{
    if (auto cached = lastSmartCard_.get()) return cached;
    nc::DataStore store;
    // Smart cards are keyed by GetUpn, not by getLogonName as the capabilities are, so "jdoe"
    // without a UPN is looked up as "jdoe@" and its domain.
    nc::SmartCardsTable table(store, GetUpn());
    try {
        const nc::SmartCardRow row = table.GetLastUsedSmartcard();
        lastSmartCard_.set(nc::smartcard::SmartCardInfo{wide(row.instance_id), wide(row.reader),
                                                        wide(row.card), wide(row.provider),
                                                        wide(row.container), row.is_virtual});
    } catch (const nc::DataStoreTableException&) {
        nc::logging::debug("Could not determine last smart card used by user");
    } catch (const std::exception& e) {
        nc::logging::error(
            "Unable to determine last used smart card - Unxpected Exception caught: ", e.what());
        lastSmartCard_.reset();
    } catch (...) {
        nc::logging::error(" Unable to determine last used smart card Unknown exception caught");
        lastSmartCard_.reset();
    }
    return lastSmartCard_.get();
}

// Keyed by the SID and read afresh at each call; a store that fails raises its exception to the
// caller.
bool User::HasBiometricEnrolled() const
{
    QV_TRACE(nc::logging::DEBUG);
    nc::DataStore store;
    return nc::UserBiometricsTable(store, sid).HasBiometricInfo();
}

bool User::IsValidSidString(const std::string& sid)
{
    QV_TRACE(nc::logging::TRACE);
    PSID converted = nullptr;
    // On success Windows allocates the binary SID, which must be given back with LocalFree, after
    // IsValidSid has read it. On failure there is nothing to free.
    if (!ConvertStringSidToSidA(sid.c_str(), &converted)) return false;
    const bool valid = IsValidSid(converted) != FALSE;
    LocalFree(converted);
    return valid;
}

void User::_initPaswordExpiryDate()
{
    // Azure AD accounts and local accounts have no directory date to read.
    if (nc::domain::GetDomainJoinType() == nc::domain::kAzure || domain.isLocal()) return;
    // The expiry never ends a construction: even a switch that cannot be read leaves 0.
    try {
        // With the feature off the method returns at once and the directory is not asked.
        if (!nc::password_expired::is_feature_enabled()) return;
        passwordExpiry_ = nc::password_expired::get_user_password_expiry_date(
            GetUpn(), domain.dnsName(), getLogonName());
    } catch (const nc::Exception& e) {
        nc::logging::error("Exception caught when trying to get password expiry date: (",
                           e.getCode(), ") ", e.what());
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught when trying to get password expiry date: ",
                           e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught when trying to get password expiry date");
    }
}

void User::_storeUserInfo(const std::string& localBindAccountSid)
{
    // An incomplete identity is not stored, because samFromUpn and other readers of the table rely
    // on a row to translate one form of the name into another.
    if (sid.empty() || name.empty() || upn.empty() || domain.flatName().empty()) return;
    // A name standing in for a missing UPN says nothing the directory would not say again.
    if (!domain.isLocal() && upn == name) return;
    // This is the last step of a construction, so an exception let out here would turn a fully
    // built user into a failed one.
    try {
        nc::DataStore store;
        nc::UserInfoTable(store).SetUserInfo(sid, domain.flatName(), name, upn,
                                             localBindAccountSid);
    } catch (...) {
        nc::logging::debug("Unable to save user information on db");
    }
}

}  // namespace kestrov
