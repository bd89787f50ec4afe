// pcscd for the integration test: the daemon in the foreground, with a reader configuration
// folder of its own that holds only vpcd's entry, its log in the test's folder. The object owns
// the daemon by its process id and stops only that process. Run it only inside the private
// namespaces (private_namespaces.h): the daemon's socket is at the fixed place
// /run/pcscd/pcscd.comm.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvtest::pcscd {

inline constexpr const char* kDaemon = "/usr/sbin/pcscd";
// Where Debian's vsmartcard-vpcd installs its reader driver.
inline constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// vpcd's first reader waits for a virtual card on this port (the entry's channel); the second
// reader on the next one.
inline constexpr unsigned short kVpcdPort = 35963;
// The names pcscd gives vpcd's two readers, as the W and A functions of WinSCard take them.
inline constexpr const char16_t* kFirstReader = u"Virtual PCD 00 00";
inline constexpr const char16_t* kSecondReader = u"Virtual PCD 00 01";
inline constexpr const char* kFirstReaderUtf8 = "Virtual PCD 00 00";
inline constexpr const char* kSecondReaderUtf8 = "Virtual PCD 00 01";

class PcscdDaemon {
public:
    // Writes the configuration into `folder`, starts pcscd and waits (30 s at most) until its
    // socket is there; throws std::runtime_error with the daemon's log otherwise.
    explicit PcscdDaemon(const std::string& folder);
    // Stops the daemon (SIGTERM, then SIGKILL after 10 s) and reaps it.
    ~PcscdDaemon();
    PcscdDaemon(const PcscdDaemon&) = delete;
    PcscdDaemon& operator=(const PcscdDaemon&) = delete;

    pid_t pid() const { return pid_; }
    // What the daemon logged so far.
    std::string log() const;
    // Stops the daemon now; true when it ended by itself after SIGTERM.
    bool stop();

private:
    std::string logPath_;
    pid_t pid_ = -1;
};

}  // namespace qvtest::pcscd
