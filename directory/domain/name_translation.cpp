/*
 * Converts account names between their SAM, UPN and distinguished-name forms. Lookups through
 * TranslateName call Windows twice: once with no buffer to learn the size, then again for the
 * text. The SAM-to-UPN direction runs two different lookups as background tasks and takes the
 * first non-empty answer, so both tasks report failure as empty text instead of throwing. The
 * other directions run on the calling thread. getLastErrorText reads the thread's last Windows
 * error, so it has to be called straight after the call that failed.
 */
#include "directory/domain/name_translation.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/kernel32.h"
#include "platform/ntdsapi.h"
#include "platform/secext.h"
#include "runtime/concurrent_tasks.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::domain {
namespace {

// Room for one system message. FormatMessageA returns 0 for a longer text, and the error text then
// ends after the code.
constexpr DWORD kSystemTextCharacters = 1024;
// kUserDefaultLanguage: the user's default language.
constexpr DWORD kUserDefaultLanguage = 0x0400;
// The code of a failed allocation, ERROR_NOT_ENOUGH_MEMORY.
constexpr std::int32_t kNotEnoughMemory = 8;

[[noreturn]] void throwOutOfMemory()
{
    throw Exception(kNotEnoughMemory, "NOT ENOUGH MEMORY",
                    "No enough memory to allocate");
}

// A buffer of `count` zeroed characters, or nc::Exception 8.
template <typename Char>
std::unique_ptr<Char[]> characters(ULONG count)
{
    // The nothrow form turns a failed allocation into null, so callers see the program's own
    // exception and not std::bad_alloc. The trailing () zeroes the buffer.
    std::unique_ptr<Char[]> buffer(new (std::nothrow) Char[count]());
    if (!buffer) throwOutOfMemory();
    return buffer;
}

// The translation of `name` by TranslateNameW, size first; the two failures raise
// nc::Exception 1137 with the texts given.
std::u16string translateWide(const std::u16string& name, EXTENDED_NAME_FORMAT from,
                             EXTENDED_NAME_FORMAT to, const char* noSizeText,
                             const char* failedText)
{
    ULONG size = 0;
    // This call is expected to fail, as it has no buffer; its result is ignored and only `size`
    // matters. A size still at 0 means the name itself could not be translated. The size counts
    // the closing NUL: "CORP\jdoe" has 9 characters and needs 10.
    TranslateNameW(name.c_str(), from, to, nullptr, &size);
    if (size == 0) throw Exception(err::QV_EFAIL, noSizeText + getLastErrorText());
    auto buffer = characters<WCHAR>(size);
    if (!TranslateNameW(name.c_str(), from, to, buffer.get(), &size))
        throw Exception(err::QV_EFAIL, failedText + getLastErrorText());
    // Built up to the first NUL, so the terminator counted in `size` does not become part of the
    // text.
    return std::u16string(buffer.get());
}

std::string getUpnFromSamUsingTranslateName(const std::string& samName)
{
    try {
        return wideToUtf8(translateWide(
            utf8ToWide(samName), NameSamCompatible, NameUserPrincipal,
            "Unable to find UPN name or check memory for function TranslateName: ",
            "Unable to translate name using TranslateName: "));
    } catch (const std::exception&) {
        // The reason carried by the exception is dropped here; the log records only that this
        // lookup failed, and the other one may still succeed.
        logging::debug("Unable to get UPN from SAM using TranslateName");
        return {};
    }
}

// A DsBindW binding, closed with DsUnBindW.
class DsBinding {
public:
    DsBinding()
    {
        // With both names null, Windows picks the directory server itself. When the bind fails the
        // constructor throws, so the destructor does not run and only a handle that was really
        // bound gets unbound.
        const DWORD status = DsBindW(nullptr, nullptr, &handle_);
        if (status != ERROR_SUCCESS)
            throw Exception(err::QV_EFAIL, "Unable to bind DC using DsBind: " +
                                               err::SystemError(static_cast<std::int32_t>(status))
                                                   .toString());
    }
    ~DsBinding() { DsUnBindW(&handle_); }
    DsBinding(const DsBinding&) = delete;
    DsBinding& operator=(const DsBinding&) = delete;
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// A DsCrackNamesA result, released with DsFreeNameResultA.
struct NameResultRelease {
    void operator()(DS_NAME_RESULTA* result) const { DsFreeNameResultA(result); }
};

std::string getUpnFromSamUsingDsCrackNames(const std::string& samName)
{
    try {
        const DsBinding binding;
        const LPCSTR names[] = {samName.c_str()};
        DS_NAME_RESULTA* raw = nullptr;
        const DWORD status = DsCrackNamesA(binding.get(), DS_NAME_FLAG_TRUST_REFERRAL,
                                           DS_NT4_ACCOUNT_NAME, DS_USER_PRINCIPAL_NAME, 1, names,
                                           &raw);
        // Takes ownership before the status is looked at, so the result is released on the error
        // paths too. Being declared after `binding`, it is released before the binding is closed.
        const std::unique_ptr<DS_NAME_RESULTA, NameResultRelease> result(raw);
        if (status != ERROR_SUCCESS)
            throw Exception(err::QV_EFAIL, "Unable to translate name using DsCrackNamesA: " +
                                               err::SystemError(static_cast<std::int32_t>(status))
                                                   .toString());
        // The call can succeed as a whole although the name was not resolved: each item has its
        // own status, which must be checked before its name is used.
        if (!result || result->cItems < 1 || result->rItems == nullptr ||
            result->rItems[0].status != DS_NAME_NO_ERROR || result->rItems[0].pName == nullptr)
            throw Exception(err::QV_EFAIL,
                            "Unable to translate name using DsCrackNamesA: invalid result");
        // The return value is a copy of the name, made before `result` releases the memory it lies
        // in.
        return result->rItems[0].pName;
    } catch (const std::exception&) {
        logging::debug("Unable to get UPN from SAM using DsCrackNames");
        return {};
    }
}

}  // namespace

std::string getLastErrorText()
{
    // Read before anything else, since the formatting, allocation and system calls below may
    // replace the thread's last error.
    const DWORD code = GetLastError();
    char hex[16];
    // Code 1332 gives "534", so the text starts with "    error: 0x534 - ". A 32-bit code takes at
    // most 8 digits and a NUL, well within the 16 characters.
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(code));
    std::vector<char> text(kSystemTextCharacters, '\0');
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       kUserDefaultLanguage, text.data(),
                       kSystemTextCharacters, nullptr);
    return std::string("    error: 0x") + hex + " - " + std::string(text.data(), length);
}

std::string TranslateSamToUpnCompatible(const std::string& samName)
{
    checkNoTileLockHeld("name translation");
    ConcurrentTasks tasks;
    logging::debug("Launching background task: ", "getUpnFromSamUsingTranslateName");
    tasks.run(getUpnFromSamUsingTranslateName, samName);
    logging::debug("Launching background task: ", "getUpnFromSamUsingDsCrackNames");
    tasks.run(getUpnFromSamUsingDsCrackNames, samName);
    while (!tasks.isDone()) {
        // An empty answer is a failed lookup, not a result, so the loop goes on for the other one.
        // Only when the tasks are done without a usable name does the function return empty text.
        const auto upn = tasks.tryGetResult(1);
        if (upn && !upn->empty()) return *upn;
    }
    return {};
}

std::string TranslateUpnToSamCompatible(const std::string& upn)
{
    // Does the same two steps as translateWide, but logs each failure as a warning and returns.
    // With no try block here, the exception for a failed allocation reaches the caller.
    checkNoTileLockHeld("name translation");
    const std::u16string name = utf8ToWide(upn);
    ULONG size = 0;
    TranslateNameW(name.c_str(), NameUserPrincipal, NameSamCompatible, nullptr, &size);
    if (size == 0) {
        logging::warn("Unable to find SAM name or check memory for function TranslateNameW: ",
                      getLastErrorText());
        return {};
    }
    auto buffer = characters<WCHAR>(size);
    if (!TranslateNameW(name.c_str(), NameUserPrincipal, NameSamCompatible, buffer.get(), &size)) {
        logging::warn("Unable to translate name using TranslateNameW: ", getLastErrorText());
        return {};
    }
    return wideToUtf8(std::u16string(buffer.get()));
}

std::string getNameFullyQualifiedDN(const std::string& name, bool isUpn)
{
    checkNoTileLockHeld("name translation");
    const EXTENDED_NAME_FORMAT from = isUpn ? NameUserPrincipal : NameSamCompatible;
    // Both translation failures are thrown only to reach the one handler below. A failed
    // allocation ends there as well, so unlike the UPN-to-SAM direction it comes back as empty
    // text.
    try {
        ULONG size = 0;
        TranslateNameA(name.c_str(), from, NameFullyQualifiedDN, nullptr, &size);
        if (size == 0)
            throw Exception(err::QV_EFAIL, "Unable to find fully qualified DN name or to check "
                                           "memory for function TranslateName: " +
                                               getLastErrorText());
        auto buffer = characters<char>(size);
        if (!TranslateNameA(name.c_str(), from, NameFullyQualifiedDN, buffer.get(), &size))
            throw Exception(err::QV_EFAIL,
                            "Unable to translate name using TranslateName: " + getLastErrorText());
        return std::string(buffer.get());
    } catch (const std::exception&) {
        logging::debug("Unable to get fully qualified DN name using TranslateName");
        return {};
    }
}

}  // namespace nc::domain
