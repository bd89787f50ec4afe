#include "runtime/caught_exception.h"

#include <exception>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace nc {

void logCaughtException(const std::string& prefix) noexcept
{
    try {
        throw;
    } catch (const Exception& e) {
        logging::error(prefix, "Exception caught: (", e.getCode(), ") ", e.what());
    } catch (const std::exception& e) {
        logging::error(prefix, "std::exception caught: ", e.what());
    } catch (...) {
        logging::error(prefix, "Unknown exception caught");
    }
}

}  // namespace nc
