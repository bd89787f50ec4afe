/*
 * Turns a SID text into the binary identity the biometric framework expects, asks which factors
 * that identity has enrolled, and reduces the answer to yes or no.
 */
#include "devices/biometrics/enrolment.h"

#include <cstring>
#include <memory>

#include "devices/biometrics/winbio_library.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace biometrics::winbio {
namespace {

// ConvertStringSidToSidW allocates the SID with LocalAlloc, so it has to go back through
// LocalFree, not delete.
struct LocalFreeDeleter {
    void operator()(void* block) const { LocalFree(block); }
};

}  // namespace

bool IsUserEnrolled(const std::string& sid)
{
    if (sid.empty()) return false;
    nc::checkNoTileLockHeld("biometric framework call");
    std::shared_ptr<WinBioDLL> library;
    try {
        library = getWinBioDLL();
    } catch (const nc::Exception&) {
        nc::logging::error("Unable to load winbio library, asuming user is not enrolled");
        return false;
    }

    PSID binarySid = nullptr;
    if (!ConvertStringSidToSidW(nc::utf8ToWide(sid).c_str(), &binarySid)) return false;
    const std::unique_ptr<void, LocalFreeDeleter> owned(binarySid);
    const DWORD length = GetLengthSid(binarySid);
    // Bounds the copy below to the identity's fixed array: a SID with five subauthorities takes 8
    // + 5 * 4 = 28 bytes and fits.
    if (length > sizeof(WINBIO_IDENTITY{}.Value.AccountSid.Data)) return false;

    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = length;
    std::memcpy(identity.Value.AccountSid.Data, binarySid, length);

    WINBIO_BIOMETRIC_TYPE factors = 0;
    if (library->WinBioGetEnrolledFactors(&identity, &factors) != S_OK) return false;
    nc::logging::trace("Enrolledfactors: ", factors);
    // The answer is a bit mask, so a user with only some other factor, such as iris, counts as not
    // enrolled.
    if ((factors & (WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES)) == 0) return false;
    nc::logging::trace("User is enrolled");
    return true;
}

}  // namespace biometrics::winbio
