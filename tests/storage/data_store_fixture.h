// A test of the data store on a fresh simulated machine: its file ".qvdata" in the program-data
// folder, and connections of another program to that file for setting it up and looking at it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "storage/data_store.h"
#include "storage/master_key.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/simulated_machine.h"

namespace qvtest {

class DataStoreTest : public SimulatedMachineTest {
protected:
    std::string dataFile() const { return appFile(".qvdata"); }

    // A connection to the data store file, keyed like the module's; creates folder and file when
    // they are missing.
    std::unique_ptr<RawConnection> rawFile()
    {
        std::filesystem::create_directories(appFolder());
        return std::make_unique<RawConnection>(dataFile(), keyedSetup(nc::getMasterKey()));
    }
};

// A test with a data store open on a new file, and another program's view of that file.
class OpenDataStoreTest : public DataStoreTest {
protected:
    void SetUp() override
    {
        DataStoreTest::SetUp();
        store_ = std::make_unique<nc::DataStore>();
        file_ = rawFile();
    }
    void TearDown() override
    {
        file_.reset();
        store_.reset();
        DataStoreTest::TearDown();
    }

    std::unique_ptr<nc::DataStore> store_;
    std::unique_ptr<RawConnection> file_;
};

}  // namespace qvtest
