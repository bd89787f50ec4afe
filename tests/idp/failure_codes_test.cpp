// A failure of the identity-server client never comes back as 0: neither an exception that carries
// code 0 through the slot guard, nor a User-Agent that cannot be made because the machine's
// ProductName is stored with another type than REG_SZ. The operating-system text in the
// User-Agent is kept once made; in this program it never is, so it has a program of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "tests/idp/idp_fixture.h"

namespace {

using qvtest::LogLine;

using SlotGuardTest = qvtest::SimulatedMachineTest;

TEST_F(SlotGuardTest, AnExceptionCarryingCodeZeroIsTheGenericFailure)
{
    const struct {
        const char* what;
        std::function<std::int32_t()> body;
        std::int32_t code;
        std::size_t errorLines;
    } cases[] = {
        {"program exception with code 0", []() -> std::int32_t { throw nc::Exception(0, "zero"); },
         1137, 1},
        {"program exception", []() -> std::int32_t { throw nc::Exception(4109, "type"); }, 4109, 1},
        {"standard exception", []() -> std::int32_t { throw std::runtime_error("r"); }, 1137, 1},
        {"success returned", [] { return std::int32_t{0}; }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t code = -1;
        std::vector<LogLine> lines =
            qvtest::logged([&] { code = nc::idp_detail::slotGuard(c.body); });
        std::erase_if(lines, [](const LogLine& line) { return line.level != "ERROR"; });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines.size(), c.errorLines);
    }
}

class ProductNameOfAnotherTypeTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        qvsim::setRegistryExpandString(qvsim::WINDOWS_VERSION_KEY, "ProductName",
                                       qvsim::DEFAULT_PRODUCT_NAME);
    }
};

TEST_F(ProductNameOfAnotherTypeTest, ClientCallsFailWithTheReadersCodeAndSendNothing)
{
    const auto client = makeClient();

    std::vector<nc::Capability> capabilities{nc::Capability()};
    bool cloudError = true;
    EXPECT_EQ(client->RetrieveCapabilities(user_, &capabilities, &cloudError), 4109);

    bool found = true;
    EXPECT_EQ(client->FidoAssertFinish("alice", "Y2Q=", "YWQ=", "c2ln", "aWQ=", "sid", &found),
              4109);
    EXPECT_FALSE(found);

    EXPECT_EQ(client->CheckAPI(), 4109);

    // Only the online check's probes went out: no request without its User-Agent.
    for (const nc::http::Request& request : transport_->requests())
        EXPECT_EQ(request.method, "HEAD") << request.url.path;
}

}  // namespace
