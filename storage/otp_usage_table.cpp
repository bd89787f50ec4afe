#include "storage/otp_usage_table.h"

#include <utility>

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS otp_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
    "NULL, otp TEXT NOT NULL, counter INTEGER DEFAULT 0);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_otp_usage ON otp_usage (username,otp,counter);";

}  // namespace

OTPUsageTable::OTPUsageTable(const DataStore& store, std::string username)
    : DataStoreTable(store), username_(std::move(username))
{
}

void OTPUsageTable::createSchema()
{
    createObject(kCreateTable, "unable to create OTP usage table");
    createObject(kCreateIndex, "unable to create OTP usage table index");
}

}  // namespace nc
