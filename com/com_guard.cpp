/*
 * Turns the exception being handled into a log line and a result code. The guard templates call in
 * from their catch blocks, and a rethrow here sorts nc::Exception from everything else.
 */
#include "com/com_guard.h"

#include <exception>

#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"

namespace kestrov {

namespace {

constexpr HRESULT kFacilityInterface = 4;
constexpr std::int32_t kWin32Base = 4096;

}  // namespace

HRESULT programErrorToHResult(std::int32_t code) noexcept
{
    // 4101 carries status 5 and gives 0x80070005. Exactly 4096 would carry status 0, which
    // converts to S_OK, so it falls through to the next branch and gives 0x80041000. Testing the
    // lower bound first also keeps the subtraction from overflowing on a negative code.
    if (code > kWin32Base && code - kWin32Base <= 0xFFFF)
        return HRESULT_FROM_WIN32(static_cast<std::uint32_t>(code - kWin32Base));
    // 1325 is 0x52D, so it gives 0x8004052D.
    if (code >= 1 && code <= 0xFFFF)
        return static_cast<HRESULT>(0x80000000u | (kFacilityInterface << 16) |
                                    static_cast<std::uint32_t>(code));
    return E_FAIL;
}

namespace guard_detail {

void logCurrentException() noexcept { nc::logCaughtException(""); }

HRESULT currentExceptionResult() noexcept
{
    logCurrentException();
    try {
        throw;
    } catch (const nc::Exception& e) {
        return programErrorToHResult(e.getCode());
    } catch (...) {
        return HRESULT_FROM_WIN32(ERROR_UNHANDLED_EXCEPTION);
    }
}

std::int32_t currentExceptionCode() noexcept
{
    logCurrentException();
    try {
        throw;
    } catch (const nc::Exception& e) {
        // An exception that carries code 0 is a failure all the same, never a success.
        return nc::err::failureCode(e.getCode(), nc::err::QV_EFAIL);
    } catch (...) {
        return nc::err::QV_EFAIL;
    }
}

}  // namespace guard_detail

}  // namespace kestrov
