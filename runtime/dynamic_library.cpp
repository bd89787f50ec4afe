/*
 * Loads a shared library through Boost.DLL, looks up its functions by name and unloads it again.
 * An object is constructed first, which loads the module, and then loadFunctions resolves what is
 * needed from it. Boost's details go to the log where they are caught, while callers get the
 * program's own exceptions, which are given only the names.
 */
#include "runtime/dynamic_library.h"

#include <boost/dll/shared_library.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <exception>

#include "runtime/exceptions.h"
#include "runtime/log.h"

namespace nc::library {

struct DynamicLibrary::Loader {
    boost::dll::shared_library library;
};

DynamicLibrary::DynamicLibrary(const std::string& libraryName)
    : loader_(std::make_unique<Loader>())
{
    try {
        boost::dll::fs::error_code ec;
        // With `ec` passed, a failed load is reported there instead of thrown; the handle then
        // stays null. The decorations let a bare "foo" be found as "foo.dll" on Windows.
        loader_->library.load(libraryName, ec,
                              boost::dll::load_mode::append_decorations |
                                  boost::dll::load_mode::search_system_folders);
        module_ = loader_->library.native();
    } catch (const boost::exception& e) {
        logging::error("Dynamic loading of ", libraryName,
                       " library error: ", boost::diagnostic_information(e, true));
        freeModule();
    } catch (const std::exception& e) {
        logging::error("Dynamic loading of ", libraryName, " library exception:", e.what());
        freeModule();
    } catch (...) {
        logging::error("Dynamic loading of ", libraryName,
                       " library failed with unknown exception");
        freeModule();
    }
    // Catches both ways of failing: a load that reported through `ec`, and a handler above that
    // ran freeModule.
    if (module_ == nullptr) throw UnableToLoadLibrarydException(libraryName);
    name_ = libraryName;
}

DynamicLibrary::~DynamicLibrary() { freeModule(); }

void DynamicLibrary::loadFunctions()
{
    try {
        resolveFunctions();
        return;
    } catch (const UnableToLoadLibraryFunctionException& e) {
        logging::debug("Load of dynamic functions from ", name_, " failed with exception:",
                       e.what());
    } catch (...) {
        logging::error("Load of dynamic functions from ", name_, " failed with unknown exception");
    }
    // One function that cannot be resolved gives up the whole library, so no partly resolved
    // module stays loaded.
    freeModule();
    throw UnableToLoadLibrarydException(name_);
}

DynamicLibrary::AnyFunction DynamicLibrary::lookUpFunction(const std::string& exportedName) const
{
    try {
        return &loader_->library.get<void()>(exportedName);
    } catch (const boost::exception& e) {
        logging::error("Dynamic loading of function: ", exportedName, " from ", name_,
                       " error: ", boost::diagnostic_information(e, true));
    } catch (const std::exception& e) {
        logging::error("Dynamic loading of function: ", exportedName, " from ", name_,
                       " library failed with exception:", e.what());
    } catch (...) {
        logging::error("Load of dynamic function: ", exportedName, " from ", name_,
                       " library failed with unknown exception");
    }
    throw UnableToLoadLibraryFunctionException(name_, exportedName);
}

// May run twice, after a failed loadFunctions and again in the destructor, as unloading an empty
// library does nothing. Function pointers taken from the module must not be called afterwards.
void DynamicLibrary::freeModule() noexcept
{
    loader_->library.unload();
    module_ = nullptr;
}

LibraryRegistry& getLibraryRegistry()
{
    // Built on the first call, which the language makes safe when several threads arrive together.
    static LibraryRegistry registry;
    return registry;
}

}  // namespace nc::library
