/*
 * Rethrows the exception being handled to sort it by type and put it into words, for returning as
 * text or for the error log.
 */
#include "runtime/caught_exception.h"

#include <exception>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace nc {

std::string caughtExceptionText(std::string_view unknown)
{
    try {
        // With no exception being handled, this calls std::terminate, which the handlers below
        // cannot stop.
        throw;
    } catch (const Exception& e) {
        return "Exception caught: (" + std::to_string(e.getCode()) + ") " + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception caught: ") + e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

void logCaughtException(const std::string& prefix) noexcept
{
    try {
        logging::error(prefix, caughtExceptionText());
    } catch (...) {
        // Like the logging itself, this never fails towards its caller.
    }
}

}  // namespace nc
