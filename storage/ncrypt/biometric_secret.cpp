/*
 * Keeps a user's logon password as a DPAPI-NG blob in the data store and gives it back on demand.
 * Storing runs from descriptor to blob to row; loading runs the other way, from row to blob to
 * password. The conditional delete reads the row, compares the unprotected password and then
 * removes exactly the blob it read. Whatever changes a row first takes one process-wide recursive
 * mutex through KeptSecretsHold, while the plain reads leave it to the caller to hold it.
 */
#include "storage/ncrypt/biometric_secret.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/seams.h"
#include "runtime/system_error.h"
#include "storage/data_store.h"
#include "storage/ncrypt/ncrypt_library.h"
#include "storage/user_biometrics_table.h"

namespace kestrov::ncryptutil {
namespace {

// The one rule the kept password is protected under: this machine, this account.
constexpr const WCHAR* kLocalUserRule = u"LOCAL=user";

DWORD flagsFor(bool silent) { return silent ? NCRYPT_SILENT_FLAG : 0; }

// Closes a protection descriptor once, when the scope ends (error paths too), then clears the
// handle; a null handle is not closed.
class DescriptorGuard {
public:
    explicit DescriptorGuard(std::shared_ptr<NcryptDLL> library) : library_(std::move(library)) {}
    ~DescriptorGuard()
    {
        // The destructor's body runs before library_ is released, so the library is still loaded
        // when its function is called.
        if (handle_ != nullptr) library_->NCryptCloseProtectionDescriptor(handle_);
        handle_ = nullptr;
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;

    // For one creating call per guard: a second handle written here would replace the first
    // without closing it.
    NCRYPT_DESCRIPTOR_HANDLE* out() { return &handle_; }
    NCRYPT_DESCRIPTOR_HANDLE get() const { return handle_; }

private:
    std::shared_ptr<NcryptDLL> library_;
    NCRYPT_DESCRIPTOR_HANDLE handle_ = nullptr;
};

// Moves `bytes` bytes out of a buffer DPAPI-NG handed back, zeroing each source byte once it is
// copied.
void moveOut(BYTE* source, std::size_t bytes, void* target)
{
    auto* out = static_cast<BYTE*>(target);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = source[i];
        nc::secureZero(source + i, 1);
    }
}

}  // namespace

nc::SecureBuffer ProtectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                               const nc::SecureWString& password, bool silent)
{
    const std::shared_ptr<NcryptDLL> library = GetNcryptDLL(nc::library::getLibraryRegistry());
    // The byte count must fit a ULONG, or the cast below would cut it short and protect only part
    // of the password. With 2-byte characters the limit is 2147483647 characters.
    if (password.length() > std::numeric_limits<ULONG>::max() / sizeof(WCHAR))
        throw nc::InvalidArgument("ProtectSecret", "password", 1046);

    BYTE* blob = nullptr;
    ULONG blobBytes = 0;
    // Set up before the call that fills both variables, hence given their addresses; it is then in
    // place when throwOnError or the allocation below throws.
    nc::win::LocalFreeGuard release(&blob, &blobBytes);
    const SECURITY_STATUS status = library->NCryptProtectSecret(
        descriptor, flagsFor(silent), reinterpret_cast<const BYTE*>(password.c_str()),
        static_cast<ULONG>(password.length() * sizeof(WCHAR)), nullptr, nullptr, &blob,
        &blobBytes);
    nc::win::throwOnError("NCryptProtectSecret", static_cast<std::uint32_t>(status));

    nc::SecureBuffer protectedBlob(blobBytes);
    if (blob != nullptr) moveOut(blob, blobBytes, protectedBlob.data());
    return protectedBlob;
}

nc::SecureWString UnprotectSecret(const nc::SecureBuffer& blob, bool silent)
{
    const std::shared_ptr<NcryptDLL> library = GetNcryptDLL(nc::library::getLibraryRegistry());
    if (blob.size() > std::numeric_limits<ULONG>::max())
        throw nc::InvalidArgument("UnprotectSecret", "blob", 1046);

    BYTE* data = nullptr;
    ULONG dataBytes = 0;
    nc::win::LocalFreeGuard release(&data, &dataBytes);
    // The first argument could receive the descriptor; null declines it, since the blob itself
    // carries the rule it was protected under.
    const SECURITY_STATUS status = library->NCryptUnprotectSecret(
        nullptr, flagsFor(silent), blob.data(), static_cast<ULONG>(blob.size()), nullptr, nullptr,
        &data, &dataBytes);
    nc::win::throwOnError("NCryptUnprotectSecret", static_cast<std::uint32_t>(status));

    // Integer division drops an odd last byte: 9 bytes give 4 characters, and 8 bytes are copied.
    const std::size_t characters = dataBytes / sizeof(WCHAR);
    nc::SecureWString password(characters, u'\0');
    // Bytes, not characters: the buffer need not be aligned for UTF-16 units.
    if (data != nullptr) moveOut(data, characters * sizeof(WCHAR), password.data());
    return password;
}

namespace {

nc::BeforeTileLocks<std::recursive_mutex>& keptSecretsMutex()
{
    // Built on first use, which the language makes thread-safe, so no order of static
    // initialisation matters.
    static nc::BeforeTileLocks<std::recursive_mutex> mutex;
    return mutex;
}

}  // namespace

// Tries the lock first so that the seam below is reached only under contention. A thread that
// already holds the mutex passes at once, because it is recursive.
KeptSecretsHold::KeptSecretsHold() : held_(keptSecretsMutex(), std::try_to_lock)
{
    if (held_.owns_lock()) return;
    nc::seam(nc::seams::kKeptSecretsContended);
    held_.lock();
}

KeptSecretsHold::~KeptSecretsHold() = default;

void StoreUserBiometricSecret(const std::string& sid, const nc::SecureWString& password)
{
    const std::shared_ptr<NcryptDLL> library = GetNcryptDLL(nc::library::getLibraryRegistry());
    DescriptorGuard descriptor(library);
    const SECURITY_STATUS status =
        library->NCryptCreateProtectionDescriptor(kLocalUserRule, 0, descriptor.out());
    nc::win::throwOnError("NCryptCreateProtectionDescriptor", static_cast<std::uint32_t>(status));

    // The blob is finished before the hold is taken and the store opened, so a failure up to here
    // has not touched the row, and other threads wait only for the storage work.
    const nc::SecureBuffer blob = ProtectSecret(descriptor.get(), password, true);
    const KeptSecretsHold hold;
    nc::DataStore store;
    nc::UserBiometricsTable(store, sid).SetBiometricInfo(blob);
}

nc::SecureWString LoadUserBiometricSecret(const std::string& sid)
{
    nc::SecureBuffer blob;
    {
        // The inner scope closes the store before the DPAPI-NG call, which needs only the blob.
        nc::DataStore store;
        blob = nc::UserBiometricsTable(store, sid).GetBiometricInfo();
    }
    return UnprotectSecret(blob, true);
}

namespace {

// The row's blob where it holds `password` (compared unprotected); none where there is no row or
// it holds another.
std::optional<nc::SecureBuffer> RowHolding(nc::UserBiometricsTable& table,
                                           const nc::SecureWString& password)
{
    nc::SecureBuffer blob;
    try {
        blob = table.GetBiometricInfo();
    } catch (const nc::DataStoreTableException& e) {
        // Only a missing row counts as "not held". Any other failure goes on to the caller, who
        // would otherwise take an unreadable row for an absent one.
        if (e.getCode() == nc::err::QV_ENOTFOUND) return std::nullopt;
        throw;
    }
    // Passwords are compared, not blobs, because protecting the same password twice need not give
    // the same bytes. The unprotected temporary lives until the whole condition is evaluated, so
    // its view stays valid.
    if (UnprotectSecret(blob, true).view() != password.view()) return std::nullopt;
    return blob;
}

}  // namespace

// Takes no hold, so the answer can be outdated on return unless the caller has a KeptSecretsHold
// around this call and what follows from it.
bool HoldsUserBiometricSecret(const std::string& sid, const nc::SecureWString& password)
{
    nc::DataStore store;
    nc::UserBiometricsTable table(store, sid);
    return RowHolding(table, password).has_value();
}

bool DeleteUserBiometricSecretIf(const std::string& sid, const nc::SecureWString& password)
{
    if (password.empty()) return false;
    // Covers the read, the comparison and the delete against other threads of this process.
    // Another process does not share this mutex; for that case the delete itself compares the
    // blob.
    const KeptSecretsHold hold;
    nc::DataStore store;
    nc::UserBiometricsTable table(store, sid);
    const std::optional<nc::SecureBuffer> blob = RowHolding(table, password);
    if (!blob) return false;
    // False when the row no longer holds that blob: a password stored since the read stays, and
    // the caller must not report the refused one deleted.
    return table.DeleteBiometricInfoIf(*blob);
}

void DeleteUserBiometricSecret(const std::string& sid)
{
    const KeptSecretsHold hold;
    nc::DataStore store;
    nc::UserBiometricsTable(store, sid).DeleteBiometricInfo();
}

}  // namespace kestrov::ncryptutil
