// What a qvcef run leaves for the test to look at: screenshots kept, and files it may have written.
#include <sys/stat.h>

#include <fstream>

#include "tests/browser_host/window_fixture.h"

namespace qvcef::windows {

std::optional<qvtest::XImageRgb> markerShot(const qvtest::XvfbDisplay& display, qvtest::XWindowId window)
{
    qvtest::XImageRgb shot;
    if (!qvtest::XvfbDisplay::waitUntil(
            [&] {
                shot = display.screenshot(window);
                return shot.at(10, 10) == kMarkerColour && shot.at(390, 110) == kMarkerColour;
            },
            30s))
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

// Walks `folder` without following links, skipping what cannot be read.
template <typename Visit>
void walk(const std::filesystem::path& folder, Visit visit)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        visit(it);
}

bool otherRunsFolder(const std::filesystem::path& path, pid_t program)
{
    const std::string name = path.filename().string();
    return name.starts_with("qvcef-") && !name.starts_with("qvcef-" + std::to_string(program) + "-");
}

}  // namespace

bool anyFileHolds(const std::filesystem::path& folder, const std::string& marker)
{
    bool found = false;
    walk(folder, [&](std::filesystem::recursive_directory_iterator& it) {
        std::error_code error;
        if (found || !it->is_regular_file(error)) return;
        const auto size = it->file_size(error);
        if (error || size > (8u << 20)) return;
        std::string text(size, '\0');
        std::ifstream file(it->path(), std::ios::binary);
        file.read(text.data(), static_cast<std::streamsize>(size));
        found = text.find(marker) != std::string::npos;
    });
    return found;
}

std::vector<std::string> entriesOwnedSince(const std::filesystem::path& folder, uid_t owner,
    std::chrono::system_clock::time_point since, pid_t program)
{
    const auto seconds = std::chrono::system_clock::to_time_t(since);
    std::vector<std::string> found;
    walk(folder, [&](std::filesystem::recursive_directory_iterator& it) {
        if (it.depth() == 0 && otherRunsFolder(it->path(), program)) {
            it.disable_recursion_pending();
            return;
        }
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || status.st_uid != owner) return;
        if (std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec) >= seconds)
            found.push_back(it->path().string());
    });
    return found;
}

}  // namespace qvcef::windows
