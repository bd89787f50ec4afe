/*
 * Moves the body into the caller's task; a failed start throws through.
 */
#include "provider/smart_cards_task_starter.h"

#include <utility>

#include "runtime/async_task.h"

namespace kestrov {

void startSmartCardsTask(nc::AsyncTask& task, std::function<void()> body)
{
    task.start(std::move(body));
}

}  // namespace kestrov
