// The simulated machine's system folder: the stand-ins of the libraries the module loads by bare
// name at run time.
//
// They are built into "system32" next to libqvplatform.so, a folder on no search path: lib<name>.so
// (with that SONAME) for each library, and system32/without-<Function>/lib<name>.so, the same
// library lacking one export. This library preloads, by full path, the copy of each library the
// machine has; a later dlopen of the bare name "lib<name>.so" (Boost.DLL decorates "ntdll" so) then
// finds the loaded copy by its SONAME, as Windows finds a DLL in System32. A missing library is one
// that is not preloaded.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

namespace fs = std::filesystem;

std::string fileName(const std::string& library) { return "lib" + library + ".so"; }

fs::path locateSystemFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&locateSystemFolder), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    std::error_code ec;
    const fs::path self = fs::canonical(info.dli_fname, ec);
    if (ec) return {};
    return self.parent_path() / "system32";
}

struct SystemLibrary {
    bool present = true;
    std::string missingFunction;  // empty: complete
    fs::path loadedFile;          // the preloaded copy; empty when none is loaded
    void* handle = nullptr;
};

class SystemFolder {
public:
    SystemFolder() : folder_(locateSystemFolder())
    {
        std::lock_guard lock(mutex_);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file(ec) || name.size() <= 6 || name.rfind("lib", 0) != 0 ||
                !name.ends_with(".so"))
                continue;
            libraries_[name.substr(3, name.size() - 6)];
        }
        for (auto& [name, library] : libraries_) apply(name, library);
    }

    ~SystemFolder()
    {
        for (auto& [name, library] : libraries_)
            if (library.handle != nullptr) dlclose(library.handle);
    }

    SystemFolder(const SystemFolder&) = delete;
    SystemFolder& operator=(const SystemFolder&) = delete;

    void setPresent(const std::string& name, bool present)
    {
        std::lock_guard lock(mutex_);
        SystemLibrary& library = find(name);
        library.present = present;
        library.missingFunction.clear();
        apply(name, library);
    }

    void setFunctionMissing(const std::string& name, const std::string& function)
    {
        std::lock_guard lock(mutex_);
        SystemLibrary& library = find(name);
        std::error_code ec;
        if (function.empty() || !fs::is_regular_file(variantFile(name, function), ec))
            throw std::invalid_argument("qvsim: the system library \"" + name +
                                        "\" exports no function \"" + function + "\"");
        library.present = true;
        library.missingFunction = function;
        apply(name, library);
    }

    // A new reference to the copy of the library the machine has now, or null when it lacks it.
    void* load(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        const auto it = libraries_.find(name);
        if (it == libraries_.end() || it->second.loadedFile.empty()) return nullptr;
        void* handle = dlopen(it->second.loadedFile.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) ++references_[handle];
        return handle;
    }

    bool free(void* handle)
    {
        {
            std::lock_guard lock(mutex_);
            const auto it = references_.find(handle);
            if (it == references_.end()) return false;
            if (--it->second == 0) references_.erase(it);
        }
        dlclose(handle);
        return true;
    }

    bool holds(const void* handle)
    {
        std::lock_guard lock(mutex_);
        return references_.count(const_cast<void*>(handle)) != 0;
    }

    std::size_t references()
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [handle, n] : references_) count += n;
        return count;
    }

    void reset()
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, library] : libraries_) {
            library.present = true;
            library.missingFunction.clear();
            apply(name, library);
        }
    }

private:
    SystemLibrary& find(const std::string& name)
    {
        const auto it = libraries_.find(name);
        if (it == libraries_.end())
            throw std::invalid_argument("qvsim: no system library \"" + name + "\" in " +
                                        folder_.string());
        return it->second;
    }

    fs::path variantFile(const std::string& name, const std::string& function) const
    {
        return folder_ / ("without-" + function) / fileName(name);
    }

    // Preloads the copy the library's state asks for, after dropping the one loaded before (so
    // that, unless the module still holds it, the old copy is gone before the new one comes).
    void apply(const std::string& name, SystemLibrary& library)
    {
        fs::path wanted;
        if (library.present)
            wanted = library.missingFunction.empty() ? folder_ / fileName(name)
                                                     : variantFile(name, library.missingFunction);
        if (wanted == library.loadedFile) return;  // already so (loadedFile is empty while none is)
        if (library.handle != nullptr) dlclose(library.handle);
        library.handle = nullptr;
        library.loadedFile.clear();
        if (wanted.empty()) return;
        library.handle = dlopen(wanted.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library.handle == nullptr) {
            std::fprintf(stderr, "qvsim: cannot load the system library %s: %s\n", wanted.c_str(),
                         dlerror());
            return;
        }
        library.loadedFile = wanted;
    }

    std::mutex mutex_;  // guards libraries_ and references_
    const fs::path folder_;
    std::map<std::string, SystemLibrary, std::less<>> libraries_;
    std::map<void*, std::size_t> references_;  // handles of LoadLibraryW not yet freed
};

SystemFolder& systemFolder()
{
    static SystemFolder folder;
    return folder;
}

// The machine has its libraries from the moment libqvplatform.so is loaded.
[[maybe_unused]] const bool preloaded = (systemFolder(), true);
const ResetHook resetLibraries{[] { systemFolder().reset(); }};

}  // namespace

bool isLibraryHandle(const void* handle) { return systemFolder().holds(handle); }

}  // namespace qvsim::detail

namespace qvsim {

void setLibraryPresent(const std::string& library, bool present)
{
    detail::systemFolder().setPresent(library, present);
}

void setLibraryFunctionMissing(const std::string& library, const std::string& function)
{
    detail::systemFolder().setFunctionMissing(library, function);
}

std::size_t loadedLibraryHandles() { return detail::systemFolder().references(); }

}  // namespace qvsim

namespace {

// "NTDLL.DLL" and "ntdll" both name the library "ntdll"; a name with a folder names none.
std::string libraryName(const std::u16string& fileName)
{
    std::string name;
    for (char16_t c : fileName) {
        if (c == u'/' || c == u'\\' || c > 0x7F) return {};
        name += static_cast<char>(c >= u'A' && c <= u'Z' ? c + 0x20 : c);
    }
    if (name.size() > 4 && name.ends_with(".dll")) name.resize(name.size() - 4);
    return name;
}

}  // namespace

extern "C" {

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (auto error = qvsim::takeFailure("LoadLibraryW")) {
        SetLastError(*error);
        return nullptr;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string name = libraryName(fileName);
    void* handle = name.empty() ? nullptr : qvsim::detail::systemFolder().load(name);
    if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr || !qvsim::detail::systemFolder().free(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
