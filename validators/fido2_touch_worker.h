// The body of a FIDO2 attempt's worker thread ("TouchDeviceThread"): one key, waited on until the
// user touches it, it fails, or the attempt stops.
#pragma once

#include "devices/fido/device_info.h"

namespace nc {

class Fido2Attempt;

// Runs on the worker's own thread (Fido2Attempt::startWorker) and never throws.
void runTouchDeviceThread(Fido2Attempt& attempt, const fido::DeviceInfo& device) noexcept;

}  // namespace nc
