// FormatMessageA and FormatMessageW over the system message texts the stand-in knows.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"

namespace {

// One row of the tables below. The texts are string literals, so pointers to them stay valid for
// the whole run and can be handed out without copying.
struct SystemText {
    DWORD code;
    const char* text;
};

// Win32 errors with their system texts, as Windows returns them (each ends in CR LF).
constexpr SystemText kSystemTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {18, "There are no more files.\r\n"},
    {50, "The request is not supported.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {111, "The file name is too long.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {574, "{Application Error}\r\nThe exception %s (0x%08lx) occurred in the application at location 0x%08lx.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1317, "The specified account does not exist.\r\n"},
    {1326, "The user name or password is incorrect.\r\n"},
    {1325, "Unable to update the password. The value provided for the new password does not meet the length, complexity, or history requirements of the domain.\r\n"},
    {1327, "Account restrictions are preventing this user from signing in. For example: blank passwords aren't allowed, sign-in times are limited, or a policy restriction has been enforced.\r\n"},
    {1330, "The password for this account has expired.\r\n"},
    {1331, "This user can't sign in because this account is currently disabled.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1336, "The access control list (ACL) structure is invalid.\r\n"},
    {1337, "The security ID structure is invalid.\r\n"},
    {1338, "The security descriptor structure is invalid.\r\n"},
    {1355, "The specified domain either does not exist or could not be contacted.\r\n"},
    {1359, "An internal error occurred.\r\n"},
    {1364, "A specified authentication package is unknown.\r\n"},
    {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {1793, "The user's account has expired.\r\n"},
    {1907, "The user's password must be changed before signing in.\r\n"},
    {1909, "The referenced account is currently locked out and may not be logged on to.\r\n"},
    {1938, "The user's password must be changed before signing in for the first time.\r\n"},
    // Smart-card statuses.
    {0x80100001u, "An internal consistency check failed.\r\n"},
    {0x80100002u, "The action was cancelled by an SCardCancel request.\r\n"},
    {0x80100003u, "The supplied handle was invalid.\r\n"},
    {0x80100004u, "One or more of the supplied parameters could not be properly interpreted.\r\n"},
    {0x80100006u, "Not enough memory available to complete this command.\r\n"},
    {0x80100008u, "The data buffer to receive returned data is too small for the returned data.\r\n"},
    {0x80100009u, "The specified reader name is not recognized.\r\n"},
    {0x8010000Au, "The user-specified timeout value has expired.\r\n"},
    {0x8010000Bu, "The smart card cannot be accessed because of other connections outstanding.\r\n"},
    {0x8010000Cu, "The operation requires a Smart Card, but no Smart Card is currently in the device.\r\n"},
    {0x8010000Du, "The specified smart card name is not recognized.\r\n"},
    {0x8010000Fu, "The requested protocols are incompatible with the protocol currently in use with the smart card.\r\n"},
    {0x80100011u, "One or more of the supplied parameters values could not be properly interpreted.\r\n"},
    {0x80100012u, "The action was cancelled by the system, presumably to log off or shut down.\r\n"},
    {0x80100017u, "The specified reader is not currently available for use.\r\n"},
    {0x8010001Du, "The Smart Card Resource Manager is not running.\r\n"},
    {0x8010001Eu, "The Smart Card Resource Manager has shut down.\r\n"},
    {0x8010002Eu, "Cannot find a smart card reader.\r\n"},
    {0x80100066u, "The smart card is not responding to a reset.\r\n"},
    {0x80100069u, "The smart card has been removed, so that further communication is not possible.\r\n"},
    {0x8010006Bu, "The card cannot be accessed because the wrong PIN was presented.\r\n"},
    {0x8010006Cu, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached.\r\n"},
    // Security statuses of the key storage functions and crypto errors.
    {0x80090005u, "Bad Data.\r\n"},
    {0x80090009u, "Invalid flags specified.\r\n"},
    {0x80090011u, "Object was not found.\r\n"},
    {0x80090016u, "Keyset does not exist\r\n"},
    {0x8009001Eu, "Provider DLL could not be found.\r\n"},
    {0x80090020u, "An internal error occurred.\r\n"},
    {0x80090022u, "Provider could not perform the action since the context was acquired as silent.\r\n"},
    {0x80090026u, "The supplied handle is invalid.\r\n"},
    {0x80090027u, "The parameter is incorrect.\r\n"},
    {0x80090028u, "The buffer supplied to a function was too small.\r\n"},
    {0x80090029u, "The requested operation is not supported.\r\n"},
    {0x80090035u, "The device that is required by this cryptographic provider is not found.\r\n"},
    {0x80090036u, "The action was cancelled by the user.\r\n"},
    {0x80092004u, "Cannot find object or property.\r\n"},
};

// Results of the Windows Biometric Framework (facility 9) and the Win32 errors its stand-in
// answers with.
constexpr SystemText kBiometricTexts[] = {
    {170, "The requested resource is in use.\r\n"},
    {0x80098001u, "The biometric unit doesn't support the specified biometric factor.\r\n"},
    {0x80098002u, "The unit ID number doesn't correspond to a valid biometric device.\r\n"},
    {0x80098003u, "The biometric sample doesn't match any known identity.\r\n"},
    {0x80098004u, "The biometric operation was canceled.\r\n"},
    {0x80098005u, "The biometric sample doesn't match the specified identity.\r\n"},
};

// Looks a code up in the general table, then in the biometric one, and returns null when neither
// has it. The mask test reduces codes of the form 0x8007xxxx to their low 16 bits first:
// 0x80070005 becomes 5 and reads "Access is denied." Other HRESULTs, such as the smart-card
// statuses, are compared whole.
const char* findSystemText(DWORD code)
{
    // An HRESULT of the Win32 facility reads as its Win32 code, as on Windows.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    const auto matches = [code](const SystemText& t) { return t.code == code; };
    // A linear search, so the rows need no sorting (1018 stands before 995). If a code were listed
    // twice, the first row would win, and a row in this table hides one with the same code in the
    // biometric table.
    const auto it = std::find_if(std::begin(kSystemTexts), std::end(kSystemTexts), matches);
    if (it != std::end(kSystemTexts)) return it->text;
    const auto biometric =
        std::find_if(std::begin(kBiometricTexts), std::end(kBiometricTexts), matches);
    return biometric == std::end(kBiometricTexts) ? nullptr : biometric->text;
}

// The text for `messageId` as the flags and source ask for it, or null with the last error set.
const char* messageText(const char* function, DWORD flags, LPCVOID source, DWORD messageId,
                        bool hasBuffer)
{
    // Comes before the argument checks, so a failure set by a test is reported even for a call
    // whose arguments are wrong. `function` serves only to find that failure, which is why each
    // entry point passes its own name.
    if (auto error = qvsim::takeFailure(function)) {
        SetLastError(*error);
        return nullptr;
    }
    // At least one of the two sources must be asked for, and message texts supplied by the caller
    // aren't supported. The buffer has to be non-null in both modes: it receives either the
    // characters or, with FORMAT_MESSAGE_ALLOCATE_BUFFER, the address of the new block. It arrives
    // as a bool because the two entry points have different character types.
    if (!(flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) ||
        (flags & FORMAT_MESSAGE_FROM_STRING) || !hasBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A module's own table comes first; the stand-in's libraries have none.
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && !qvsim::detail::isLibraryHandle(source)) {
        // The handle is checked even when the system texts are requested as well, so a bad module
        // handle fails the call although the system table might know the code.
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // With FORMAT_MESSAGE_FROM_HMODULE alone there is no table to search, so a valid handle still
    // ends in ERROR_MR_MID_NOT_FOUND.
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? findSystemText(messageId) : nullptr;
    if (text == nullptr) SetLastError(ERROR_MR_MID_NOT_FOUND);
    return text;
}

// Copies `text` (without its terminator) into the caller's buffer, or into a LocalAlloc block
// stored through it; the number of characters copied, 0 on failure.
template <typename Char>
DWORD deliver(const std::basic_string<Char>& text, DWORD flags, Char* buffer, DWORD size)
{
    // Both branches leave `target` pointing to room for the text and its terminator, which the
    // shared copy at the end relies on.
    Char* target = nullptr;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode `size` is a minimum for the allocation, not a limit. "Bad Data." with its
        // CR LF has 11 characters: a size of 0 allocates 12 units, a size of 100 allocates 100.
        // The count is in characters and becomes bytes in the call below, so 12 units take 24
        // bytes in the wide version.
        const std::size_t units = std::max<std::size_t>(size, text.size() + 1);
        // The block passes to the caller, who releases it with LocalFree. Its address is stored
        // through `buffer`, which in this mode really points to a pointer despite its declared
        // type.
        target = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
        // Returns before anything is stored, so the caller's pointer keeps its old value when the
        // allocation fails.
        if (target == nullptr) return 0;
        *reinterpret_cast<Char**>(buffer) = target;
    } else {
        // The terminator must fit as well: for a text of 11 characters a size of 11 fails and 12
        // is enough. Nothing is written on failure, not even a shortened text, and the size needed
        // isn't reported.
        if (size < text.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        target = buffer;
    }
    std::copy(text.begin(), text.end(), target);
    // The copy above covers the characters alone, so the terminator is added separately; both
    // branches reserved one unit for it.
    target[text.size()] = Char{};
    // Leaves the terminator out. As no text in the tables is empty, a result of 0 can only mean
    // failure.
    return static_cast<DWORD>(text.size());
}

}  // namespace

// Finds the text first and delivers it second; if there is none, messageText has already set the
// last error. The language and the arguments are ignored, so the text is delivered exactly as the
// table holds it.
extern "C" DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId,
                                DWORD /*languageId*/, LPSTR buffer, DWORD size,
                                va_list* /*arguments*/)
{
    const char* text = messageText("FormatMessageA", flags, source, messageId, buffer != nullptr);
    return text == nullptr ? 0 : deliver(std::string(text), flags, buffer, size);
}

// Follows the same path as FormatMessageA but widens the text before delivery, so `size` and the
// result count UTF-16 units. The table texts are plain ASCII, so both versions report the same
// length for the same code.
extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                                DWORD /*languageId*/, LPWSTR buffer, DWORD size,
                                va_list* /*arguments*/)
{
    const char* text = messageText("FormatMessageW", flags, source, messageId, buffer != nullptr);
    return text == nullptr ? 0 : deliver(qvplatform::toWide(text), flags, buffer, size);
}
