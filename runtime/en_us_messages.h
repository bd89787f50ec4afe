// The United States English texts, the base of every message table.
#pragma once

#include "runtime/message_table.h"

namespace nc::i18n {

// Built on first use (thread-safe) and kept until the process ends.
const MessageTable& enUsLanguageTable();

}  // namespace nc::i18n
