/*
 * Forwards each call on the test's controller object to a function exported by the separately
 * loaded fake, looked up by name each time. The constructor loads the library and clears the
 * fake's state. The setters pass strings as null-terminated pointers and byte vectors as pointer
 * and length, while the two getters let the fake fill local objects through pointers. The function
 * types are written out by hand at each lookup and must match the fake's definitions, as neither
 * compiler nor linker compares them.
 */
#include "tests/platform/fake_pcsclite.h"

#include <dlfcn.h>

#include <stdexcept>

namespace qvtest {
namespace {

template <typename Function>
Function control(void* library, const char* name)
{
    auto* function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) throw std::runtime_error(std::string("the fake pcsc-lite lacks ") + name);
    return function;
}

}  // namespace

// RTLD_LOCAL keeps the fake's SCard* names out of the global symbol scope, and RTLD_NOW makes an
// unresolved function fail here rather than at its first call.
FakePcscLite::FakePcscLite() : library_(dlopen(QV_FAKE_PCSCLITE, RTLD_NOW | RTLD_LOCAL))
{
    // A throw here means the destructor does not run, so dlclose is not given a null handle.
    if (library_ == nullptr) throw std::runtime_error(std::string("cannot load ") + QV_FAKE_PCSCLITE);
    control<void (*)()>(library_, "qvfake_pcsc_reset")();
}

FakePcscLite::~FakePcscLite() { dlclose(library_); }

const char* FakePcscLite::path() { return QV_FAKE_PCSCLITE; }

void FakePcscLite::addReader(const std::string& name, std::uint64_t eventState, const std::vector<std::uint8_t>& atr,
                             std::uint64_t cardState, std::uint64_t protocol)
{
    control<void (*)(const char*, std::uint64_t, const unsigned char*, std::size_t, std::uint64_t, std::uint64_t)>(
        library_, "qvfake_pcsc_add_reader")(name.c_str(), eventState, atr.data(), atr.size(), cardState, protocol);
}

void FakePcscLite::setPnpState(std::uint64_t eventState)
{
    control<void (*)(std::uint64_t)>(library_, "qvfake_pcsc_set_pnp_state")(eventState);
}

void FakePcscLite::setAnswer(const std::string& reader, const std::vector<std::uint8_t>& command,
                            const std::vector<std::uint8_t>& answer)
{
    control<void (*)(const char*, const unsigned char*, std::size_t, const unsigned char*, std::size_t)>(
        library_, "qvfake_pcsc_set_answer")(reader.c_str(), command.data(), command.size(), answer.data(),
                                            answer.size());
}

void FakePcscLite::removeCard(const std::string& reader)
{
    control<void (*)(const char*)>(library_, "qvfake_pcsc_remove_card")(reader.c_str());
}

void FakePcscLite::fail(const std::string& function, std::int64_t status)
{
    control<void (*)(const char*, std::int64_t)>(library_, "qvfake_pcsc_fail")(function.c_str(), status);
}

FakePcscCalls FakePcscLite::calls() const
{
    std::string names;
    FakePcscCalls calls;
    control<void (*)(std::string*, std::vector<std::uint64_t>*, std::uint64_t*, std::uint64_t*, std::uint64_t*)>(
        library_, "qvfake_pcsc_calls")(&names, &calls.watchedCurrentStates, &calls.connectProtocols,
                                       &calls.openContexts, &calls.openCards);
    // The parse relies on a null character after every name, the last included: "A\0B\0" gives "A"
    // from 0 and "B" from 2, then stops at 4.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find('\0', start);
        calls.watchedReaders.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    return calls;
}

FakePcscTransmission FakePcscLite::lastTransmission() const
{
    FakePcscTransmission transmission;
    control<void (*)(std::uint64_t*, std::uint64_t*, std::vector<std::uint8_t>*, std::uint64_t*, std::uint64_t*)>(
        library_, "qvfake_pcsc_transmission")(&transmission.sendProtocol, &transmission.sendPciLength,
                                              &transmission.command, &transmission.receiveLength,
                                              &transmission.count);
    return transmission;
}

}  // namespace qvtest
