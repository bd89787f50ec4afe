// What a qvcef run leaves for the test to look at: screenshots kept, and files it may have written.
#include <sys/stat.h>

#include "tests/browser_host/window_fixture.h"
#include "tests/support/tree_scan.h"

namespace qvcef::windows {

std::optional<qvtest::XImageRgb> markerShot(const qvtest::XvfbDisplay& display, qvtest::XWindowId window)
{
    qvtest::XImageRgb shot;
    if (!qvtest::XvfbDisplay::waitUntil(
            [&] {
                shot = display.screenshot(window);
                return shot.at(10, 10) == kMarkerColour && shot.at(390, 110) == kMarkerColour;
            },
            kShowBound))
        return std::nullopt;
    return shot;
}

void keepScreenshot(const qvtest::XImageRgb& image, const std::string& row)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::create_directories(QV_SCREENS_DIR);
    image.savePng(std::string(QV_SCREENS_DIR) + "/" + info->test_suite_name() + "." + info->name() +
        (row.empty() ? "" : "." + row) + ".png");
}

namespace {

bool otherRunsFolder(const std::string& name, pid_t program)
{
    return name.starts_with("qvcef-") && !name.starts_with("qvcef-" + std::to_string(program) + "-");
}

}  // namespace

::testing::AssertionResult anyFileHolds(const std::filesystem::path& folder, const std::string& marker,
    std::chrono::system_clock::time_point since)
{
    qvtest::TreeScan scan(folder.string());
    const std::vector<std::string> holding = scan.changedFilesHolding(marker, since);
    if (holding.empty())
        return ::testing::AssertionFailure() << "no file changed since the start holds it ("
                                             << scan.summary() << ")";
    auto found = ::testing::AssertionSuccess();
    for (const std::string& path : holding) found << path << " holds it; ";
    return found << "(" << scan.summary() << ")";
}

std::vector<std::string> entriesOwnedSince(const std::filesystem::path& folder, uid_t owner,
    std::chrono::system_clock::time_point since, pid_t program)
{
    // Whole seconds, from the bound the content searches use: it allows for the kernel's coarse
    // file clock, which may stamp what the run made a little before `since`.
    const auto seconds = std::chrono::system_clock::to_time_t(qvtest::earliestChangeAfter(since));
    std::vector<std::string> found;
    qvtest::TreeScan scan(folder.string());
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        // Another run's folder, wherever it is (a test that gives its runs a temporary folder
        // of their own keeps it inside that one): that run's to leave or not, not this one's.
        if (S_ISDIR(entry.status.st_mode) && otherRunsFolder(entry.name, program)) return false;
        if (entry.status.st_uid == owner &&
            std::max(entry.status.st_mtim.tv_sec, entry.status.st_ctim.tv_sec) >= seconds)
            found.push_back(entry.path);
        return true;
    });
    return found;
}

}  // namespace qvcef::windows
