/*
 * Derives the key of the local databases from facts about this computer. Control runs down one
 * chain: the key needs the machine identity, the identity needs the computer's SID, and the SID
 * comes from an account lookup or, when that raises a WinException, from the LSA policy. The two
 * SID routes report by exception, the routines above them turn exceptions into codes, and the
 * outermost function turns a code back into an exception.
 */
#include "storage/master_key.h"

#include <memory>
#include <new>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "storage/key_component.h"

namespace nc {
namespace {

constexpr const char* kMachineGuidKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char* kMachineGuidValue = "MachineGuid";
constexpr const char* kSidContext = "Error when obtaining computer sid";
constexpr std::int32_t kUnhandled = ERROR_UNHANDLED_EXCEPTION;

// A failed Win32 call: 4096 + the error as the code, the system's text as the detail.
[[noreturn]] void throwWin32(const char* context, DWORD error)
{
    // Error 5, for example, becomes code 4101, while the raw 5 travels as the last argument.
    throw win::WinException(err::fromWin32Error(error), context, err::systemMessage(error), error);
}

// A failed LSA step: code 1024 and the text of the Win32 error the status stands for.
[[noreturn]] void throwLsa(const char* context, NTSTATUS status)
{
    const err::NTStatusError error(status);
    throw win::WinException(err::GENERIC_ERROR, context, error.message(),
                            static_cast<std::uint32_t>(status));
}

// The SID as text; a SID that is not valid or cannot be converted raises with `code`, or with
// 4096 + the thread's last error when `code` is 0.
std::string sidText(PSID sid, std::int32_t code)
{
    LPWSTR text = nullptr;
    if (!IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text)) {
        // Read at once, because the calls that build the exception may change the thread's last
        // error.
        const DWORD error = GetLastError();
        if (code == 0) throwWin32(kSidContext, error);
        throw win::WinException(code, kSidContext, err::systemMessage(error), error);
    }
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it must go back through
    // LocalFree, also when the conversion below throws.
    const std::unique_ptr<WCHAR, HLOCAL (*)(HLOCAL)> owned(text, LocalFree);
    return wideToUtf8(std::u16string(text));
}

struct LsaCloser {
    void operator()(LSA_HANDLE policy) const { LsaClose(policy); }
};
// LSA hands out its own buffers, which must be returned with LsaFreeMemory and not with LocalFree
// or delete.
struct LsaFreer {
    void operator()(PVOID buffer) const { LsaFreeMemory(buffer); }
};

}  // namespace

std::string getMasterKey()
{
    std::string key;
    const std::int32_t code = calculateMasterKey(&key);
    if (code != 0) throw WrappedException(code, "Unable to calculate or get the master key");
    return key;
}

std::int32_t calculateMasterKey(std::string* key)
{
    if (key == nullptr) return err::QV_EINVAL;
    key->clear();
    std::string identity;
    const std::int32_t code = getMachineIdentity(&identity);
    if (code != 0) return code;
    std::string component;
    try {
        component = getMasterKeyComponent();
    } catch (const Exception& e) {
        return err::failureCode(e.getCode(), kUnhandled);
    }
    // The order of the parts is fixed: swapping them or adding a separator gives another digest,
    // and files keyed with the old one would no longer open.
    const std::string input = component + identity;
    return crypto::hexDigest(crypto::DIGEST_SHA256, input.data(), input.size(), key);
}

std::int32_t getMachineIdentity(std::string* identity)
{
    if (identity == nullptr) return err::QV_EINVAL;
    identity->clear();
    std::string sid;
    const std::int32_t code = getComputerSid(&sid);
    // The SID's code is offset here, so an LSA failure with code 1024 is returned as 5120.
    if (code != 0) return err::fromWin32Error(static_cast<unsigned>(code));
    try {
        // The output is assigned only once both parts are known; a missing GUID leaves it empty
        // instead of holding the SID alone.
        const std::string guid = RegistryKey(kMachineGuidKey).getString(kMachineGuidValue);
        *identity = sid + guid;
        return 0;
    } catch (const Exception& e) {
        // Never 0: the caller would take the empty identity for this machine's.
        return err::failureCode(e.getCode(), kUnhandled);
    } catch (const std::exception& e) {
        logging::error("std::exception caught: ", e.what());
    } catch (...) {
        logging::error("Unknown exception caught");
    }
    return kUnhandled;
}

std::int32_t getComputerSid(std::string* sid)
{
    if (sid == nullptr) return err::QV_EINVAL;
    sid->clear();
    try {
        // The fallback runs inside the inner handler, so what it throws goes to the outer handlers
        // below. Only a WinException from the lookup leads to the LSA; any other exception ends
        // the attempt.
        try {
            *sid = getComputerSidByLookup();
        } catch (const win::WinException& e) {
            logging::debug("Unable to obtain machine sid via Lookup. error:", e.what(),
                           "...trying LSA");
            *sid = getComputerSidByLsa();
        }
        return 0;
    } catch (const Exception& e) {
        logging::error("Unable to obtain machine sid: ", e.what());
        return err::failureCode(e.getCode(), kUnhandled);
    } catch (const std::exception& e) {
        logging::error("Unable to obtain machine sid: ", e.what());
    } catch (...) {
        logging::error("Unable to obtain machine sid: unexpected exception");
    }
    return kUnhandled;
}

std::string getComputerSidByLookup()
{
    WCHAR computerName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD nameLength = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computerName, &nameLength))
        throwWin32("Error when obtaining computer name", GetLastError());

    // A first call without buffers learns their sizes.
    DWORD sidSize = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use = SidTypeUnknown;
    // This call is expected to fail with ERROR_INSUFFICIENT_BUFFER; any other error ends this
    // route.
    if (!LookupAccountNameW(nullptr, computerName, nullptr, &sidSize, nullptr, &domainLength,
                            &use) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        throwWin32(kSidContext, GetLastError());
    // Allocating without exceptions turns a shortage into a WinException, which getComputerSid
    // answers by trying the LSA; std::bad_alloc would skip that fallback.
    const std::unique_ptr<BYTE[]> sid(new (std::nothrow) BYTE[sidSize]);
    const std::unique_ptr<WCHAR[]> domain(new (std::nothrow) WCHAR[domainLength]);
    if (sid == nullptr || domain == nullptr) throwWin32(kSidContext, ERROR_NOT_ENOUGH_MEMORY);

    if (!LookupAccountNameW(nullptr, computerName, sid.get(), &sidSize, domain.get(),
                            &domainLength, &use))
        throwWin32(kSidContext, GetLastError());
    return sidText(sid.get(), 0);
}

std::string getComputerSidByLsa()
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    LSA_HANDLE handle = nullptr;
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes,
                                    POLICY_VIEW_LOCAL_INFORMATION | READ_CONTROL, &handle);
    if (status != STATUS_SUCCESS) throwLsa("Unable to open LSA policy:", status);
    // Declared before the buffer's owner, so the buffer is freed first and the policy closed last.
    const std::unique_ptr<void, LsaCloser> policy(handle);

    PVOID buffer = nullptr;
    status = LsaQueryInformationPolicy(policy.get(), PolicyAccountDomainInformation, &buffer);
    if (status != STATUS_SUCCESS) throwLsa("Unable to Query LSA Information", status);
    const std::unique_ptr<void, LsaFreer> information(buffer);

    // DomainSid points into the LSA buffer, so the text has to be made before that buffer is freed
    // on return.
    return sidText(static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(buffer)->DomainSid,
                   err::GENERIC_ERROR);
}

}  // namespace nc
