// The answers of the simulated Windows Biometric Framework, shared by libqvplatform.so and the
// "winbio" system library (platform/system32/winbio.cpp), whose references to them resolve at
// load time against the loaded libqvplatform.so.
#pragma once

#include "platform/winbio.h"

namespace qvsim::detail {

// Each has the type of the framework function of the same name.
decltype(::WinBioAsyncOpenSession) winBioAsyncOpenSession;
decltype(::WinBioGetEnrolledFactors) winBioGetEnrolledFactors;
decltype(::WinBioEnumBiometricUnits) winBioEnumBiometricUnits;
decltype(::WinBioIdentify) winBioIdentify;
decltype(::WinBioMonitorPresence) winBioMonitorPresence;
decltype(::WinBioCancel) winBioCancel;
decltype(::WinBioCloseSession) winBioCloseSession;
decltype(::WinBioFree) winBioFree;

}  // namespace qvsim::detail
