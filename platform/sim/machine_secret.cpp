#include "platform/sim/machine_secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/sim/machine.h"

namespace qvsim::detail {
namespace {

// Secrets of a machine without a root, for the life of the process (a reset keeps them: a
// machine keeps its keys).
std::mutex memoryMutex;
std::map<std::string, MachineSecret> memorySecrets;

std::optional<MachineSecret> randomSecret()
{
    MachineSecret secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return std::nullopt;
    return secret;
}

bool readExactly(const std::string& path, MachineSecret& secret)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == secret.size();
}

bool writeAll(int fd, const MachineSecret& secret)
{
    std::size_t written = 0;
    while (written < secret.size()) {
        const ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the secret's file, or makes it. A new secret is written to a file of this process's own
// and linked into place, so that of two processes (or threads) making it at once one wins and
// both use the winner's.
std::optional<MachineSecret> fileSecret(const std::string& root, const std::string& name)
{
    const std::string folder = root + "/.machine-secrets";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + name + ".key";
    MachineSecret secret{};
    if (readExactly(path, secret)) return secret;

    auto made = randomSecret();
    if (!made) return std::nullopt;
    static std::atomic<unsigned> counter{0};
    const std::string draft =
        path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const bool written = writeAll(fd, *made) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && ::link(draft.c_str(), path.c_str()) == 0;
    ::unlink(draft.c_str());
    if (linked) return made;
    OPENSSL_cleanse(made->data(), made->size());
    if (readExactly(path, secret)) return secret;  // another maker won
    return std::nullopt;
}

}  // namespace

std::optional<MachineSecret> machineSecret(const std::string& name)
{
    const std::string root = qvsim::machineRoot();
    if (!root.empty()) return fileSecret(root, name);
    std::lock_guard lock(memoryMutex);
    auto it = memorySecrets.find(name);
    if (it == memorySecrets.end()) {
        auto made = randomSecret();
        if (!made) return std::nullopt;
        it = memorySecrets.emplace(name, *made).first;
        OPENSSL_cleanse(made->data(), made->size());
    }
    return it->second;
}

}  // namespace qvsim::detail
