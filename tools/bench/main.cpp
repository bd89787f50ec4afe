// qvbench, the helper of scripts/bench:
//
//   qvbench code --users FILE --user ID --factor ID --time SECONDS
//       the passcode of a time-based OATH factor of the test identity server's users file for the
//       time step of SECONDS since 1970 (what a user's authenticator app shows then)
//   qvbench open-time --profile FILE --machine-root DIR [--times N]
//       sets the simulated machine up from the profile (as qvlogonui does) and prints the median
//       real time of one open of its encrypted databases (.qvconf, .qvpref, .qvdata, those that
//       exist) with the key derivation, each opened N times (default 5)
//   qvbench spread [--decimals N]
//       reads numbers from the standard input and prints their median and spread
//   qvbench profile --from FILE --url URL --monotonic-rate R [--log-level N] [--system-time S]
//                   [--login-attempt-minutes M] [--sign-count C]
//       prints the machine profile FILE pointed at the identity server URL, with the log level N
//       (default 3), the simulated monotonic clocks running R times as fast as real time, the
//       system time held at S seconds since 1970, the sign-in attempt's time limit M minutes and
//       the security keys' signature counters starting from C when given (road_profile.h)
//
// Exit status 0; 1 when the work failed; 2 for a bad command line.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tools/bench/database_open_timer.h"
#include "tools/bench/road_profile.h"
#include "tools/bench/statistics.h"
#include "tools/bench/totp_code.h"
#include "tools/logonui/profile.h"
#include "tools/testidp/config_file.h"

namespace {

constexpr char kUsage[] =
    "usage: qvbench code --users FILE --user ID --factor ID --time SECONDS\n"
    "       qvbench open-time --profile FILE --machine-root DIR [--times N]\n"
    "       qvbench spread [--decimals N]   (numbers on the standard input)\n"
    "       qvbench profile --from FILE --url URL --monotonic-rate R [--log-level N]\n"
    "                       [--system-time SECONDS] [--login-attempt-minutes M] [--sign-count C]";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "--name value" pairs; each name at most once and among `known`.
std::map<std::string, std::string> options(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& known)
{
    std::map<std::string, std::string> found;
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("unknown option " + name);
        if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
        if (!found.emplace(name, arguments[i + 1]).second) throw UsageError(name + " given twice");
    }
    return found;
}

const std::string& required(const std::map<std::string, std::string>& found,
                            const std::string& name)
{
    const auto it = found.find(name);
    if (it == found.end()) throw UsageError(name + " is missing");
    return it->second;
}

long long number(const std::string& text, long long lowest, long long highest)
{
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < lowest || value > highest)
        throw UsageError("'" + text + "' is not a number from " + std::to_string(lowest) +
                         " to " + std::to_string(highest));
    return value;
}

int code(const std::vector<std::string>& arguments)
{
    const auto found = options(arguments, {"--users", "--user", "--factor", "--time"});
    const long long time = number(required(found, "--time"), 0, 1LL << 40);
    const auto config = qvtestidp::loadServerConfig(required(found, "--users"));
    const auto user = config.users.find(required(found, "--user"));
    if (user == config.users.end()) throw std::runtime_error("no such user in the users file");
    const auto seed = user->second.oath.find(required(found, "--factor"));
    if (seed == user->second.oath.end())
        throw std::runtime_error("the user has no OATH seed for that factor");
    std::cout << qvbench::totpCode(seed->second, time) << "\n";
    return 0;
}

int openTime(const std::vector<std::string>& arguments)
{
    const auto found = options(arguments, {"--profile", "--machine-root", "--times"});
    const int times =
        found.count("--times") != 0 ? static_cast<int>(number(found.at("--times"), 1, 1000)) : 5;
    const auto profile = qvlogonui::loadProfile(required(found, "--profile"));
    qvsim::setMachineRoot(required(found, "--machine-root"));
    qvlogonui::applyProfile(profile);

    std::string folder;
    if (nc::path::getApplicationDataPath(&folder) != 0)
        throw std::runtime_error("the machine has no program-data folder");
    std::vector<double> milliseconds;
    int files = 0;
    for (const char* name : {".qvconf", ".qvpref", ".qvdata"}) {
        const std::string path = nc::path::join(folder, name);
        if (!nc::path::fileExists(path)) continue;
        ++files;
        for (const auto span : qvbench::timeDatabaseOpens(path, times))
            milliseconds.push_back(static_cast<double>(span.count()) / 1e6);
    }
    if (milliseconds.empty()) throw std::runtime_error("no database file in " + folder);
    std::cout << qvbench::spreadText(qvbench::spreadOf(milliseconds), 3) << " ms (" << files
              << " files, " << times << " opens each)\n";
    return 0;
}

int spread(const std::vector<std::string>& arguments)
{
    const auto found = options(arguments, {"--decimals"});
    const int decimals =
        found.count("--decimals") != 0 ? static_cast<int>(number(found.at("--decimals"), 0, 9)) : 3;
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    std::cout << qvbench::spreadText(qvbench::spreadOf(qvbench::parseValues(input)), decimals)
              << "\n";
    return 0;
}

int profile(const std::vector<std::string>& arguments)
{
    const auto found = options(arguments, {"--from", "--url", "--monotonic-rate", "--log-level",
                                           "--system-time", "--login-attempt-minutes",
                                           "--sign-count"});
    qvbench::RoadSettings settings;
    settings.serverUrl = required(found, "--url");
    settings.monotonicRate =
        static_cast<double>(number(required(found, "--monotonic-rate"), 1, 1000000));
    if (found.count("--log-level") != 0)
        settings.logLevel = static_cast<int>(number(found.at("--log-level"), 0, 9));
    if (found.count("--system-time") != 0)
        settings.systemTime = number(found.at("--system-time"), 0, 1LL << 40);
    if (found.count("--sign-count") != 0)
        settings.signCount =
            static_cast<std::uint32_t>(number(found.at("--sign-count"), 0, 0xFFFFFFF0LL));
    if (found.count("--login-attempt-minutes") != 0)
        settings.loginAttemptMinutes = number(found.at("--login-attempt-minutes"), 1, 1LL << 31);
    std::ifstream file(required(found, "--from"));
    if (!file) throw std::runtime_error("cannot read " + found.at("--from"));
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::cout << qvbench::roadProfile(text, settings);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The tool's own copy of the module's logging, which setting the machine up and the opens
    // write through: warnings and errors only, so that tracing does not count as open time.
    nc::logging::exchangeLevel(nc::logging::WARN);
    try {
        if (arguments.empty()) throw UsageError("no command");
        if (arguments[0] == "code") return code(arguments);
        if (arguments[0] == "open-time") return openTime(arguments);
        if (arguments[0] == "spread") return spread(arguments);
        if (arguments[0] == "profile") return profile(arguments);
        throw UsageError("unknown command " + arguments[0]);
    } catch (const UsageError& e) {
        std::cerr << "qvbench: " << e.what() << "\n" << kUsage << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "qvbench: " << e.what() << std::endl;
        return 1;
    }
}
