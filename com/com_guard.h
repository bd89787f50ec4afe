// The COM exception guard: no exception crosses a COM method into LogonUI, and internal calls
// whose failure must not propagate are run through the same handlers.
//
//     HRESULT Provider::UnAdvise() { return kestrov::guardedCall([&] { ... return S_OK; }); }
//
// Whatever the body throws is logged at ERROR as one line, "Exception caught: (<code>) <message>"
// for an nc::Exception, "std::exception caught: <text>" for another standard exception,
// "Unknown exception caught" for anything else, and then turned into the form's result:
//
//   form                         body returns     after nc::Exception        after anything else
//   guardedCall                  HRESULT          a failing HRESULT (below)  HRESULT_FROM_WIN32(574)
//   guardedCodeCall              program code     the exception's code       1137 (QV_EFAIL)
//                                                 (1137 when it is 0)
//   guardedValueCall             a value T        the caller's default       the caller's default
//   guardedVoidCall              nothing          -                          -
//
// Processor faults are not exceptions and are not caught.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/windows_types.h"

namespace kestrov {

namespace guard_detail {

// Call only inside a catch handler: log the exception being handled.
void logCurrentException() noexcept;
// Call only inside a catch handler: log it and give the COM form's result.
HRESULT currentExceptionResult() noexcept;
// Call only inside a catch handler: log it and give the code form's result.
std::int32_t currentExceptionCode() noexcept;

}  // namespace guard_detail

// The failing HRESULT a COM method returns for a program error code: a Win32 status carried as
// 4096 + status gives HRESULT_FROM_WIN32 of the status; another code from 1 to 0xFFFF gives an
// interface-specific failure (severity 1, FACILITY_ITF) with the code in its low 16 bits; anything
// else gives E_FAIL. Never a success code.
HRESULT programErrorToHResult(std::int32_t code) noexcept;

template <typename Body>
HRESULT guardedCall(Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return guard_detail::currentExceptionResult();
    }
}

template <typename Body>
std::int32_t guardedCodeCall(Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return guard_detail::currentExceptionCode();
    }
}

template <typename T, typename Body>
T guardedValueCall(Body&& body, T fallback) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        guard_detail::logCurrentException();
        return fallback;
    }
}

template <typename Body>
void guardedVoidCall(Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        guard_detail::logCurrentException();
    }
}

}  // namespace kestrov
