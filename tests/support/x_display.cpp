/*
 * Runs a private X server as a child process and works it through one Xlib connection, so window
 * tests can look at and drive a program from outside. The constructor forks Xvfb, reads its
 * display number from a pipe, connects and checks for XTest; stop() undoes this and serves both
 * the failed start and the destructor. The probes ask the server afresh on each call and keep no
 * window state, so a window that vanished yields an empty or false answer, or an exception where
 * the caller needs the window. Waiting is done by polling through waitUntil, and input goes in as
 * XTest events at root coordinates worked out from the window's current geometry.
 */
#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/program_run.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;

Display* asDisplay(void* display) { return static_cast<Display*>(display); }

// Windows come and go while the probes read them: an error about a window that went is an answer
// ("none"), not a reason to end the test process as Xlib's default handler would.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Polls without blocking until waitpid gives something other than 0, which means the child was
// reaped or cannot be waited for. If the bound passes first, SIGKILL cannot be caught, so the
// blocking waitpid that follows comes to an end and leaves no zombie.
void reapWithin(pid_t child, std::chrono::milliseconds bound)
{
    int status = 0;
    if (XvfbDisplay::waitUntil([&] { return waitpid(child, &status, WNOHANG) != 0; }, bound)) return;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

// One property of a window as items of `format` bits (32-bit items come as longs).
template <typename Item>
std::vector<Item> property(Display* display, XWindowId window, const char* name, Atom type)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // With False the atom is created when the server does not know it yet, so a name no program
    // has used leads to an absent property rather than to a None atom.
    const Atom atom = XInternAtom(display, name, False);
    std::vector<Item> items;
    // The length limit counts 32-bit units, so 1 << 20 reads at most 4 MiB. A property of another
    // type than the one asked for comes back with a count of 0, and the result is then empty, as
    // for a missing property.
    if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, type, &actualType, &format,
                           &count, &after, &data) != Success)
        return items;
    if (data != nullptr && actualType != None) {
        for (unsigned long i = 0; i < count; ++i) {
            // Xlib hands out 32-bit items in an array of long, which is 8 bytes per item on 64-bit
            // Linux. Stepping through it as 4-byte integers would read half of one item as the
            // next.
            if (format == 32)
                items.push_back(static_cast<Item>(reinterpret_cast<unsigned long*>(data)[i]));
            else if (format == 16)
                items.push_back(static_cast<Item>(reinterpret_cast<unsigned short*>(data)[i]));
            else
                items.push_back(static_cast<Item>(data[i]));
        }
    }
    if (data != nullptr) XFree(data);
    return items;
}

// Returns the property's bytes undecoded; the type the caller asks for decides which encodings are
// let through.
std::string textProperty(Display* display, XWindowId window, const char* name, Atom type)
{
    const auto bytes = property<unsigned char>(display, window, name, type);
    return std::string(bytes.begin(), bytes.end());
}

// Owns the file and the libpng structures, so that each throw in savePng releases whatever was
// made up to then. The libpng structures go before the file they write to is closed.
struct PngWriter {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter()
    {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

bool XvfbDisplay::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so a timeout of 0 still gives it one try, and
        // it gets a last try after the sleep that crosses the deadline. The call can therefore
        // outlast the timeout by one sleep and the condition's own running time.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool XImageRgb::oneColour() const
{
    // An image without pixels counts as one colour: the loop body does not run, so front() is not
    // called on an empty vector.
    for (const std::uint32_t pixel : pixels)
        if (pixel != pixels.front()) return false;
    return true;
}

void XImageRgb::savePng(const std::string& path) const
{
    PngWriter writer;
    writer.file = std::fopen(path.c_str(), "wb");
    if (writer.file == nullptr) throw std::runtime_error("cannot write " + path);
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr) throw std::runtime_error("cannot make a PNG writer");
    // The row is allocated before setjmp, so a jump back from libpng finds it fully built and the
    // throw there frees it.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    // libpng reports an error in the calls below by jumping back to this point, where setjmp then
    // returns non-zero and the error turns into an exception.
    if (setjmp(png_jmpbuf(writer.png))) throw std::runtime_error("cannot write the PNG " + path);
    png_init_io(writer.png, writer.file);
    png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(width),
                 static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t pixel = at(x, y);
            // The narrowing casts keep the low 8 bits: 0x12AB34 gives 0x12 after the shift by 16,
            // 0xAB out of 0x12AB after the shift by 8, and 0x34 unshifted.
            row[static_cast<std::size_t>(x) * 3] = static_cast<png_byte>(pixel >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<png_byte>(pixel >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<png_byte>(pixel);
        }
        png_write_row(writer.png, row.data());
    }
    png_write_end(writer.png, nullptr);
}

XvfbDisplay::XvfbDisplay()
{
    static std::once_flag handlerSet;
    // The error handler belongs to the whole process, not to one connection, so it is set once and
    // before the first connection is opened.
    std::call_once(handlerSet, [] { XSetErrorHandler(ignoreError); });

    int ends[2];
    // Both ends close on exec, so Xvfb inherits neither of them; the child makes a separate copy
    // for the one descriptor Xvfb has to write to.
    if (pipe2(ends, O_CLOEXEC) != 0) throw XDisplayUnavailable("no pipe for Xvfb's display");
    const pid_t parent = getpid();
    server_ = fork();
    if (server_ < 0) {
        close(ends[0]);
        close(ends[1]);
        throw XDisplayUnavailable("cannot start Xvfb: fork failed");
    }
    if (server_ == 0) {
        // Only async-signal-safe calls until exec: the display dies with the test process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that ends after prctl. One that ended between fork and
        // prctl would send nothing, but the child then has a new parent, which this comparison
        // detects. Linux ties the signal to the thread that forked, so that thread has to live as
        // long as the display.
        if (getppid() != parent) _exit(127);
        const int writeEnd = fcntl(ends[1], F_DUPFD, 3);  // a copy without close-on-exec
        if (writeEnd < 0) _exit(127);
        char digits[16];
        int length = 0;
        // Writes the descriptor number by hand, since the usual formatting functions are not
        // async-signal-safe. Digits come out last first: 12 gives '2', '1', and the copy into
        // fdText turns them round to "12".
        for (int value = writeEnd; length == 0 || value > 0; value /= 10)
            digits[length++] = static_cast<char>('0' + value % 10);
        char fdText[16];
        for (int i = 0; i < length; ++i) fdText[i] = digits[length - 1 - i];
        fdText[length] = '\0';
        const int devNull = open("/dev/null", O_RDWR);
        // Sends Xvfb's output and error messages to /dev/null to keep them out of the test's own
        // output.
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        char* const argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), fdText,
                              const_cast<char*>("-screen"), const_cast<char*>("0"),
                              const_cast<char*>("1024x768x24"), const_cast<char*>("-nolisten"),
                              const_cast<char*>("tcp"), nullptr};
        execvp("Xvfb", argv);
        // Reached when exec failed; the parent recognises the status 127 below.
        _exit(127);
    }
    // The parent gives up its write end so that it does not itself hold the pipe open; the child's
    // exit can then show as end of file on the read end.
    close(ends[1]);
    // Xvfb writes its display number and a line feed to the descriptor once it serves.
    std::string unread;
    const std::optional<std::string> number = readLineFrom(ends[0], unread, 10s);
    close(ends[0]);
    if (!number || number->empty()) {
        // A child that has already exited is a zombie until waitpid, so the signal does not alter
        // its status and 127 can still be read. One that was still running ends by the signal,
        // WIFEXITED is false, and the other message is chosen.
        kill(server_, SIGKILL);
        int status = 0;
        waitpid(server_, &status, 0);
        // The process id is reaped and may be reused by the system, so it must not be signalled
        // again.
        server_ = -1;
        const bool missing = WIFEXITED(status) && WEXITSTATUS(status) == 127;
        throw XDisplayUnavailable(missing ? "Xvfb is not installed"
                                          : "Xvfb did not report a display within 10 s");
    }
    name_ = ":" + *number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        // An exception from a constructor means the destructor does not run, so the server has to
        // be stopped here by hand.
        stop();
        throw XDisplayUnavailable("cannot connect to Xvfb's display " + name_);
    }
    int event = 0, error = 0, major = 0, minor = 0;
    // The input methods depend on XTest; checking here lets the test skip at the start. The four
    // output values are required by the call and not used.
    if (!XTestQueryExtension(asDisplay(display_), &event, &error, &major, &minor)) {
        stop();
        throw XDisplayUnavailable("Xvfb's display has no XTest extension");
    }
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::stop()
{
    // The connection closes while the server still runs. Xlib's default handler for a lost
    // connection ends the process, and ignoreError does not cover that case. Resetting both
    // members afterwards makes a second call do nothing.
    if (display_ != nullptr) XCloseDisplay(asDisplay(display_));
    display_ = nullptr;
    if (server_ > 0) {
        kill(server_, SIGTERM);
        reapWithin(server_, 5s);
    }
    server_ = -1;
}

// Flushes the queued requests and waits until the server has handled them, errors included. False
// keeps events that have arrived in the queue.
void XvfbDisplay::sync() const { XSync(asDisplay(display_), False); }

std::vector<XWindowId> XvfbDisplay::topLevelWindows(bool mappedOnly) const
{
    Display* display = asDisplay(display_);
    sync();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<XWindowId> windows;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return windows;
    // The children come in stacking order, bottom first, and the result keeps that order. A window
    // destroyed since the query fails in mapped() and is left out.
    for (unsigned int i = 0; i < count; ++i)
        if (!mappedOnly || mapped(children[i])) windows.push_back(children[i]);
    if (children != nullptr) XFree(children);
    return windows;
}

// Reads the attributes again for each window listed, so one that disappears between the two
// requests is dropped instead of being sorted by stale data.
std::vector<XWindowId> XvfbDisplay::mappedWindows(bool overrideRedirect) const
{
    std::vector<XWindowId> windows;
    for (const XWindowId window : topLevelWindows()) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(asDisplay(display_), window, &attributes) &&
            static_cast<bool>(attributes.override_redirect) == overrideRedirect)
            windows.push_back(window);
    }
    return windows;
}

std::vector<XWindowId> XvfbDisplay::overrideRedirectWindows() const { return mappedWindows(true); }

std::vector<XWindowId> XvfbDisplay::applicationWindows() const { return mappedWindows(false); }

std::optional<XWindowId> XvfbDisplay::waitForWindow(const std::string& wanted,
                                                    std::chrono::milliseconds timeout) const
{
    // Set on a match alone, so it already tells success from timeout and waitUntil's result is not
    // needed.
    std::optional<XWindowId> found;
    waitUntil(
        [&] {
            // Passing false takes in windows that are not mapped yet. When several share the
            // title, the lowest in the stacking order wins.
            for (const XWindowId window : topLevelWindows(false))
                if (title(window) == wanted) {
                    found = window;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::string XvfbDisplay::title(XWindowId window) const
{
    Display* display = asDisplay(display_);
    std::string name =
        textProperty(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
    // The fallback also applies when _NET_WM_NAME is present but empty or not of type UTF8_STRING.
    // WM_NAME is accepted with any type because programs store it in different encodings.
    if (name.empty()) name = textProperty(display, window, "WM_NAME", AnyPropertyType);
    return name;
}

std::optional<pid_t> XvfbDisplay::pid(XWindowId window) const
{
    const auto items = property<unsigned long>(asDisplay(display_), window, "_NET_WM_PID", XA_CARDINAL);
    if (items.empty()) return std::nullopt;
    return static_cast<pid_t>(items.front());
}

std::optional<XGeometry> XvfbDisplay::geometry(XWindowId window) const
{
    Display* display = asDisplay(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent window, so the window's own origin (0,
    // 0) is translated to the root to get the screen position that the input methods add to.
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    return XGeometry{x, y, attributes.width, attributes.height};
}

bool XvfbDisplay::mapped(XWindowId window) const
{
    XWindowAttributes attributes{};
    // IsViewable asks that the window and its ancestors are mapped; a mapped window under an
    // unmapped parent does not count.
    return XGetWindowAttributes(asDisplay(display_), window, &attributes) &&
           attributes.map_state == IsViewable;
}

bool XvfbDisplay::exists(XWindowId window) const
{
    XWindowAttributes attributes{};
    sync();
    return XGetWindowAttributes(asDisplay(display_), window, &attributes) != 0;
}

std::vector<std::string> XvfbDisplay::netWmState(XWindowId window) const
{
    Display* display = asDisplay(display_);
    std::vector<std::string> names;
    // The property holds atoms, which are numbers private to this server, so each is turned into
    // its name. Xlib allocates every name, hence the XFree in the loop.
    for (const unsigned long atom : property<unsigned long>(display, window, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(display, atom);
        if (name != nullptr) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

std::optional<int> XvfbDisplay::initialState(XWindowId window) const
{
    XWMHints* hints = XGetWMHints(asDisplay(display_), window);
    if (hints == nullptr) return std::nullopt;
    std::optional<int> state;
    // The initial state has a meaning only when its flag is set, so hints without the flag give no
    // value rather than a misleading 0.
    if (hints->flags & StateHint) state = hints->initial_state;
    XFree(hints);
    return state;
}

std::vector<std::uint32_t> XvfbDisplay::netWmIcon(XWindowId window) const
{
    // Each item arrives in a long, and the 32-bit item type keeps the low half with the actual
    // ARGB or size value.
    return property<std::uint32_t>(asDisplay(display_), window, "_NET_WM_ICON", XA_CARDINAL);
}

XImageRgb XvfbDisplay::screenshot(XWindowId window) const
{
    Display* display = asDisplay(display_);
    const auto size = geometry(window);
    if (!size) throw std::runtime_error("no window to take a screenshot of");
    // XDestroyImage is a macro over the image's own function table.
    const auto destroy = [](XImage* image) { XDestroyImage(image); };
    // The server refuses this request for a window that is not viewable or reaches beyond the
    // screen. The error handler swallows that error, the call returns null, and the check below
    // turns it into an exception.
    std::unique_ptr<XImage, decltype(destroy)> image(
        XGetImage(display, window, 0, 0, static_cast<unsigned>(size->width),
                  static_cast<unsigned>(size->height), AllPlanes, ZPixmap),
        destroy);
    if (!image) throw std::runtime_error("cannot read the window's image");
    XImageRgb rgb;
    rgb.width = size->width;
    rgb.height = size->height;
    rgb.pixels.reserve(static_cast<std::size_t>(rgb.width) * rgb.height);
    // Rows go on the outside because at() computes y * width + x: in an image 4 wide, pixel (1, 2)
    // is element 9. The mask clears whatever lies above the 24 colour bits.
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x)
            rgb.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), x, y)) & 0xFFFFFF);
    return rgb;
}

void XvfbDisplay::click(XWindowId window, int x, int y, int button) const
{
    // The move comes first because a button event carries no position and lands wherever the
    // pointer is.
    movePointer(window, x, y);
    setButton(true, button);
    setButton(false, button);
}

void XvfbDisplay::movePointer(XWindowId window, int x, int y) const
{
    Display* display = asDisplay(display_);
    const auto where = geometry(window);
    if (!where) throw std::runtime_error("no window to point at");
    // XTest takes root coordinates: for a window at (100, 50), the point (10, 20) becomes (110,
    // 70). The geometry is read on each call, so a window that moved in between is still hit.
    XTestFakeMotionEvent(display, DefaultScreen(display), where->x + x, where->y + y, CurrentTime);
    sync();
}

void XvfbDisplay::setButton(bool pressed, int button) const
{
    XTestFakeButtonEvent(asDisplay(display_), static_cast<unsigned>(button), pressed ? True : False, CurrentTime);
    sync();
}

void XvfbDisplay::press(XWindowId window, const XKeyChord& chord) const
{
    Display* display = asDisplay(display_);
    const auto where = geometry(window);
    if (!where) throw std::runtime_error("no window for the keys");
    // Without a window manager the focus follows what the toolkit asked for; the pointer over
    // the window keeps the keys there.
    XTestFakeMotionEvent(display, DefaultScreen(display), where->x + where->width / 2,
                         where->y + where->height / 2, CurrentTime);
    // A key name goes to a keysym and then to the keycode of a physical key; 0 stands for no such
    // key. The keycode does not carry the shift level, so "N" presses the same key as "n" and a
    // capital needs a Shift modifier in the chord.
    const auto code = [&](const std::string& name) {
        const KeySym symbol = XStringToKeysym(name.c_str());
        const KeyCode keyCode = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        if (keyCode == 0) throw std::runtime_error("no key " + name);
        return keyCode;
    };
    for (const auto& modifier : chord.modifiers) XTestFakeKeyEvent(display, code(modifier), True, CurrentTime);
    XTestFakeKeyEvent(display, code(chord.key), True, CurrentTime);
    XTestFakeKeyEvent(display, code(chord.key), False, CurrentTime);
    // Modifiers are released in reverse, as a hand would do it: Control_L, Shift_L and "n" give
    // Control down, Shift down, n down, n up, Shift up, Control up.
    for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it)
        XTestFakeKeyEvent(display, code(*it), False, CurrentTime);
    sync();
}

void XvfbDisplay::requestClose(XWindowId window) const
{
    Display* display = asDisplay(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. This is a request that the program handles in its own time, so the window may still
    // exist when the call returns.
    XSendEvent(display, window, False, NoEventMask, &event);
    sync();
}

}  // namespace qvtest
