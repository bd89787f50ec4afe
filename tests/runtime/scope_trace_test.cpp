/*
 * Checks how raw function names are cleaned up for the log and how a scope tracer writes entry and
 * exit lines around a block. The name tests feed cleanFunctionName both real __PRETTY_FUNCTION__
 * texts, taken inside the sample functions below, and fixed texts in the styles of several
 * compilers. The tracer tests run ScopeTrace against a simulated steady clock, capture stderr and
 * compare the texts of the lines. Level and nesting depth live outside the tracer objects, so the
 * fixture sets them before each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/sim/machine.h"
#include "runtime/scope_trace.h"
#include "tests/support/stderr_capture.h"

using namespace nc::logging;

// Functions whose traced names the tests check.
namespace kestrov {
namespace {
// The macro names the function it stands in, so every sample has to make the call in its own body;
// a shared helper would report the helper's name.
std::string f() { return cleanFunctionName(__PRETTY_FUNCTION__); }
}  // namespace

struct Provider {
    static std::string Advise(void* events, unsigned long long cookie)
    {
        (void)events;
        (void)cookie;
        // The raw name contains the parameter list of Advise before the lambda part. Both lists
        // must go while the enclosing function's name stays.
        auto body = [] { return cleanFunctionName(__PRETTY_FUNCTION__); };
        return body();
    }
    static std::string Nested()
    {
        auto outer = [] {
            // The digit made from the argument is added after cleaning, so the expected text ends
            // in 0 and proves that the inner body ran with its parameter.
            auto inner = [](int x) { return cleanFunctionName(__PRETTY_FUNCTION__) + char('0' + x); };
            return inner(0);
        };
        return outer();
    }
    // Here the first pair of parentheses belongs to the name and the second is the parameter list,
    // so cutting at the first one would give the wrong result.
    std::string operator()(int) const { return cleanFunctionName(__PRETTY_FUNCTION__); }
    // Operators with a bool result, constructors and destructors cannot return the text, so they
    // leave it in the static member, which also outlives the object.
    bool operator<(const Provider&) const { last = cleanFunctionName(__PRETTY_FUNCTION__); return true; }
    explicit operator bool() const { last = cleanFunctionName(__PRETTY_FUNCTION__); return true; }
    template <typename T>
    static std::string Templated(T) { return cleanFunctionName(__PRETTY_FUNCTION__); }
    Provider() { last = cleanFunctionName(__PRETTY_FUNCTION__); }
    ~Provider() { last = cleanFunctionName(__PRETTY_FUNCTION__); }
    static std::string last;
};
std::string Provider::last;
}  // namespace kestrov

namespace nc {
struct RegistryKey {
    static const std::string& getString(const std::string& name)
    {
        // Static because the function returns a reference. The reference to const in the return
        // type is the point of this sample: it puts extra words and a symbol in front of the name.
        static std::string traced;
        traced = cleanFunctionName(__PRETTY_FUNCTION__);
        (void)name;
        return traced;
    }
    std::string getDWORD() const { return cleanFunctionName(__PRETTY_FUNCTION__); }
};
}  // namespace nc

namespace {

TEST(CleanFunctionName, CompilerNamesBecomeQualifiedNames)
{
    EXPECT_EQ(kestrov::f(), "kestrov::{anon}::f");
    EXPECT_EQ(kestrov::Provider::Advise(nullptr, 1), "kestrov::Provider::Advise::<lambda()>");
    EXPECT_EQ(kestrov::Provider::Nested(), "kestrov::Provider::Nested::<lambda()>::<lambda()>0");
    EXPECT_EQ(kestrov::Provider::Templated(2.5), "kestrov::Provider::Templated");
    EXPECT_EQ(nc::RegistryKey::getString("x"), "nc::RegistryKey::getString");
    EXPECT_EQ(nc::RegistryKey().getDWORD(), "nc::RegistryKey::getDWORD");
    {
        // The inner block ends the object's life before the last check, which reads the name left
        // by the destructor. Each check on last must come directly after the call that sets it,
        // since the next one overwrites it.
        kestrov::Provider p;
        EXPECT_EQ(kestrov::Provider::last, "kestrov::Provider::Provider");
        EXPECT_EQ(p(1), "kestrov::Provider::operator()");
        (void)(p < p);
        EXPECT_EQ(kestrov::Provider::last, "kestrov::Provider::operator<");
        (void)static_cast<bool>(p);
        EXPECT_EQ(kestrov::Provider::last, "kestrov::Provider::operator bool");
    }
    EXPECT_EQ(kestrov::Provider::last, "kestrov::Provider::~Provider");
}

TEST(CleanFunctionName, TextForms)
{
    // Each row gives the raw text and the expected name. Return types, parameter lists, ABI tags
    // and template details go, while the different spellings of lambdas and unnamed namespaces
    // become one form.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"nc::RegistryKey::getDWORD", "nc::RegistryKey::getDWORD"},
        {"kestrov::`anonymous-namespace'::f", "kestrov::{anon}::f"},
        {"kestrov::Provider::Advise::<lambda_0123456789abcdef0123456789abcdef>::operator ()",
         "kestrov::Provider::Advise::<lambda()>"},
        {"a::<lambda_1>::operator ()::<lambda_2>::operator()", "a::<lambda()>::<lambda()>"},
        {"a::<lambda_1>::member", "a::<lambda_1>::member"},  // not a lambda's body
        {"std::string nc::f[abi:cxx11](int)", "nc::f"},
        {"static void nc::R::t() [with int N = 3]", "nc::R::t"},
        {"nc::R::t<3>()::<lambda(auto:11)> [with auto:11 = int]", "nc::R::t::<lambda()>"},
        {"std::map<int, T> nc::P::tm(T) [with T = double]", "nc::P::tm"},
        {"int nc::R::operator->*(int)", "nc::R::operator->*"},
        {"void {anonymous}::helper()", "{anon}::helper"},
        // clang's forms
        {"std::string kestrov::(anonymous namespace)::f()", "kestrov::{anon}::f"},
        {"ns::(anonymous namespace)::Ptr ns::M::get(const std::string &)", "ns::M::get"},
        {"auto k::P::Nested()::(anonymous class)::operator()()::(anonymous class)::operator()(int) "
         "const",
         "k::P::Nested::<lambda()>::<lambda()>"},
        {"static const std::string &nc::R::getString(const std::string &)", "nc::R::getString"},
        {"int *nc::R::pointer()", "nc::R::pointer"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFunctionName(c.in), c.out) << c.in;
    // A null name is accepted and gives the same empty text as an empty one.
    EXPECT_EQ(cleanFunctionName(nullptr), "");
}

// Puts the tracer in a known state: a steady clock that moves only when a test advances it, so
// that elapsed times are exact, the DEBUG level, and depth zero. The level found at the start is
// put back afterwards.
class ScopeTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setSteadyClock(1'000'000'000);
        savedLevel_ = exchangeLevel(DEBUG);
        threadLogState().firstLine = false;
        threadLogState().depth = 0;
    }
    void TearDown() override
    {
        exchangeLevel(savedLevel_);
        qvsim::reset();
    }

private:
    int savedLevel_ = DEBUG;
};

TEST_F(ScopeTraceTest, EntryAndExitLinesAtTheSameIndentation)
{
    qvtest::StderrCapture capture;
    {
        ScopeTrace outer(DEBUG, "nc::Outer::run");
        info("inside");
        {
            ScopeTrace inner(DEBUG, "nc::Inner::step", "username=", "alice");
            // The clock moves while both scopes are open, so inner and outer both report 1,500,000
            // ns as 1.5 ms.
            qvsim::advanceSteadyClock(1'500'000);
        }
    }
    EXPECT_EQ(threadLogState().depth, 0u);
    // Each depth level indents by four spaces. The entry line is written before the depth goes up
    // and the exit line after it comes down, so the two align while "inside" sits one step deeper.
    // The empty first text is the blank line that precedes a top-level scope.
    const std::vector<std::string> expected = {
        "",
        "> nc::Outer::run()",
        "    inside",
        "    > nc::Inner::step(username=alice)",
        "    < nc::Inner::step : 1.5 ms",
        "< nc::Outer::run : 1.5 ms",
    };
    EXPECT_EQ(qvtest::logLineTexts(capture.text()), expected);
}

TEST_F(ScopeTraceTest, ElapsedTimeUnits)
{
    // The unit changes only above a full 1000 us: 1,000,000 ns still shows as microseconds,
    // 1,500,000 ns as milliseconds. Trailing zeros are dropped, and 1.234567 ms is rounded to
    // 1.235.
    const struct {
        std::int64_t nanoseconds;
        const char* shown;
    } cases[] = {
        {250, "0.25 us"},
        {1'000'000, "1000 us"},
        {1'500'000, "1.5 ms"},
        {2'500'000'000, "2.5 segs"},
        {90'000'000'000, "1.5 mins"},
        {7'200'000'000'000, "2 hours"},
        {1'234'567, "1.235 ms"},
    };
    for (const auto& c : cases) {
        qvtest::StderrCapture capture;
        {
            ScopeTrace trace(DEBUG, "f");
            qvsim::advanceSteadyClock(c.nanoseconds);
        }
        // The exit line is the last one written, after the blank line and the entry line.
        EXPECT_EQ(qvtest::logLineTexts(capture.text()).back(), std::string("< f : ") + c.shown);
    }
}

TEST_F(ScopeTraceTest, ExitByExceptionIsMarked)
{
    qvtest::StderrCapture capture;
    try {
        ScopeTrace trace(DEBUG, "thrower");
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
        ScopeTrace inCatch(DEBUG, "handler");  // the exception is caught: no mark
    }
    const auto lines = qvtest::logLineTexts(capture.text());
    // Both scopes are at the top level and write three lines each: blank, entry and exit. That
    // puts the exit lines at 2 and 5.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "< thrower : 0 us   (An exception was thrown)");
    EXPECT_EQ(lines[5], "< handler : 0 us");
}

// Opens and closes a whole scope inside a destructor, so when an exception destroys the object,
// the tracer both starts and ends during unwinding.
struct TracesInDestructor {
    ~TracesInDestructor() { ScopeTrace trace(DEBUG, "cleanup"); }
};

TEST_F(ScopeTraceTest, ScopeEndingNormallyDuringUnwindingIsMarked)
{
    qvtest::StderrCapture capture;
    try {
        TracesInDestructor guard;
        throw 1;
    } catch (int) {
    }
    const auto lines = qvtest::logLineTexts(capture.text());
    ASSERT_EQ(lines.size(), 3u);
    // The exception was already in flight when this scope began, yet the line is marked: what
    // counts is that unwinding is going on at exit, not that it started inside the scope.
    EXPECT_EQ(lines[2], "< cleanup : 0 us   (An exception was thrown)");
}

TEST_F(ScopeTraceTest, SilentWhenTheLevelIsDisabled)
{
    exchangeLevel(INFO);
    qvtest::StderrCapture capture;
    {
        ScopeTrace trace(DEBUG, "quiet");
        // A tracer created below the active level leaves the depth alone, so "inside" comes out
        // without indentation.
        EXPECT_EQ(threadLogState().depth, 0u);
        exchangeLevel(DEBUG);  // raising the level later does not wake a silent tracer
        info("inside");
    }
    EXPECT_EQ(qvtest::logLineTexts(capture.text()), std::vector<std::string>{"inside"});
}

TEST_F(ScopeTraceTest, ExitLineDroppedWhenLevelTurnedOffButDepthRestored)
{
    threadLogState().depth = 2;
    qvtest::StderrCapture capture;
    {
        ScopeTrace trace(DEBUG, "f");
        EXPECT_EQ(threadLogState().depth, 3u);
        // Lines are checked against the level at exit too, but the depth must go down regardless,
        // or later lines on this thread would stay indented too far.
        exchangeLevel(OFF);
    }
    EXPECT_EQ(threadLogState().depth, 2u);
    // Not at the top level, so no separating blank line either.
    EXPECT_EQ(qvtest::logLineTexts(capture.text()), std::vector<std::string>{"        > f()"});
    threadLogState().depth = 0;
}

// Carries the trace macro in a plain function, so that the name in the log can come from nowhere
// but the enclosing function.
void tracedFunction()
{
    QV_TRACE(DEBUG);
}

TEST_F(ScopeTraceTest, MacroTracesTheEnclosingFunction)
{
    qvtest::StderrCapture capture;
    tracedFunction();
    const auto lines = qvtest::logLineTexts(capture.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "> {anon}::tracedFunction()");
    EXPECT_EQ(lines[2], "< {anon}::tracedFunction : 0 us");
}

}  // namespace
