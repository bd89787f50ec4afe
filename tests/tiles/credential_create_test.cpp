// Credential::create<T>: the order of a new tile's set-up steps, the result it reports, and that
// the returned pointer owns exactly the tile's first COM reference.
#include "tiles/credential.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/simulated_machine.h"

namespace {

// What happened to the test tiles, in order.
std::vector<std::string> journal;

class TestTile {
public:
    TestTile(HRESULT initializeResult, HRESULT initializeUIResult, bool throwing = false)
        : initializeResult_(initializeResult), initializeUIResult_(initializeUIResult)
    {
        if (throwing) throw std::runtime_error("no tile");
        journal.push_back("constructed");
    }
    ~TestTile() { journal.push_back("destroyed"); }

    ULONG AddRef() { return ++count_; }
    ULONG Release()
    {
        const ULONG count = --count_;
        journal.push_back("Release -> " + std::to_string(count));
        if (count == 0) delete this;
        return count;
    }
    HRESULT initialize()
    {
        journal.push_back("initialize");
        return initializeResult_;
    }
    HRESULT initializeUI(bool reinitialize)
    {
        journal.push_back(reinitialize ? "initializeUI(true)" : "initializeUI(false)");
        return initializeUIResult_;
    }

private:
    ULONG count_ = 1;
    HRESULT initializeResult_;
    HRESULT initializeUIResult_;
};

class CredentialCreateTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        journal.clear();
    }
};

TEST_F(CredentialCreateTest, SetUpStepsRunInOrderAndTheLastResultIsReported)
{
    const struct {
        const char* name;
        HRESULT initialize, initializeUI, result;
        std::vector<std::string> steps;
    } cases[] = {
        {"both succeed", S_OK, S_FALSE, S_FALSE,
         {"constructed", "initialize", "initializeUI(false)"}},
        {"initialize fails", E_FAIL, S_OK, E_FAIL, {"constructed", "initialize"}},
        {"initializeUI fails", S_FALSE, E_OUTOFMEMORY, E_OUTOFMEMORY,
         {"constructed", "initialize", "initializeUI(false)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        {
            auto [tile, hr] = kestrov::Credential::create<TestTile>(c.initialize, c.initializeUI);
            EXPECT_EQ(hr, c.result);
            // Also a tile whose set-up failed is handed back, for its caller to drop.
            ASSERT_NE(tile, nullptr);
            EXPECT_EQ(journal, c.steps);
        }
        // The pointer held the first reference only: its last share destroyed the tile.
        std::vector<std::string> expected = c.steps;
        expected.push_back("Release -> 0");
        expected.push_back("destroyed");
        EXPECT_EQ(journal, expected);
    }
}

TEST_F(CredentialCreateTest, TileKeptByAnotherReferenceOutlivesThePointer)
{
    TestTile* raw = nullptr;
    {
        auto [tile, hr] = kestrov::Credential::create<TestTile>(S_OK, S_OK);
        raw = tile.get();
        raw->AddRef();
    }
    EXPECT_EQ(journal.back(), "Release -> 1");
    raw->Release();
    EXPECT_EQ(journal.back(), "destroyed");
}

TEST_F(CredentialCreateTest, ConstructorExceptionLeavesNothingBehind)
{
    EXPECT_THROW(kestrov::Credential::create<TestTile>(S_OK, S_OK, true), std::runtime_error);
    EXPECT_TRUE(journal.empty());
}

}  // namespace
