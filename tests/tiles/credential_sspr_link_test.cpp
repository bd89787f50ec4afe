// The password-reset link of a tile: a click starts the browser host on the configured page, with
// the configured proxy, and returns while the browser runs. Real processes, with the fake browser
// host where the dialog looks for it.
//
// The environment and the dialog are built once per process: every test runs in a process of its
// own (CTest) and writes its configuration before the first routine reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/processes.h"
#include "tests/browser_launch/browser_launch_fixture.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/tiles/test_tile.h"
#include "tools/qvconf/qvconf.h"

namespace {

using json = nlohmann::json;
using qvtest::LogLine;

constexpr DWORD kCommand = 40;

void install(const json& keys)
{
    json document = qvtest::minimalDocument();
    document["apis"][0]["host"] = "https://127.0.0.1:1/r";
    document.update(keys);
    qvconf::writeConfiguration(document.dump(), std::nullopt);
}

// A test tile whose command link opens the password-reset page, as the tiles with that link do.
std::shared_ptr<qvtest::TestTile> linkTile()
{
    auto tile = qvtest::makeTestTile();
    qvtest::TestTile* self = tile.get();
    tile->onCommandLinkClicked = [self](DWORD id) {
        if (id == kCommand) self->_handleSSPRLink();
        return S_OK;
    };
    return tile;
}

bool has(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SsprLinkTest : public qvtest::BrowserLaunchTest {};

TEST_F(SsprLinkTest, AClickStartsTheBrowserOnThePageWithTheProxyAndReturnsWhileItRuns)
{
    install({{"idm_sspr_url", "https://idp.test/reset"}, {"proxy_server", "http://proxy.test:3128"}});
    const auto tile = linkTile();

    EXPECT_EQ(tile->CommandLinkClicked(kCommand), S_OK);
    const auto processes = started();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_TRUE(processes[0].running);  // the click did not wait for the browser
    EXPECT_EQ(report().argv,
              (std::vector<std::string>{host_, "--url=https://idp.test/reset",
                                        "--proxy-server=http://proxy.test:3128"}));
}

TEST_F(SsprLinkTest, WithoutAnAddressNothingStarts)
{
    install({{"proxy_server", "http://proxy.test:3128"}});
    const auto tile = linkTile();

    HRESULT result = E_FAIL;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { result = tile->CommandLinkClicked(kCommand); }));
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(has(lines, {"WARN", "Invalid state: sspr URL is empty"}));
    EXPECT_TRUE(started().empty());
}

// A machine without the browser host: the failure reaches the COM guard of the click.
class SsprLinkWithoutBrowserTest : public qvtest::SimulatedMachineTest {};

TEST_F(SsprLinkWithoutBrowserTest, TheClickAnswersTheFailureToStartTheBrowser)
{
    install({{"idm_sspr_url", "https://idp.test/reset"}});
    const auto tile = linkTile();

    HRESULT result = S_OK;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { result = tile->CommandLinkClicked(kCommand); }));
    EXPECT_EQ(result, static_cast<HRESULT>(0x80070002u));
    const std::string prefix = "Exception caught: (4098) CreateProcessAsUserW";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.level == "ERROR" && line.text.starts_with(prefix);
    })) << "no ERROR line beginning " << prefix;
    EXPECT_TRUE(qvsim::startedProcesses().empty());
}

}  // namespace
