#include "tests/support/private_trust.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/process_resources.h"

namespace qvtest {
namespace {

std::string why(const std::string& step) { return step + ": " + std::strerror(errno); }

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

std::optional<std::string> readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A mount namespace of this process's own, its mounts private so nothing leaks back.
std::optional<std::string> enterNamespaces()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWNS)");
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return why("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return why("mapping the test's ids");
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return why("making the mounts private");
    return std::nullopt;
}

// Mounts a copy of the bundle text `system` with `ca` added read-only over the system bundle.
// The copy lives in a folder every account can enter, so that programs started under another
// account read it too; once mounted, the mount holds it and the folder goes. `beforeMount` runs
// between writing the copy and mounting it (entering the namespace the first time).
template <typename BeforeMount>
std::optional<std::string> mountBundle(std::string text, const std::string& ca, BeforeMount beforeMount)
{
    char folder[] = "/tmp/qvtrust-XXXXXX";
    if (mkdtemp(folder) == nullptr) return why("mkdtemp");
    const std::string bundle = std::string(folder) + "/ca-certificates.crt";
    const auto cleanUp = [&] {
        unlink(bundle.c_str());
        rmdir(folder);
    };
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ca;
    if (chmod(folder, 0755) != 0 || !writeText(bundle, text) || chmod(bundle.c_str(), 0644) != 0) {
        const std::string reason = why("writing the bundle");
        cleanUp();
        return reason;
    }
    if (auto refused = beforeMount()) {
        cleanUp();
        return refused;
    }
    if (mount(bundle.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0) {
        const std::string reason = why("bind-mounting the bundle");
        cleanUp();
        return reason;
    }
    if (mount(nullptr, kSystemCaBundle, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        const std::string reason = why("making the bundle read-only");
        cleanUp();
        return reason;
    }
    cleanUp();
    return std::nullopt;
}

std::mutex trustMutex;
bool entered = false;

}  // namespace

std::optional<std::string> enterPrivateTrust(const std::string& caPemPath)
{
    const std::lock_guard lock(trustMutex);
    if (entered) return std::nullopt;
    if (processResources().threads != 1) return "the test process has more than one thread";
    const auto system = readText(kSystemCaBundle);
    if (!system) return std::string("cannot read ") + kSystemCaBundle;
    const auto ca = readText(caPemPath);
    if (!ca) return "cannot read " + caPemPath;
    if (auto refused = mountBundle(*system, *ca, enterNamespaces)) return refused;
    entered = true;
    return std::nullopt;
}

std::optional<std::string> addToPrivateTrust(const std::string& caPemPath)
{
    const std::lock_guard lock(trustMutex);
    if (!entered) return std::string("the private trust was not entered");
    const auto current = readText(kSystemCaBundle);
    if (!current) return std::string("cannot read ") + kSystemCaBundle;
    const auto ca = readText(caPemPath);
    if (!ca) return "cannot read " + caPemPath;
    // The mounted copy's file is gone, and nothing mounts over a removed file: the new copy
    // takes the previous one's place.
    return mountBundle(*current, *ca, [] {
        if (umount2(kSystemCaBundle, MNT_DETACH) != 0)
            return std::optional<std::string>(why("unmounting the previous bundle"));
        return std::optional<std::string>();
    });
}

}  // namespace qvtest
