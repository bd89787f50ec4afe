// The scope tracer: an entry line when a traced function starts, an exit line with the time spent
// when it ends, and one more level of indentation for every line written in between.
//
//     void RegistryKey::getDWORD(...) {
//         QV_TRACE(nc::logging::XTRCE);                    // "> nc::RegistryKey::getDWORD()"
//         QV_TRACE(nc::logging::DEBUG, "name=", name);     // "> ...(name=value)"
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "runtime/log.h"

namespace nc::logging {

// Turns the compiler's description of the enclosing function into its qualified name:
// "kestrov::{anon}::f", "kestrov::Provider::Advise::<lambda()>". Return type, parameters and
// template arguments are dropped.
std::string cleanFunctionName(const char* functionName);

// Writes a bare CR LF when the calling thread is not inside any started tracer.
void blankLineAtTopLevel();

class ScopeTrace {
public:
    // Writes "> name(" + argumentParts + ")" and starts the tracer when `level` is enabled.
    template <typename... Args>
    ScopeTrace(int level, const std::string& name, Args&&... argumentParts) : level_(level)
    {
        if (currentLevel() < level) return;
        blankLineAtTopLevel();
        write(level, "> ", name, "(", std::forward<Args>(argumentParts)..., ")");
        start(name);
    }
    ~ScopeTrace();

    ScopeTrace(const ScopeTrace&) = delete;
    ScopeTrace& operator=(const ScopeTrace&) = delete;

    void start(const std::string& name);

private:
    bool started_ = false;
    std::int64_t start_ = 0;  // steady clock, nanoseconds
    std::string name_;
    int level_;
};

// Steady clock reading in nanoseconds.
std::int64_t steadyNanoseconds() noexcept;

}  // namespace nc::logging

// The name is cleaned once per call site, not at every call.
#define QV_TRACE(level, ...)                                                                       \
    static const std::string qvTracedFunctionName_{                                                \
        ::nc::logging::cleanFunctionName(__PRETTY_FUNCTION__)};                                    \
    const ::nc::logging::ScopeTrace qvScopeTrace_{(level), qvTracedFunctionName_ __VA_OPT__(, )    \
                                                      __VA_ARGS__}
