// For tile test programs that do not build the process environment: messages come from the
// built-in en_US table. The tiles link the environment, which registers itself as the source of
// every message and would otherwise be built (from a configuration database) by the first message
// a test reads. Added to a program's sources, this takes that registration back before any test
// runs.
#include <gtest/gtest.h>

#include "runtime/message_table.h"

namespace {

class PlainMessageTable final : public ::testing::Environment {
public:
    void SetUp() override { nc::i18n::setMessageTableSource(nullptr); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new PlainMessageTable);

}  // namespace
