// An X display of the test's own for window tests: Xvfb on a free display number, and probes
// that read what a program put on its windows, take screenshots and send the input a user would.
//
// No window manager runs: the probes read the properties and states a toolkit sets on its
// windows before mapping them. One display per test process; its rows share it. The test
// exports DISPLAY (name()) before it starts any thread.
//
//     qvtest::XvfbDisplay display;              // throws XDisplayUnavailable with the reason
//     setenv("DISPLAY", display.name().c_str(), 1);
//     auto window = display.waitForWindow("Password reset", 30s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qvtest {

// No display could be made (Xvfb missing, or not up within its bound): the test skips with
// what() as the reason.
class XDisplayUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A window as the probes see it: an X window id.
using XWindowId = unsigned long;

struct XGeometry {
    int x = 0;  // on the root window
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const XGeometry&) const = default;
};

// A screenshot: pixels as 0xRRGGBB, row by row.
struct XImageRgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // Whether every pixel has the same colour.
    bool oneColour() const;
    // Writes the image as an 8-bit RGB PNG; throws std::runtime_error when it cannot.
    void savePng(const std::string& path) const;
};

// A modifier or key by its X keysym name ("Control_L", "Shift_L", "Alt_L", "F5", "n", "Left").
struct XKeyChord {
    std::vector<std::string> modifiers;
    std::string key;
};

class XvfbDisplay {
public:
    // Starts Xvfb (1024 × 768 × 24, no TCP) on a display number it picks, dying with the test
    // process, and connects to it. Throws XDisplayUnavailable when Xvfb is missing or does not
    // report its display within 10 s.
    XvfbDisplay();
    // Closes the connection and stops Xvfb by its process id: SIGTERM, a bounded wait, SIGKILL.
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":<number>"
    pid_t serverPid() const { return server_; }

    // The top-level windows: children of the root that are mapped (`mappedOnly`) or all of them,
    // override-redirect ones (menus, pop-ups) included.
    std::vector<XWindowId> topLevelWindows(bool mappedOnly = true) const;
    // The mapped override-redirect windows (menus, tool tips, pop-ups).
    std::vector<XWindowId> overrideRedirectWindows() const;
    // The mapped top-level windows that are not override-redirect.
    std::vector<XWindowId> applicationWindows() const;

    // The first top-level window (mapped or not) whose _NET_WM_NAME or WM_NAME is `title`;
    // polled at short intervals up to `timeout`.
    std::optional<XWindowId> waitForWindow(const std::string& title,
                                           std::chrono::milliseconds timeout) const;
    // Polls `condition` at short intervals (20 ms) up to `timeout`; whether it held.
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    std::string title(XWindowId window) const;  // _NET_WM_NAME, else WM_NAME; empty for none
    std::optional<pid_t> pid(XWindowId window) const;  // _NET_WM_PID
    std::optional<XGeometry> geometry(XWindowId window) const;
    bool mapped(XWindowId window) const;
    bool exists(XWindowId window) const;
    std::vector<std::string> netWmState(XWindowId window) const;  // atom names
    std::optional<int> initialState(XWindowId window) const;     // WM_HINTS (3: iconic)
    // _NET_WM_ICON: width, height, then width × height ARGB pixels, for each image.
    std::vector<std::uint32_t> netWmIcon(XWindowId window) const;

    // The window's content as the server holds it; throws std::runtime_error when it cannot.
    XImageRgb screenshot(XWindowId window) const;

    // A click at (x, y) of the window (button 1 left, 3 right).
    void click(XWindowId window, int x, int y, int button = 1) const;
    // The pointer moved over (x, y) of the window, the buttons as they are: moves while a
    // button is held are a drag.
    void movePointer(XWindowId window, int x, int y) const;
    // The button pressed (or released) where the pointer is.
    void setButton(bool pressed, int button = 1) const;
    // Moves the pointer over the window and presses and releases the chord.
    void press(XWindowId window, const XKeyChord& chord) const;
    // The close a window manager sends when the user clicks the close box (WM_DELETE_WINDOW).
    void requestClose(XWindowId window) const;

private:
    // Closes the connection and stops Xvfb, as far as they were made.
    void stop();
    void sync() const;
    // The mapped top-level windows that are override-redirect, or those that are not.
    std::vector<XWindowId> mappedWindows(bool overrideRedirect) const;

    pid_t server_ = -1;
    std::string name_;
    void* display_ = nullptr;  // the probes' connection (Display*)
};

}  // namespace qvtest
