// The program's classes over the recording back end: the back end installed, a global command
// line made from the test's arguments, everything released at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser_host/cef/cef_command_line.h"
#include "browser_host/host_app.h"
#include "tests/browser_host/recording_backend.h"

namespace qvcef::testing {

class HostFixture : public ::testing::Test {
protected:
    ~HostFixture() override
    {
        backend.Shutdown();
        SetGlobalCommandLine(nullptr);
    }

    // What OnContextInitialized does for a process started with these arguments.
    void startWith(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "qvcef");
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        const CefMainArgs args(static_cast<int>(argv.size()), argv.data());
        SetGlobalCommandLine(&args);
        CefRefPtr<HostApp> app(new HostApp);
        app->OnContextInitialized();
    }

    FakeBrowser& browser(std::size_t index = 0)
    {
        if (backend.browsers.size() <= index) throw std::runtime_error("no such browser");
        return *backend.browsers[index];
    }

    RecordingBackend backend;
    BackendScope scope{backend};
};

}  // namespace qvcef::testing
