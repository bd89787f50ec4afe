// What the tests of kestrov::User share: the corp machine (tests/support/corp_machine.h) on a
// fresh simulated machine with its own program-data folder, so the data store is a real file;
// the rows of the user information table as another program sees them; and the check, once every
// thread of the module has ended, that every SID and buffer the system handed out went back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/module_thread.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/memory.h"
#include "platform/sim/registry.h"
#include "tests/directory/machine_test.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/corp_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/steady_clock_driver.h"

namespace qvtest {

inline constexpr const char* kLogonCacheKey = "SOFTWARE\\Microsoft\\IdentityStore\\LogonCache";

class WindowsUserTest : public DataStoreTest {
protected:
    void SetUp() override
    {
        DataStoreTest::SetUp();
        localBlocks_ = qvsim::liveLocalMemoryBlocks();
    }
    void TearDown() override
    {
        // A user by name resolves its UPN by racing two lookups, and the slower goes on, on a
        // module thread, after the user is built. It holds a directory binding and calls into the
        // simulated machine, which this case resets and the case's process then destroys: the
        // case ends only once every such thread has, and only then are the bindings counted.
        EXPECT_TRUE(qvtest::eventually([] { return qvsim::moduleThreadsRunning() == 0; }))
            << qvsim::moduleThreadsRunning() << " thread(s) of the module still run";
        EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks_) << "a LocalFree is missing";
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u) << "a NetApiBufferFree is missing";
        EXPECT_EQ(qvsim::liveDsBindings(), 0u);
        EXPECT_EQ(qvsim::liveDsNameResults(), 0u);
        DataStoreTest::TearDown();
    }

    // The corp machine, joined to CORP or in a workgroup; demo's SID.
    std::string corpMachine(bool joined = true)
    {
        demoSid_ = corp::setUp(joined);
        return demoSid_;
    }

    // "sid/domain/username/upn/local" of every row of the user information table, in SID order;
    // NULL shows as "NULL".
    std::string userRows()
    {
        return rawFile()->text(
            "SELECT group_concat(sid || '/' || domain || '/' || username || '/' || "
            "ifnull(upn, 'NULL') || '/' || ifnull(local_bind_account_sid, 'NULL'), ' ') FROM "
            "(SELECT * FROM userinfo ORDER BY sid);");
    }

    // The account lookups and translations a resolution may ask, counted together. The data
    // store's key asks for the computer's own SID by its name: that lookup is not counted.
    static std::size_t accountCalls()
    {
        return accountNameLookups().size() + qvsim::callCount("LookupAccountSidA") +
               qvsim::callCount("TranslateNameW") + qvsim::callCount("DsCrackNamesA");
    }
    // The names LookupAccountNameW was asked, in order, but the computer's own.
    static std::vector<std::string> accountNameLookups()
    {
        std::vector<std::string> names;
        for (const qvsim::NameCall& call : qvsim::nameCalls("LookupAccountNameW"))
            for (const std::string& name : call.names)
                if (name != corp::kComputer) names.push_back(name);
        return names;
    }

    // Makes the data store file unreadable: garbage where the keyed file should be.
    void breakDataStore()
    {
        std::filesystem::create_directories(appFolder());
        std::FILE* file = std::fopen(dataFile().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string garbage(4096, 'x');
        std::fwrite(garbage.data(), 1, garbage.size(), file);
        std::fclose(file);
    }

    // An entry of the Azure AD logon cache: `identityName` under Sid2Name\<sid> (or SAM_Name).
    static void cacheAzureName(const std::string& under, const std::string& key,
                               const std::string& identityName)
    {
        qvsim::setRegistryString(std::string(kLogonCacheKey) + "\\cache1\\" + under + "\\" + key,
                                 "IdentityName", identityName);
    }

    std::string demoSid_;

private:
    std::size_t localBlocks_ = 0;
};

}  // namespace qvtest
