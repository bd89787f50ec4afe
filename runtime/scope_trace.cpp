#include "runtime/scope_trace.h"

#include <exception>
#include <iomanip>
#include <string_view>

#include "platform/kernel32.h"

namespace nc::logging {
namespace {

bool isIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '~' || c == '$';
}

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix)
{
    return s.substr(at, prefix.size()) == prefix;
}

// Skips a bracketed group starting at s[i] == open; returns the index after its closing bracket,
// or npos when it does not close.
std::size_t skipGroup(std::string_view s, std::size_t i, char open, char close)
{
    int depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == open) {
            ++depth;
        } else if (s[i] == close) {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

// Index after the name of an operator function whose "operator" keyword starts at i.
std::size_t skipOperatorName(std::string_view s, std::size_t i)
{
    i += 8;  // "operator"
    if (startsWith(s, i, "()")) return i + 2;
    while (i < s.size() && s[i] != '(') ++i;
    return i;
}

// Where the qualified name begins: after the return type and specifiers, that is after the last
// blank outside brackets before the function's parameter list.
std::size_t qualifiedNameStart(std::string_view s)
{
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (depth == 0 && startsWith(s, i, "operator") && (i == 0 || !isIdentifierChar(s[i - 1])) &&
            (i + 8 >= s.size() || !isIdentifierChar(s[i + 8]))) {
            i = skipOperatorName(s, i) - 1;
            continue;
        }
        if (c == '(' && depth == 0) return start;
        if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
        if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
        if (c == ' ' && depth == 0) start = i + 1;
    }
    return start;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "<lambda" + [a-z0-9_]* + ">::operator" + spaces + "()" becomes "<lambda()>". A plain scan: the
// names are cleaned once per traced function and process, and the tests start thousands of
// processes under the sanitizers, where a regular expression costs more than the rest of a trace.
void replaceMsvcLambdaBodies(std::string& text)
{
    constexpr std::string_view open = "<lambda";
    constexpr std::string_view call = ">::operator";
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        std::size_t i = at + open.size();
        while (i < text.size() &&
               ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') ||
                text[i] == '_'))
            ++i;
        if (text.compare(i, call.size(), call) != 0) continue;
        i += call.size();
        while (i < text.size() && text[i] == ' ') ++i;
        if (text.compare(i, 2, "()") != 0) continue;
        text.replace(at, i + 2 - at, "<lambda()>");
    }
}

// Turns a GCC-style function description ("void ns::C::f(int) const [with T = int]") into the
// qualified name "ns::C::f". Returns false when the text has a shape this parser does not know.
bool normalizeSignature(std::string_view s, std::string& out)
{
    if (const auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
    std::size_t i = qualifiedNameStart(s);
    while (i < s.size() && (s[i] == '&' || s[i] == '*')) ++i;  // clang's "T &ns::f()"
    std::string result;
    while (i < s.size()) {
        std::string component;
        if (s[i] == '{') {
            const std::size_t end = skipGroup(s, i, '{', '}');
            if (end == std::string_view::npos) return false;
            const std::string_view group = s.substr(i, end - i);
            component = (group == "{anonymous}") ? "{anon}" : std::string(group);
            i = end;
        } else if (startsWith(s, i, "<lambda")) {
            const std::size_t end = skipGroup(s, i, '<', '>');
            if (end == std::string_view::npos) return false;
            component = "<lambda()>";
            i = end;
        } else if (startsWith(s, i, "operator") &&
                   (i + 8 >= s.size() || !isIdentifierChar(s[i + 8]))) {
            const std::size_t end = skipOperatorName(s, i);
            component = std::string(s.substr(i, end - i));
            while (!component.empty() && component.back() == ' ') component.pop_back();
            i = end;
        } else if (isIdentifierChar(s[i])) {
            const std::size_t begin = i;
            while (i < s.size() && isIdentifierChar(s[i])) ++i;
            component = std::string(s.substr(begin, i - begin));
        } else {
            return false;
        }
        if (startsWith(s, i, "[abi:")) {  // GCC's ABI tag, e.g. [abi:cxx11]
            const std::size_t end = skipGroup(s, i, '[', ']');
            if (end == std::string_view::npos) return false;
            i = end;
        }
        if (i < s.size() && s[i] == '<') {  // template arguments
            const std::size_t end = skipGroup(s, i, '<', '>');
            if (end == std::string_view::npos) return false;
            i = end;
        }
        if (!result.empty()) result += "::";
        result += component;
        if (i < s.size() && s[i] == '(') {  // parameters, then qualifiers up to the next scope
            const std::size_t end = skipGroup(s, i, '(', ')');
            if (end == std::string_view::npos) return false;
            i = end;
            while (i < s.size() && !startsWith(s, i, "::")) ++i;
        }
        if (i == s.size()) break;
        if (!startsWith(s, i, "::")) return false;
        i += 2;
    }
    if (result.empty()) return false;
    out = std::move(result);
    return true;
}

}  // namespace

std::string cleanFunctionName(const char* functionName)
{
    if (functionName == nullptr) return {};
    // MSVC's forms: "`anonymous-namespace'" and a lambda's body, "<lambda_0f3a>::operator ()".
    std::string name = functionName;
    replaceAll(name, "`anonymous-namespace'", "{anon}");
    replaceMsvcLambdaBodies(name);
    // clang's forms of GCC's "{anonymous}" and of a lambda's body, "ns::f(int)::<lambda()>".
    replaceAll(name, "(anonymous namespace)", "{anonymous}");
    replaceAll(name, "(anonymous class)::operator()", "<lambda>");

    // A plain qualified name has nothing more to drop.
    if (name.find('(') == std::string::npos && name.find("{anonymous}") == std::string::npos)
        return name;
    std::string normalized;
    if (normalizeSignature(name, normalized)) return normalized;
    return name;
}

void blankLineAtTopLevel()
{
    if (threadLogState().depth == 0) writeRaw("\r\n", 2);
}

std::int64_t steadyNanoseconds() noexcept
{
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart == 1'000'000'000) return counter.QuadPart;
    return static_cast<std::int64_t>(static_cast<long double>(counter.QuadPart) * 1e9L /
                                     static_cast<long double>(frequency.QuadPart));
}

void ScopeTrace::start(const std::string& name)
{
    start_ = steadyNanoseconds();
    name_ = name;
    started_ = true;
    ++threadLogState().depth;
}

ScopeTrace::~ScopeTrace()
{
    if (!started_) return;
    try {
        ThreadLogState& state = threadLogState();
        if (state.depth > 0) --state.depth;

        double elapsed = static_cast<double>(steadyNanoseconds() - start_) / 1000.0;
        const char* unit = "us";
        if (elapsed > 1000) {
            elapsed /= 1000;
            unit = "ms";
            if (elapsed > 1000) {
                elapsed /= 1000;
                unit = "segs";
                if (elapsed > 60) {
                    elapsed /= 60;
                    unit = "mins";
                    if (elapsed > 60) {
                        elapsed /= 60;
                        unit = "hours";
                    }
                }
            }
        }
        const char* suffix = std::uncaught_exceptions() > 0 ? "   (An exception was thrown)" : "";
        write(level_, "< ", name_, " : ", std::setprecision(4), elapsed, " ", unit, suffix);
    } catch (...) {
        // A tracer never throws out of a destructor.
    }
}

}  // namespace nc::logging
