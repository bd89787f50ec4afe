// Defines kestrov::startSmartCardsTask itself, so the linker never takes the provider's starter
// from its library.
#include "tests/provider/failing_smart_cards_task_starter.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "provider/smart_cards_task_starter.h"
#include "runtime/async_task.h"

namespace qvtest {
namespace {

std::atomic<int> gFailures{0};

}  // namespace

void failSmartCardsTaskStarts(int count) { gFailures = count; }

}  // namespace qvtest

namespace kestrov {

void startSmartCardsTask(nc::AsyncTask& task, std::function<void()> body)
{
    if (qvtest::gFailures.fetch_sub(1) > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    task.start(std::move(body));
}

}  // namespace kestrov
