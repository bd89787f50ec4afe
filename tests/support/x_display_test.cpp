// The test display and its probes, against a window this test makes with Xlib itself: what the
// probes read is what the client set, the screenshot holds what it drew, and the input and the
// close request reach it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace std::chrono_literals;
using qvtest::XvfbDisplay;

// A client's window: 300 × 200 at (40, 30), its title, pid, states, icon and initial state set
// as a toolkit sets them, filled with one colour and a red square at (10, 10).
class ClientWindow {
public:
    // All requests go out on one connection and are handled in order, so the properties are in
    // place before the window is mapped. The XSync at the end waits for the server, so the window
    // can be probed from another connection as soon as the constructor returns.
    explicit ClientWindow(const std::string& displayName)
        : display_(XOpenDisplay(displayName.c_str()), XCloseDisplay)
    {
        // XOpenDisplay reports failure with null, for which the unique_ptr never calls
        // XCloseDisplay.
        if (!display_) throw std::runtime_error("cannot connect");
        Display* d = display_.get();
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x1E6BD6;
        // nextEvent can find input events only of the kinds selected here. ClientMessage has no
        // mask bit, so the close request needs none.
        attributes.event_mask =
            ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | ExposureMask;
        window_ = XCreateWindow(d, DefaultRootWindow(d), 40, 30, 300, 200, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        const std::string title = "Probe window";
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        // Xlib takes format-32 property data as an array of long, even where a long has 64 bits. A
        // pid_t passed directly would be read past its end there.
        const long pid = getpid();
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        const long states[] = {static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False))};
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(states), 1);
        // Width, height, then one ARGB value per pixel: 2 × 1 pixels make 2 + 2 = 4 elements, the
        // count passed below.
        const long icon[] = {2, 1, 0xFF112233, 0xFF445566};
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(icon), 4);
        XWMHints hints{};
        // initial_state counts only when its flag is set; without StateHint a reader has to ignore
        // it.
        hints.flags = StateHint;
        hints.initial_state = IconicState;
        XSetWMHints(d, window_, &hints);
        Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(d, window_, &deleteWindow, 1);
        XMapWindow(d, window_);
        XSync(d, False);
    }

    Window id() const { return window_; }
    // An atom is the same number for all clients of one server, so the result can be compared with
    // atoms that arrive in events from another connection.
    Atom atom(const char* name) const { return XInternAtom(display_.get(), name, False); }

    // Covers x and y from 10 to 29, so (15, 15) is red and (200, 150) keeps the background. The
    // XSync makes sure the server has drawn the square before another connection takes a
    // screenshot.
    void drawRedSquare()
    {
        Display* d = display_.get();
        GC gc = XCreateGC(d, window_, 0, nullptr);
        XSetForeground(d, gc, 0xFF0000);
        XFillRectangle(d, window_, gc, 10, 10, 20, 20);
        XFreeGC(d, gc);
        XSync(d, False);
    }

    // The next event of `type` that arrives within `timeout`.
    std::optional<XEvent> nextEvent(int type, std::chrono::milliseconds timeout)
    {
        // Events of other types that come before the match are thrown away, and those after it
        // stay queued. Callers must therefore ask in the order of arrival: waiting for a release
        // first would lose the press before it. Empty means that the timeout passed.
        std::optional<XEvent> found;
        XvfbDisplay::waitUntil(
            [&] {
                while (XPending(display_.get()) > 0) {
                    XEvent event;
                    XNextEvent(display_.get(), &event);
                    if (event.type == type) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    // Closing the connection also destroys the window on the server, so there is no destructor to
    // do it.
    std::unique_ptr<Display, int (*)(Display*)> display_;
    Window window_ = 0;
};

// The steps share one display and one client and build on each other: the window must be found
// before it is probed, and each input step reads its events before the next step sends more.
TEST(XvfbDisplayProbes, ReadWhatAClientSetAndSendWhatAUserWould)
{
    std::unique_ptr<XvfbDisplay> display;
    // A machine that cannot provide the display skips the test instead of failing it; other
    // exceptions still fail it.
    try {
        display = std::make_unique<XvfbDisplay>();
    } catch (const qvtest::XDisplayUnavailable& unavailable) {
        GTEST_SKIP() << unavailable.what();
    }
    EXPECT_TRUE(display->name().starts_with(":")) << display->name();
    EXPECT_TRUE(display->applicationWindows().empty());

    auto client = std::make_unique<ClientWindow>(display->name());
    const auto window = display->waitForWindow("Probe window", 10s);
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, client->id());
    EXPECT_EQ(display->title(*window), "Probe window");
    // The client lives in the test's own process, so its pid is the test's.
    EXPECT_EQ(display->pid(*window), getpid());
    EXPECT_EQ(display->geometry(*window), (qvtest::XGeometry{40, 30, 300, 200}));
    EXPECT_EQ(display->netWmState(*window), std::vector<std::string>{"_NET_WM_STATE_ABOVE"});
    EXPECT_EQ(display->initialState(*window), IconicState);
    EXPECT_EQ(display->netWmIcon(*window),
              (std::vector<std::uint32_t>{2, 1, 0xFF112233, 0xFF445566}));
    EXPECT_EQ(display->applicationWindows(), std::vector<qvtest::XWindowId>{*window});
    EXPECT_TRUE(display->overrideRedirectWindows().empty());
    // This window never appears, so the wait runs its full length; hence the short bound.
    EXPECT_FALSE(display->waitForWindow("Another", 50ms));

    client->drawRedSquare();
    const qvtest::XImageRgb shot = display->screenshot(*window);
    EXPECT_EQ(shot.width, 300);
    EXPECT_EQ(shot.at(15, 15), 0xFF0000u);
    EXPECT_EQ(shot.at(200, 150), 0x1E6BD6u);
    EXPECT_FALSE(shot.oneColour());
    qvtest::TempDir folder;
    const std::string png = folder.file("shot.png");
    shot.savePng(png);
    const std::string bytes = qvtest::readFile(png);
    // The checks below index up to byte 23, so a shorter file has to stop the test here.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // IHDR's width and height, big-endian, at bytes 16 and 20.
    EXPECT_EQ(static_cast<unsigned char>(bytes[18]) * 256 + static_cast<unsigned char>(bytes[19]), 300);
    // Both sizes fit in the low two of their four bytes: the width is 1 * 256 + 44 = 300, the
    // height 0 * 256 + 200.
    EXPECT_EQ(static_cast<unsigned char>(bytes[22]) * 256 + static_cast<unsigned char>(bytes[23]), 200);

    display->click(*window, 50, 60, 3);
    const auto press = client->nextEvent(ButtonPress, 5s);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xbutton.button, 3u);
    EXPECT_EQ(press->xbutton.x, 50);
    EXPECT_EQ(press->xbutton.y, 60);

    // A drag: pressed at one point, moved with the button held, released at another.
    display->movePointer(*window, 20, 25);
    display->setButton(true);
    display->movePointer(*window, 120, 90);
    display->setButton(false);
    // Waiting for the press also discards the motion to (20, 25) queued before it, so the next
    // MotionNotify is the move made with the button down.
    const auto held = client->nextEvent(ButtonPress, 5s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->xbutton.button, 1u);
    EXPECT_EQ(held->xbutton.x, 20);
    EXPECT_EQ(held->xbutton.y, 25);
    const auto moved = client->nextEvent(MotionNotify, 5s);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->xmotion.x, 120);
    EXPECT_EQ(moved->xmotion.y, 90);
    // The state field holds the buttons that were down just before the event, which is what tells
    // a drag from a plain move.
    EXPECT_TRUE(moved->xmotion.state & Button1Mask);
    const auto released = client->nextEvent(ButtonRelease, 5s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->xbutton.x, 120);

    display->requestClose(*window);
    const auto close = client->nextEvent(ClientMessage, 5s);
    ASSERT_TRUE(close);
    // The first data element of the message names the protocol that is meant.
    EXPECT_EQ(static_cast<Atom>(close->xclient.data.l[0]), client->atom("WM_DELETE_WINDOW"));

    display->press(*window, {{"Control_L"}, "n"});
    const auto key = client->nextEvent(KeyPress, 5s);  // the modifier's press comes first
    ASSERT_TRUE(key);
    EXPECT_EQ(key->xkey.window, client->id());

    // The display is stopped by its process id and reaped (its clients gone first).
    client.reset();
    // Read before the reset, since the display object that knows the id is gone afterwards.
    const pid_t server = display->serverPid();
    display.reset();
    // Signal 0 only tests whether the process exists. An exited child that had not been reaped
    // would still exist and give 0, so -1 shows that it was reaped too.
    EXPECT_EQ(kill(server, 0), -1);
}

}  // namespace
