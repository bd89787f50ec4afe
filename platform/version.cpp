// Version checks against the simulated machine's version record (platform/sim/system_info.h).
#include <array>
#include <cstdint>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/system_info.h"

namespace {

// The condition mask holds one three-bit condition per type bit, at three times that bit's index.
constexpr ULONGLONG kConditionBits = 3;

BYTE conditionOf(ULONGLONG mask, DWORD typeBit)
{
    // typeBit must have exactly one bit set; with 0 the loop would never find its end. For 0x4 the
    // index is 2, so the condition is read from bits 6 to 8.
    int index = 0;
    while ((typeBit >> index) != 1) ++index;
    return static_cast<BYTE>((mask >> (index * kConditionBits)) & 0x7);
}

bool holds(BYTE condition, std::uint64_t actual, std::uint64_t wanted)
{
    switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    // VER_AND needs every wanted bit to be present, VER_OR at least one.
    case VER_AND: return (actual & wanted) == wanted;
    case VER_OR: return (actual & wanted) != 0;
    }
    // Reached by a condition without a case, such as 0, which never holds.
    return false;
}

}  // namespace

extern "C" {

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition)
{
    // Gives the same condition to each type in typeMask and ignores bits above the low eight.
    for (int index = 0; index < 8; ++index) {
        if ((typeMask & (1u << index)) == 0) continue;
        const ULONGLONG shift = index * kConditionBits;
        // Clears the old condition first, so a second call for a type replaces it; merging 1 and 2
        // would give 3, a different condition.
        conditionMask &= ~(ULONGLONG{0x7} << shift);
        conditionMask |= ULONGLONG{condition & 0x7u} << shift;
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInformation, DWORD typeMask,
                        ULONGLONG conditionMask)
{
    if (qvsim::detail::failedByTest("VerifyVersionInfoW")) return FALSE;
    if (versionInformation == nullptr || typeMask == 0 || (typeMask & ~0xFFu) != 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Every requested type must have a condition. This is checked before anything is compared, so
    // a bad mask is never reported as a version mismatch.
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if ((typeMask & bit) != 0 && conditionOf(conditionMask, bit) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    const qvsim::OsVersionRecord machine = qvsim::osVersionRecord();
    const OSVERSIONINFOEXW& wanted = *versionInformation;
    bool result = true;

    // Major, minor, service-pack major and minor, as far as asked for, form one number compared
    // under the condition of the most significant of them.
    struct Part {
        DWORD bit;
        std::uint64_t actual, wanted;
    };
    // The order matters: the loop below treats earlier parts as more significant.
    const std::array<Part, 4> parts = {{
        {VER_MAJORVERSION, machine.majorVersion, wanted.dwMajorVersion},
        {VER_MINORVERSION, machine.minorVersion, wanted.dwMinorVersion},
        {VER_SERVICEPACKMAJOR, machine.servicePackMajor, wanted.wServicePackMajor},
        {VER_SERVICEPACKMINOR, machine.servicePackMinor, wanted.wServicePackMinor},
    }};
    BYTE versionCondition = 0;
    std::uint64_t actualVersion = 0, wantedVersion = 0;
    for (const Part& part : parts) {
        if ((typeMask & part.bit) == 0) continue;
        // Taken from the first requested part only; conditions set for the later ones are not used
        // in the comparison.
        if (versionCondition == 0) versionCondition = conditionOf(conditionMask, part.bit);
        // Sixteen bits per part, so all four fit in 64. Version 10.0 against a wanted 6.1 compares
        // 0xA0000 with 0x60001 and is greater, although its minor number is lower.
        actualVersion = (actualVersion << 16) | (part.actual & 0xFFFF);
        wantedVersion = (wantedVersion << 16) | (part.wanted & 0xFFFF);
    }
    // Still 0 if none of the four parts was requested, and `result` then stays true.
    if (versionCondition != 0) result = holds(versionCondition, actualVersion, wantedVersion);

    const Part others[] = {
        {VER_BUILDNUMBER, machine.buildNumber, wanted.dwBuildNumber},
        {VER_PLATFORMID, machine.platformId, wanted.dwPlatformId},
        {VER_SUITENAME, machine.suiteMask, wanted.wSuiteMask},
        {VER_PRODUCT_TYPE, machine.productType, wanted.wProductType},
    };
    // Unlike the version parts, these are compared one by one, each under its own condition, and
    // all must hold.
    for (const Part& part : others)
        if ((typeMask & part.bit) != 0)
            result = result && holds(conditionOf(conditionMask, part.bit), part.actual, part.wanted);

    if (!result) SetLastError(ERROR_OLD_WIN_VERSION);
    return result ? TRUE : FALSE;
}

}  // extern "C"
