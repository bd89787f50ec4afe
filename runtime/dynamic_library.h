// Run-time loading of the optional system libraries ("ntdll", "netapi32", "winbio", ...).
//
// A wrapper derives from DynamicLibrary, adds one function pointer per function it uses (null
// until resolved) and resolves them in resolveFunctions(); its constructor calls loadFunctions()
// once the base constructor has loaded the library:
//
//     class NTLib final : public nc::library::DynamicLibrary {
//     public:
//         NTLib() : DynamicLibrary("ntdll") { loadFunctions(); }
//         RtlGetVersionFunction RtlGetVersion = nullptr;
//     protected:
//         void resolveFunctions() override
//         {
//             RtlGetVersion = getFunction<RtlGetVersionFunction>("RtlGetVersion");
//         }
//     };
//
// The process-wide registry loads each library at most once and hands every caller the same
// wrapper; each wrapper has a get-or-create function built on getOrCreateLibrary().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/windows_types.h"

namespace nc::library {

class DynamicLibrary {
public:
    // Loads the library by its name ("ntdll": the platform's decoration is appended and the
    // system folders are searched). Throws UnableToLoadLibrarydException when it cannot.
    explicit DynamicLibrary(const std::string& libraryName);

    // Frees the library. Not virtual: a wrapper is always owned through a shared pointer made
    // for its own type, which destroys it as that type.
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

protected:
    // Looks up each of the wrapper's functions with getFunction() and stores them.
    virtual void resolveFunctions() = 0;

    // Runs resolveFunctions(). When it fails the library is freed and
    // UnableToLoadLibrarydException is thrown.
    void loadFunctions();

    // The exported function `exportedName`, never null. Throws
    // UnableToLoadLibraryFunctionException when the library has no such export.
    template <typename FunctionPointer>
    FunctionPointer getFunction(const std::string& exportedName) const
    {
        static_assert(std::is_pointer_v<FunctionPointer> &&
                          std::is_function_v<std::remove_pointer_t<FunctionPointer>>,
                      "getFunction needs a function-pointer type");
        return reinterpret_cast<FunctionPointer>(lookUpFunction(exportedName));
    }

    HMODULE moduleHandle() const noexcept { return module_; }
    const std::string& libraryName() const noexcept { return name_; }

private:
    using AnyFunction = void (*)();
    AnyFunction lookUpFunction(const std::string& exportedName) const;
    void freeModule() noexcept;

    struct Loader;  // the loader object of the library, kept out of this header
    std::unique_ptr<Loader> loader_;
    HMODULE module_ = nullptr;  // null while nothing is loaded
    std::string name_;          // the name the library was loaded by
};

// The process-wide registry of loaded libraries. Entries are never removed: a wrapper lives until
// the registry is destroyed with the other statics, and then frees its library.
struct LibraryRegistry {
    std::mutex mutex;  // held while a library is loaded and resolved
    std::map<std::string, std::shared_ptr<DynamicLibrary>> libraries;
};

LibraryRegistry& getLibraryRegistry();

// The steps of every wrapper's get-or-create function: under the registry's lock, the wrapper
// registered under `libraryName`, created first (which loads the library and resolves its
// functions) when there is none. A failed creation registers nothing and reaches the caller, so
// the next call tries again.
template <typename Wrapper>
std::shared_ptr<Wrapper> getOrCreateLibrary(LibraryRegistry& registry,
                                            const std::string& libraryName)
{
    std::lock_guard lock(registry.mutex);
    auto it = registry.libraries.find(libraryName);
    if (it == registry.libraries.end())
        it = registry.libraries.emplace(libraryName, std::make_shared<Wrapper>()).first;
    return std::static_pointer_cast<Wrapper>(it->second);
}

}  // namespace nc::library
