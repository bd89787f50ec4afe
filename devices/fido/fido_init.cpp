/*
 * Sets libfido2 up under a call_once, so concurrent callers wait until the empty log handler is in
 * place.
 */
#include "devices/fido/fido_init.h"

#include <fido.h>

#include <mutex>

namespace nc::fido::detail {
namespace {

void dropLibraryLogLine(const char*) {}

}  // namespace

void initialiseFidoLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        fido_init(0);
        fido_set_log_handler(&dropLibraryLogLine);
    });
}

}  // namespace nc::fido::detail
