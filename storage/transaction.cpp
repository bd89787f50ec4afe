#include "storage/transaction.h"

#include "runtime/log.h"

namespace nc::detail {

RollbackGuard::~RollbackGuard()
{
    if (committed_) return;
    try {
        if (database_.endTransaction(false) != 0)
            logging::error("unable to rollback transaction", suffix_, ", error: ", code_);
    } catch (...) {
        // A destructor that runs while an exception is on its way lets nothing out.
    }
}

std::string transactionSuffix(const std::string& table)
{
    return table.empty() ? std::string() : " on " + table + " table";
}

}  // namespace nc::detail
