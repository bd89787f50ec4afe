// The COM exception guard: one ERROR line per escaped exception, and the result of each form.
#include "com/com_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/exception.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::LogLine;

// Runs small bodies that throw or return through the guard's call forms and checks two things: the
// lines logged and the result the caller gets. Bodies run inside a log capture and write their
// result to a local outside it, so one run yields both. The HRESULT and code forms turn an
// exception into a failure, the value form returns the caller's fallback, and the void form only
// logs. The code-to-HRESULT mapping is also tested directly, since the HRESULT form's expectations
// rest on it.
class ComGuardTest : public qvtest::SimulatedMachineTest {
protected:
    // The ERROR lines written while `body` ran; the exceptions' own DEBUG lines are left out.
    template <typename F>
    static std::vector<LogLine> errors(F&& body)
    {
        std::vector<LogLine> lines = qvtest::logged(body);
        std::erase_if(lines, [](const LogLine& line) { return line.level != "ERROR"; });
        return lines;
    }
};

const LogLine kUnknown{"ERROR", "Unknown exception caught"};

TEST_F(ComGuardTest, EscapedExceptionsGiveOneErrorLineAndAFailingResult)
{
    const struct {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so one table holds
        // every case. Each body spells out its return type because a lambda that only throws would
        // otherwise deduce void and not convert.
        HRESULT (*body)();
        std::string line;
        // For code 1137 this comes from programErrorToHResult itself, so that row checks that the
        // guard applies the mapping, not which number results.
        HRESULT result;
    } cases[] = {
        {"program exception",
         [] () -> HRESULT { throw nc::Exception(1137, "Generic failure"); },
         "Exception caught: (1137) Generic failure", kestrov::programErrorToHResult(1137)},
        {"program exception with code 0",
         [] () -> HRESULT { throw nc::Exception(0, "No code"); },
         "Exception caught: (0) No code", E_FAIL},
        {"standard exception", [] () -> HRESULT { throw std::runtime_error("x"); },
         "std::exception caught: x", static_cast<HRESULT>(0x8007023E)},
        {"integer", [] () -> HRESULT { throw 5; }, "Unknown exception caught",
         static_cast<HRESULT>(0x8007023E)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as success, so a guard that returned S_OK after an exception could not pass.
        HRESULT result = S_OK;
        const auto lines = errors([&] { result = kestrov::guardedCall(c.body); });
        // Comparing the whole vector also fails on a second ERROR line, not just on wrong text.
        EXPECT_EQ(lines, (std::vector<LogLine>{{"ERROR", c.line}}));
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(FAILED(result));
    }
}

TEST_F(ComGuardTest, ResultOfTheBodyPassesUnchangedWithoutALine)
{
    // S_FALSE is a success code other than S_OK, so it shows that the guard does not flatten
    // successes.
    for (const HRESULT result : {S_OK, S_FALSE, E_INVALIDARG, E_NOTIMPL}) {
        HRESULT seen = E_FAIL;
        // Takes the unfiltered capture: a line of whatever level fails the test, not just an
        // ERROR.
        const auto lines = qvtest::logged([&] { seen = kestrov::guardedCall([&] { return result; }); });
        EXPECT_EQ(seen, result);
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(ComGuardTest, ProgramCodesBecomeFailingResultsOnly)
{
    // Every program code, the Win32 statuses carried as 4096 + status included, and codes that
    // no program error has (0, negative, too large), gives a failure.
    for (const std::int32_t code :
         {1024, 1046, 1137, 1337, 1425, 4096, 4096 + 5, 4096 + 0xFFFF, 0, -1, 0x10000, 0x7FFFFFFF}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(FAILED(kestrov::programErrorToHResult(code)));
    }
    // A Win32 status stays readable; distinct program codes stay distinct.
    EXPECT_EQ(kestrov::programErrorToHResult(4096 + 5), E_ACCESSDENIED);
    EXPECT_NE(kestrov::programErrorToHResult(1046), kestrov::programErrorToHResult(1137));
    // HRESULT_CODE keeps the low 16 bits, so 1337 (0x539) can be read back from the failing
    // result.
    EXPECT_EQ(HRESULT_CODE(kestrov::programErrorToHResult(1337)), 1337);
}

TEST_F(ComGuardTest, CodeFormGivesTheProgramCodeOrTheGenericFailure)
{
    const struct {
        const char* name;
        std::int32_t (*body)();
        std::int32_t code;
        std::size_t errorLines;
    } cases[] = {
        {"program exception", [] () -> std::int32_t { throw nc::Exception(1046, "bad"); }, 1046, 1},
        // Code 0 would read as success.
        {"program exception with code 0",
         [] () -> std::int32_t { throw nc::Exception(0, "no code"); }, 1137, 1},
        {"standard exception", [] () -> std::int32_t { throw std::logic_error("y"); }, 1137, 1},
        {"integer", [] () -> std::int32_t { throw 7; }, 1137, 1},
        {"no exception", [] () -> std::int32_t { return 1135; }, 1135, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 0, so a code left unassigned fails each case.
        std::int32_t code = 0;
        const auto lines = errors([&] { code = kestrov::guardedCodeCall(c.body); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines.size(), c.errorLines);
    }
}

TEST_F(ComGuardTest, ValueAndVoidFormsLogAndGoOn)
{
    int value = 0;
    auto lines = errors([&] {
        value = kestrov::guardedValueCall([]() -> int { throw std::runtime_error("z"); }, 42);
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(lines, (std::vector<LogLine>{{"ERROR", "std::exception caught: z"}}));
    // The fallback 42 is for exceptions only; a body that returns 3 gives 3.
    EXPECT_EQ(kestrov::guardedValueCall([] { return 3; }, 42), 3);

    lines = errors([] { kestrov::guardedVoidCall([] { throw 1; }); });
    EXPECT_EQ(lines, (std::vector<LogLine>{kUnknown}));
}

TEST_F(ComGuardTest, LevelOffWritesNothingButGivesTheSameResults)
{
    nc::logging::exchangeLevel(nc::logging::OFF);
    HRESULT result = S_OK;
    const auto lines = qvtest::logged(
        [&] { result = kestrov::guardedCall([]() -> HRESULT { throw std::runtime_error("q"); }); });
    EXPECT_TRUE(lines.empty());
    // The same 0x8007023E as with logging on: ERROR_UNHANDLED_EXCEPTION is 574, or 0x23E.
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_UNHANDLED_EXCEPTION));
}

}  // namespace
