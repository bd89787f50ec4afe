/*
 * Puts a browser host program into a folder that other accounts can enter, and reads back what the
 * fake host wrote about its own start. Installing creates or opens the folders on the way, copies
 * the program and fixes the modes; the path it returns is what the report functions take. The
 * report is polled for and then parsed line by line into a FakeBrowserReport, whose process ids a
 * test can pass to waitUntilGone.
 */
#include "tests/support/fake_browser_host.h"

#include <signal.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// Undoes the report's escaping in one pass, taking each backslash together with the character
// after it. Two backslashes and an n thus give a backslash and an n, not a line feed. A single
// backslash at the very end is kept.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each line is split at its first equals sign; lines without one and unknown keys are skipped. A
// number that cannot be read raises the exception of std::stol or std::stoi.
FakeBrowserReport parseReport(const std::string& text)
{
    FakeBrowserReport report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "arg") {
            report.argv.push_back(unescaped(value));
        } else if (key == "env") {
            const std::string variable = unescaped(value);
            // Only the first equals sign separates name and value: A=b=c gives the name A and the
            // value b=c.
            const auto split = variable.find('=');
            if (split != std::string::npos)
                report.environment[variable.substr(0, split)] = variable.substr(split + 1);
        } else if (key == "groups") {
            std::istringstream ids(value);
            std::string id;
            while (std::getline(ids, id, ','))
                if (!id.empty()) report.groups.push_back(static_cast<gid_t>(std::stol(id)));
        } else if (key == "pid") {
            report.pid = static_cast<pid_t>(std::stol(value));
        } else if (key == "pgid") {
            report.processGroup = static_cast<pid_t>(std::stol(value));
        } else if (key == "uid") {
            report.uid = static_cast<uid_t>(std::stol(value));
        } else if (key == "gid") {
            report.gid = static_cast<gid_t>(std::stol(value));
        } else if (key == "fd") {
            // For the line "fd=3 /dev/null" the value is "3 /dev/null": descriptor 3, target
            // /dev/null. Splitting at the first blank keeps blanks within the target.
            const auto blank = value.find(' ');
            report.descriptors[std::stoi(value.substr(0, blank))] =
                blank == std::string::npos ? std::string() : value.substr(blank + 1);
        } else if (key == "child") {
            report.childPid = static_cast<pid_t>(std::stol(value));
        }
    }
    return report;
}

void setMode(const std::string& path, mode_t mode)
{
    // chmod sets the mode exactly, whereas the mode of a newly created file or folder is cut by
    // the umask.
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot change the mode of " + path);
}

// Whether /proc shows the process as a zombie (ended, not reaped yet).
bool isZombie(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name stands in parentheses and may hold blanks or parentheses itself, so the
    // search is for the last one. In "12 (a b) Z 1" the state letter is two characters after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether `path` lies below the system's temporary folder.
bool belowTemporaryFolder(const fs::path& path)
{
    const std::string temporary = fs::temp_directory_path().lexically_normal().string();
    const std::string text = path.lexically_normal().string();
    // The slash after the prefix is required, so with /tmp as the temporary folder neither /tmp
    // itself nor /tmpfoo/x counts as below it.
    return text.size() > temporary.size() + 1 && text.compare(0, temporary.size(), temporary) == 0 &&
           text[temporary.size()] == '/';
}

}  // namespace

ReachableTempDir::ReachableTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "qv-reachable-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder with mode 0700, hence the
    // wider mode set below.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setMode(path_, 0755);
}

ReachableTempDir::~ReachableTempDir()
{
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from a destructor.
    fs::remove_all(path_, ignored);
}


std::string installBrowserHost(const std::string& program, const std::string& folder,
                               const std::string& fileName, mode_t folderMode)
{
    // Create the missing folders one by one, each open to every account; folders that exist
    // below the temporary folder (a test's machine root, say) become enterable by every account.
    fs::path built;
    // Iterating a path gives its root and then each name, so for /tmp/a/b `built` grows through /,
    // /tmp, /tmp/a and /tmp/a/b.
    for (const auto& part : fs::path(folder)) {
        built /= part;
        if (fs::exists(built)) {
            struct stat info{};
            // Only folders owned by the effective user are touched, and their other permission
            // bits stay: 0700 becomes 0711.
            if (belowTemporaryFolder(built) && ::stat(built.c_str(), &info) == 0 &&
                info.st_uid == ::geteuid())
                setMode(built.string(), (info.st_mode & 07777) | S_IXGRP | S_IXOTH);
            continue;
        }
        if (!fs::create_directory(built)) throw std::runtime_error("cannot create " + built.string());
        setMode(built.string(), 0755);
    }
    // Comes after the loop, which may have given this same folder another mode.
    setMode(folder, folderMode);
    const std::string target = (fs::path(folder) / fileName).string();
    std::error_code error;
    fs::copy_file(program, target, fs::copy_options::overwrite_existing, error);
    if (error) throw std::runtime_error("cannot copy " + program + " to " + target);
    setMode(target, 0755);
    return target;
}

std::string installFakeBrowserHost(const std::string& folder, const std::string& fileName)
{
    return installBrowserHost(QV_FAKE_BROWSER_HOST, folder, fileName, 0777);
}

std::string fakeBrowserReportPath(const std::string& hostPath) { return hostPath + ".report"; }

std::optional<FakeBrowserReport> waitForFakeBrowserReport(const std::string& hostPath,
                                                          std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = fakeBrowserReportPath(hostPath);
    for (;;) {
        // The host renames its finished report into place, so a file that opens here is complete.
        // The deadline is checked after the attempt, so even a zero timeout looks once.
        std::ifstream file(path, std::ios::binary);
        if (file) {
            std::stringstream text;
            text << file.rdbuf();
            return parseReport(text.str());
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitUntilGone(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack
        // of permission means it does, so only ESRCH counts as gone. A zombie still answers, hence
        // the second test.
        if ((::kill(pid, 0) != 0 && errno == ESRCH) || isZombie(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qvtest
