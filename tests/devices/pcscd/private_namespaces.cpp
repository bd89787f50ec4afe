/*
 * Checks whether a process may have network and mount namespaces of its own, and moves the calling
 * process into them. unavailableReason leaves its caller's namespaces as they are, since it tries
 * unshare in a forked child; enterPrivateNamespaces changes the caller itself and gives no way
 * back. Its steps build on each other: unshare, private mounts, the tmpfs, then loopback, and a
 * failing step throws with the errno text.
 */
#include "tests/devices/pcscd/private_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/devices/pcscd/pcscd_daemon.h"

namespace qvtest::pcscd {
namespace {

[[noreturn]] void fail(const std::string& step)
{
    throw std::runtime_error(step + ": " + std::strerror(errno));
}

// The loopback interface of a new network namespace is down.
void bringLoopbackUp()
{
    // The socket is just a handle for the interface ioctls; nothing is sent through it.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket for the loopback interface");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that IFF_UP is added to them and the others are kept.
    const bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    // close may overwrite errno, which fail turns into its message.
    const int saved = errno;
    ::close(sock);
    errno = saved;
    if (!up) fail("bringing the loopback interface up");
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }
bool readable(const char* path) { return ::access(path, R_OK) == 0; }

}  // namespace

std::string unavailableReason()
{
    if (::geteuid() != 0) return "needs root, for network and mount namespaces of its own";
    if (!executable(kDaemon)) return std::string("needs pcscd (") + kDaemon + "; scripts/setup installs it)";
    if (!readable(kVpcdDriver))
        return std::string("needs vpcd's driver (") + kVpcdDriver + "; scripts/setup installs vsmartcard-vpcd)";
    // Whether this kernel and this container let us have the namespaces, tried in a child.
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork to try the namespaces";
    // _exit ends the child without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (child == 0) ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the kernel or container refuses new network and mount namespaces (unshare)";
    return "";
}

void enterPrivateNamespaces(const std::string& socketFolder)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
    // Nothing mounted from here on reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making the mounts private");
    // This has to follow the private remount, or the tmpfs could propagate to the machine's own
    // mount namespace.
    if (::mount("tmpfs", socketFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        fail("mounting a tmpfs on " + socketFolder);
    bringLoopbackUp();
}

}  // namespace qvtest::pcscd
