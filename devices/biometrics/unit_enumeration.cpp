/*
 * Looks up the units of one factor and returns their ids as a plain vector, so that callers never
 * hold framework memory. The factor is checked before anything is loaded, and an unsupported one
 * ends there with an empty list. Otherwise the shared library fills an array that a scope guard
 * owns while the ids are copied out.
 */
#include "devices/biometrics/unit_enumeration.h"

#include <cstddef>
#include <ios>
#include <sstream>

#include "devices/biometrics/winbio_library.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/tile_lock_check.h"

namespace biometrics::winbio {
namespace {

// The factor's name in log lines, as the logs have always spelt it; null for another factor.
const char* factorName(WINBIO_BIOMETRIC_TYPE factor)
{
    switch (factor) {
    case WINBIO_TYPE_FINGERPRINT:
        return "fingerptint reader";
    case WINBIO_TYPE_FACIAL_FEATURES:
        return "facial recogntion";
    default:
        return nullptr;
    }
}

// Gives the unit array back to the framework on every way out.
class UnitArray {
public:
    explicit UnitArray(const WinBioDLL& library) : library_(library) {}
    ~UnitArray()
    {
        // Stays null when the enumeration handed out no array, and then there is nothing to free.
        if (schemas != nullptr) library_.WinBioFree(schemas);
    }
    UnitArray(const UnitArray&) = delete;
    UnitArray& operator=(const UnitArray&) = delete;

    WINBIO_UNIT_SCHEMA* schemas = nullptr;
    SIZE_T count = 0;

private:
    const WinBioDLL& library_;
};

}  // namespace

std::vector<WINBIO_UNIT_ID> GetDevicesUnitsByType(WINBIO_BIOMETRIC_TYPE factor)
{
    const char* name = factorName(factor);
    if (name == nullptr) {
        std::ostringstream hex;
        // In hexadecimal to suit the 0x prefix of the message: a factor of 16 is logged as 0x10.
        hex << std::hex << factor;
        nc::logging::error("Not suppported Device type hr=0x", hex.str());
        return {};
    }
    // Comes before getWinBioDLL, so that the check precedes a first load of the library as well as
    // the enumeration.
    nc::checkNoTileLockHeld("biometric framework call");
    const auto library = getWinBioDLL();
    // Declared after `library` and so destroyed before it: the array is freed while the shared
    // pointer still keeps WinBioFree's library object alive.
    UnitArray units(*library);
    const HRESULT hr = library->WinBioEnumBiometricUnits(factor, &units.schemas, &units.count);
    // Any result but S_OK counts as failure, even another success code such as S_FALSE.
    if (hr != S_OK) {
        nc::logging::error("WinBioEnumBiometricUnits failed: ", WinbioError(hr).toString());
        return {};
    }
    std::vector<WINBIO_UNIT_ID> ids;
    if (units.count == 0) {
        nc::logging::debug(">> No devices units of type ", name);
        return ids;
    }
    nc::logging::debug(">> Found ", units.count, " device[s] of type ", name);
    for (std::size_t i = 0; i < units.count; ++i) {
        nc::logging::trace(">> Found Unit ID : ", units.schemas[i].UnitId,
                           " of device type: ", name);
        ids.push_back(units.schemas[i].UnitId);
    }
    return ids;
}

}  // namespace biometrics::winbio
