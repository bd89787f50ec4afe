// qvtestidp: the test identity server as a program, for the demo and manual runs.
//
//   qvtestidp --users FILE [--port N] [--ca-out PATH] [--plain]
//
// Serves the users file's realm (config_file.h) on 127.0.0.1 over HTTPS with a test CA and a
// server certificate for localhost and 127.0.0.1 made at start (the CA's PEM goes to --ca-out),
// or over plain HTTP with --plain, with the password-reset page at "<URL>/sspr". Prints
// "listening <URL>" once it serves, a line on the standard error stream for every request once it
// is answered, with the time spent answering it, and exits 0 on SIGINT or SIGTERM. Exit status 1:
// the users file or the server could not be set up; 2: a bad command line.
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/testcerts/certificate_maker.h"
#include "tools/testidp/config_file.h"
#include "tools/testidp/request_line.h"
#include "tools/testidp/test_identity_server.h"

namespace {

struct CommandLine {
    std::string usersFile;
    std::uint16_t port = 0;
    std::string caOut;
    bool plain = false;
};

constexpr char kUsage[] = "usage: qvtestidp --users FILE [--port N] [--ca-out PATH] [--plain]";

std::optional<std::uint16_t> parsePort(const std::string& text)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<CommandLine> parse(const std::vector<std::string>& arguments)
{
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--plain") {
            line.plain = true;
            continue;
        }
        if (i + 1 >= arguments.size()) return std::nullopt;
        const std::string& value = arguments[++i];
        if (option == "--users") {
            line.usersFile = value;
        } else if (option == "--ca-out") {
            line.caOut = value;
        } else if (option == "--port") {
            const auto port = parsePort(value);
            if (!port) return std::nullopt;
            line.port = *port;
        } else {
            return std::nullopt;
        }
    }
    if (line.usersFile.empty() || (line.plain && !line.caOut.empty())) return std::nullopt;
    return line;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

// One line per answered request, once its answer is over (request_line.h).
void report(const qvtestidp::RequestRecord& record)
{
    std::cerr << qvtestidp::requestLine(record) << std::endl;
}

int serve(const CommandLine& line, const sigset_t& stopSignals)
{
    qvtestidp::ServerConfig config = qvtestidp::loadServerConfig(line.usersFile);
    std::unique_ptr<qvtestidp::TestIdentityServer> server;
    if (line.plain) {
        server = std::make_unique<qvtestidp::TestIdentityServer>(std::move(config), line.port);
    } else {
        const auto certificates =
            qvtestcerts::makeLoopbackCertificates("Quorvane Test Identity CA");
        if (!line.caOut.empty()) writeFile(line.caOut, certificates.caPem);
        server = std::make_unique<qvtestidp::TestIdentityServer>(
            std::move(config),
            qvtestserver::TlsIdentity{certificates.serverPem, certificates.serverKeyPem, {}},
            line.port);
    }
    server->setObserver(report);
    std::cout << "listening " << server->baseUrl() << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto line = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!line) {
        std::cerr << kUsage << std::endl;
        return 2;
    }
    // Blocked before the server's threads start, so that they inherit the mask and only sigwait
    // takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        return serve(*line, stopSignals);
    } catch (const std::exception& e) {
        std::cerr << "qvtestidp: " << e.what() << std::endl;
        return 1;
    }
}
