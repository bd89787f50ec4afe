// The watch of one reader: a status wait on that reader alone, again and again, until the service
// shows it gone or the watch cannot look any more.
#include "devices/smartcard/reader_removal_watch.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "devices/smartcard/smart_card_exception.h"
#include "devices/smartcard/smart_card_manager.h"
#include "devices/smartcard/winscard_handles.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"

namespace nc::smartcard {
namespace {

// Short, so that stopping the watch does not hold up whoever drops it; the wait follows the
// machine's steady clock.
constexpr DWORD kWaitMilliseconds = 250;

}  // namespace

ReaderRemovalWatch::ReaderRemovalWatch(std::uint32_t scope, std::u16string reader,
                                       std::function<void()> onGone)
    : _scope(scope), _reader(std::move(reader)), _onGone(std::move(onGone))
{
    _thread = nc::startModuleThread([this] {
        if (_watch() && _onGone) _onGone();
    });
}

ReaderRemovalWatch::~ReaderRemovalWatch()
{
    _stop.store(true);
    nc::joinModuleThread(_thread);
}

bool ReaderRemovalWatch::_watch()
{
    const std::string name = nc::wideToUtf8(_reader);
    try {
        const detail::ScardContext context(_scope);
        SCARD_READERSTATEW state{};
        state.szReader = _reader.c_str();
        // The first look answers at once with the reader's state as it is now.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        DWORD timeout = 0;
        while (!_stop.load()) {
            const LONG status = SCardGetStatusChangeW(context.get(), timeout, &state, 1);
            timeout = kWaitMilliseconds;
            if (status == SCARD_E_TIMEOUT) continue;
            if (status != SCARD_S_SUCCESS) {
                // Whatever happened meanwhile, the reader there afterwards may be another one.
                nc::logging::warn("Unable to keep watching the smart card reader '", name, "': ",
                                  nc::err::WinScardError(status).toString());
                return true;
            }
            if ((state.dwEventState & SCARD_STATE_UNKNOWN) != 0) {
                nc::logging::debug("The smart card reader '", name, "' was disconnected");
                return true;
            }
            state.dwCurrentState = state.dwEventState;
        }
        return false;
    } catch (const SmartCardException& exception) {
        nc::logging::warn("Unable to watch the smart card reader '", name, "': ",
                          exception.systemError().toString());
        return !_stop.load();
    } catch (const std::exception& exception) {
        nc::logging::warn("Unable to watch the smart card reader '", name, "': ", exception.what());
        return !_stop.load();
    }
}

std::unique_ptr<ReaderRemovalWatch> SmartCardManager::watch_reader_removal(
    std::u16string reader, std::function<void()> onGone)
{
    return std::make_unique<ReaderRemovalWatch>(_scope, std::move(reader), std::move(onGone));
}

}  // namespace nc::smartcard
