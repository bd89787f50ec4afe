/*
 * Runs one pcscd as a child process, from its configuration to its end. The constructor writes the
 * reader entry, forks, and polls until the socket file exists or the child has died. pid_ ties the
 * methods together: in the parent it is the id of a child not yet reaped, or -1, so stop() can be
 * called again and the destructor can follow an explicit stop.
 */
#include "tests/devices/pcscd/pcscd_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvtest::pcscd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSocket = "/run/pcscd/pcscd.comm";

// Waits (in real time, bounded) for the child to end; true when it did.
bool reaped(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A negative result means there is no such child left to wait for, so it counts as ended
        // instead of being polled until the limit.
        if (done == pid || done < 0) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

PcscdDaemon::PcscdDaemon(const std::string& folder)
{
    const std::string configFolder = folder + "/reader.conf.d";
    ::mkdir(configFolder.c_str(), 0755);
    std::ostringstream entry;
    // The port goes out in hexadecimal both here and in CHANNELID: 35963 becomes 0x8c7b.
    entry << "FRIENDLYNAME \"Virtual PCD\"\n"
          << "DEVICENAME /dev/null:0x" << std::hex << kVpcdPort << "\n"
          << "LIBPATH " << kVpcdDriver << "\n"
          << "CHANNELID 0x" << std::hex << kVpcdPort << "\n";
    writeFile(configFolder + "/vpcd", entry.str());
    logPath_ = folder + "/pcscd.log";

    std::vector<std::string> arguments = {kDaemon, "--foreground", "--debug", "--config", configFolder};
    std::vector<char*> argv;
    // The pointers refer into the strings of `arguments`, which must stay unchanged until execv
    // has run.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec; the dup2 copies on the output streams stay open.
    const int logFile = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFile < 0) throw std::runtime_error("cannot create " + logPath_);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(logFile);
        throw std::runtime_error("cannot start pcscd: fork failed");
    }
    if (pid_ == 0) {
        ::dup2(logFile, STDOUT_FILENO);
        ::dup2(logFile, STDERR_FILENO);
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
        ::execv(kDaemon, argv.data());
        ::_exit(127);
    }
    ::close(logFile);

    const auto end = Clock::now() + std::chrono::seconds(30);
    while (::access(kSocket, F_OK) != 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child, so its id may be reused and must not be signalled
            // again.
            pid_ = -1;
            throw std::runtime_error("pcscd ended at start:\n" + this->log());
        }
        if (Clock::now() >= end) {
            // The destructor does not run when a constructor throws, so the daemon has to be ended
            // here.
            stop();
            throw std::runtime_error("pcscd's socket did not appear within 30 s:\n" + this->log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PcscdDaemon::~PcscdDaemon() { stop(); }

std::string PcscdDaemon::log() const
{
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PcscdDaemon::stop()
{
    if (pid_ < 0) return true;
    ::kill(pid_, SIGTERM);
    bool ended = reaped(pid_, std::chrono::seconds(10));
    if (!ended) {
        ::kill(pid_, SIGKILL);
        reaped(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    return ended;
}

}  // namespace qvtest::pcscd
