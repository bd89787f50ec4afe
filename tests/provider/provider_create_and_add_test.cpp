// Provider::_createAndAdd with tiles of the test's own: a tile whose creation fails is not kept
// and writes no line, a kept multi-factor tile announces itself with its user, and the
// exceptions of a constructor become program error codes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "provider/provider_create_and_add.h"
#include "runtime/exception.h"
#include "tests/mfa/mfa_fixture.h"

namespace {

using qvtest::LogLine;
using qvtest::mfa::TestMfaTile;

// A test tile whose initialize answers `failure` after the base's.
class FailingTile : public TestMfaTile {
public:
    using TestMfaTile::TestMfaTile;
    // Static because _createAndAdd makes the tile itself, which leaves the test no object to set
    // it on beforehand. All tiles of this class share it, so it is set before each call.
    static inline HRESULT failure = E_FAIL;
    // A failure of the base goes out unchanged; `failure` replaces only a successful result.
    HRESULT initialize() override
    {
        const HRESULT hr = TestMfaTile::initialize();
        return FAILED(hr) ? hr : failure;
    }
};

// The throw sits in a comma expression among the base's arguments, so the exception leaves before
// the base constructor is entered. The second operand only gives the expression its type.
class ProgramErrorTile : public TestMfaTile {
public:
    explicit ProgramErrorTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
        : TestMfaTile((throw nc::Exception(1383, "the tile cannot be made"), cpus), 0, nullptr,
                      nullptr)
    {
    }
};

// Throws at the same point, but with an exception that carries no number, so the code has to come
// from whoever catches it.
class StandardErrorTile : public TestMfaTile {
public:
    explicit StandardErrorTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
        : TestMfaTile((throw std::runtime_error("out of luck"), cpus), 0, nullptr, nullptr)
    {
    }
};

class CreateAndAddTest : public qvtest::mfa::MfaTileTest {
protected:
    void SetUp() override
    {
        MfaTileTest::SetUp();
        installWithProvider();
    }
    kestrov::CredentialOwner* owner() { return provider_; }
};

// The first tile stays in the provider throughout, so a failed one would show as a second entry.
TEST_F(CreateAndAddTest, AKeptTileIsAnnouncedAndAFailedOneLeavesNoTrace)
{
    qvtest::StderrCapture capture;
    EXPECT_EQ(provider_->_createAndAdd<TestMfaTile>(CPUS_LOGON, DWORD{0}, owner(), alice()), S_OK);
    const auto tiles = provider_->credentialsSnapshot();
    ASSERT_EQ(tiles.size(), 1u);
    // The Id is read from the kept tile, as the test cannot know it beforehand.
    EXPECT_TRUE(has(lines(capture), "INFO",
                    "Adding Password credential for user 'CORP\\alice' (Id=" + tiles[0]->getId() +
                        ")"));

    // Two different codes show that the tile's own result is handed on, not one fixed error.
    for (const HRESULT failure : {E_FAIL, E_OUTOFMEMORY}) {
        // Drops the earlier output; the first tile's announcement would otherwise fail the search
        // below.
        capture.clear();
        FailingTile::failure = failure;
        EXPECT_EQ(provider_->_createAndAdd<FailingTile>(CPUS_LOGON, DWORD{0}, owner(), alice()),
                  failure);
        EXPECT_EQ(provider_->credentialsSnapshot().size(), 1u);
        // Searching backwards from position 0 matches only at the start of a line, so "Adding "
        // further in does not count.
        for (const LogLine& line : lines(capture))
            EXPECT_EQ(line.text.rfind("Adding ", 0), std::string::npos) << line;
    }
    provider_->setCredentialsForTest({});
}

TEST_F(CreateAndAddTest, AConstructorsExceptionBecomesAProgramErrorCode)
{
    kestrov::Provider& provider = *provider_;
    const struct {
        const char* name;
        // Wrapping the calls lets both tile types, which are separate template instantiations,
        // share one table.
        std::function<int()> make;
        int code;
        LogLine line;
    } cases[] = {
        {"program error",
         [&] { return provider._createAndAdd<ProgramErrorTile>(CPUS_LOGON); }, 1383,
         {"ERROR", "Exception caught: (1383) the tile cannot be made"}},
        {"standard exception",
         [&] { return provider._createAndAdd<StandardErrorTile>(CPUS_LOGON); }, 1137,
         {"ERROR", "std::exception caught: out of luck"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::StderrCapture capture;
        // Both codes are positive numbers, which SUCCEEDED would accept, so the exact value is
        // compared.
        EXPECT_EQ(c.make(), c.code);
        EXPECT_TRUE(has(lines(capture), c.line.level, c.line.text));
        EXPECT_TRUE(provider_->credentialsSnapshot().empty());
    }
}

}  // namespace
