// The log record of one login-flow resolution. It writes the resolution's one INFO line when it
// is destroyed, however the resolution ends:
//   "Login flow resolved for '<logon name>': <result> (<details>) in <ms>ms"
// The elapsed time is read from the machine's steady clock, so tests can hold it.
#pragma once

#include <string>

#include "runtime/steady_wait.h"

namespace nc::LoginFlow {

class ResolutionLogger {
public:
    ResolutionLogger();
    // Writes the line; never lets an exception out.
    ~ResolutionLogger();
    ResolutionLogger(const ResolutionLogger&) = delete;
    ResolutionLogger& operator=(const ResolutionLogger&) = delete;

    void setLogonName(std::string logonName) { logonName_ = std::move(logonName); }
    // Appends "<reason>=<value>", with ", " before every entry but the first.
    void addDetail(const std::string& reason, const std::string& value);
    void setResult(std::string result) { result_ = std::move(result); }

private:
    SteadyClock::time_point start_;
    std::string logonName_;
    std::string details_;
    std::string result_;
};

}  // namespace nc::LoginFlow
