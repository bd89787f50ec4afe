// The static device queries of biometrics::winbio::Session: which biometric kinds the machine has,
// enumerated afresh on every call.
#include "devices/biometrics/session.h"
#include "devices/biometrics/unit_enumeration.h"

namespace biometrics::winbio {
namespace {

bool hasDeviceUnits(WINBIO_BIOMETRIC_TYPE factor) { return !GetDevicesUnitsByType(factor).empty(); }

}  // namespace

bool Session::DeviceAvailableFingeprint() { return hasDeviceUnits(WINBIO_TYPE_FINGERPRINT); }

bool Session::DeviceAvailableFacial() { return hasDeviceUnits(WINBIO_TYPE_FACIAL_FEATURES); }

bool Session::DeviceAvailable() { return DeviceAvailableFingeprint() || DeviceAvailableFacial(); }

std::set<DeviceType> Session::GetAvailableDevicesTypes()
{
    std::set<DeviceType> types;
    if (DeviceAvailableFacial()) types.insert(DeviceType::Facial);
    if (DeviceAvailableFingeprint()) types.insert(DeviceType::Fingerprint);
    return types;
}

}  // namespace biometrics::winbio
