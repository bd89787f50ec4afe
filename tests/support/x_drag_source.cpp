/*
 * Plays the source of an XDND drag against one target window, on a connection opened for that
 * single call. dragAndDrop turns the drop point into root coordinates and builds a DragSource,
 * whose constructor publishes the types and takes the selection before any message goes out,
 * because a target may ask for data as soon as it hears of the drag. run then sends enter, the
 * positions and the drop in that order. Everything happens on one thread, so data requests are
 * answered only while serveUntil waits for the target's next message. What is learnt on the way
 * collects in one XDropOutcome.
 */
#include "tests/support/x_drag_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kXdndVersion = 5;
// Each position waits for its own answer, so a whole drag can take up to four times the bound:
// three moves and the drop.
constexpr int kMoves = 3;

struct Atoms {
    explicit Atoms(Display* display)
        : aware(XInternAtom(display, "XdndAware", False)),
          enter(XInternAtom(display, "XdndEnter", False)),
          position(XInternAtom(display, "XdndPosition", False)),
          status(XInternAtom(display, "XdndStatus", False)),
          leave(XInternAtom(display, "XdndLeave", False)),
          drop(XInternAtom(display, "XdndDrop", False)),
          finished(XInternAtom(display, "XdndFinished", False)),
          selection(XInternAtom(display, "XdndSelection", False)),
          typeList(XInternAtom(display, "XdndTypeList", False)),
          actionCopy(XInternAtom(display, "XdndActionCopy", False)),
          targets(XInternAtom(display, "TARGETS", False))
    {
    }
    Atom aware, enter, position, status, leave, drop, finished, selection, typeList, actionCopy, targets;
};

// The unique_ptr never calls this for null, so a failed XOpenDisplay needs no special case.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Borrows the connection and the items, and owns only its window. Both must outlive it, because
// the destructor still talks to the server.
class DragSource {
public:
    // The window is never mapped. It exists to own the selection, to receive the requests for data
    // and to be named as the source in each message.
    DragSource(Display* display, XWindowId target, const std::vector<XDragItem>& items)
        : display_(display), atoms_(display), target_(target), items_(items),
          window_(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0))
    {
        // types_[i] belongs to items_[i]; answer relies on this to get from a requested atom back
        // to the bytes.
        for (const XDragItem& item : items_) types_.push_back(XInternAtom(display, item.type.c_str(), False));
        XChangeProperty(display_, window_, atoms_.typeList, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(types_.data()), static_cast<int>(types_.size()));
        XSetSelectionOwner(display_, atoms_.selection, window_, CurrentTime);
        XSync(display_, False);
    }
    // The server also drops the selection's ownership when the owning window goes.
    ~DragSource() { XDestroyWindow(display_, window_); }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    // A target that is not XDND-aware gets no message at all, and the outcome keeps its defaults.
    XDropOutcome run(int rootX, int rootY, std::chrono::milliseconds bound)
    {
        XDropOutcome outcome;
        outcome.targetAware = awareVersion() > 0;
        if (!outcome.targetAware) return outcome;

        // The version sits in the top byte, and bit 0 tells the target to read XdndTypeList
        // because not all types fit here. Four types give 0x05000001; three give 0x05000000, and
        // unused slots stay 0.
        long enter[5] = {static_cast<long>(window_), kXdndVersion << 24 | (types_.size() > 3 ? 1 : 0), 0, 0, 0};
        for (std::size_t i = 0; i < types_.size() && i < 3; ++i) enter[2 + i] = static_cast<long>(types_[i]);
        send(atoms_.enter, enter);
        // The point is in root coordinates, x in the high 16 bits and y in the low: (190, 200)
        // becomes 0x00BE00C8.
        const long position[5] = {static_cast<long>(window_), 0, static_cast<long>(rootX) << 16 | rootY,
                                  CurrentTime, static_cast<long>(atoms_.actionCopy)};
        // A pointer moves a little over the point: the last answer, which the page had time to
        // give, is the one that counts.
        for (int move = 0; move < kMoves; ++move) {
            send(atoms_.position, position);
            bool answered = false;
            serveUntil([&](const XClientMessageEvent& message) {
                if (message.message_type != atoms_.status) return false;
                answered = true;
                // Bit 0 is the target's consent. Each answer overwrites the one before.
                outcome.accepted = (message.data.l[1] & 1) != 0;
                return true;
            }, bound, outcome);
            outcome.statusSeen = answered;
            // A target that let one full bound pass is not asked again, which would only add more
            // waiting.
            if (!answered) break;
        }

        // Dropped whatever the answer was.
        const long drop[5] = {static_cast<long>(window_), 0, CurrentTime, 0, 0};
        send(atoms_.drop, drop);
        serveUntil([&](const XClientMessageEvent& message) {
            if (message.message_type != atoms_.finished) return false;
            outcome.finished = true;
            outcome.dropSucceeded = (message.data.l[1] & 1) != 0;
            return true;
        }, bound, outcome);
        // Without XdndFinished the target may still think the drag is going on, so it is told that
        // the drag has left.
        if (!outcome.finished) {
            const long leave[5] = {static_cast<long>(window_), 0, 0, 0, 0};
            send(atoms_.leave, leave);
        }
        return outcome;
    }

private:
    // Gives 0 when the property is missing or has another shape, which run treats as not aware.
    long awareVersion() const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long version = 0;
        // Success is also returned for a property that does not exist, hence the tests of count
        // and format. Xlib delivers a format-32 item as a long.
        if (XGetWindowProperty(display_, target_, atoms_.aware, 0, 1, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32)
            version = *reinterpret_cast<long*>(data);
        if (data != nullptr) XFree(data);
        return version;
    }

    // The array reference lets only exactly five longs through, which is what a format-32 client
    // message holds.
    void send(Atom type, const long (&data)[5])
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target_;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        std::copy(std::begin(data), std::end(data), event.xclient.data.l);
        XSendEvent(display_, target_, False, NoEventMask, &event);
        XFlush(display_);
    }

    // Answers the target's requests for the items until `done` takes one of its messages or
    // `bound` has passed.
    template <typename Done>
    void serveUntil(Done done, std::chrono::milliseconds bound, XDropOutcome& outcome)
    {
        // The deadline is fixed once, so a target that keeps asking for data cannot stretch the
        // wait between events.
        const auto deadline = Clock::now() + bound;
        for (;;) {
            // The queue is emptied before polling: events that Xlib has already read no longer
            // make the socket readable, and poll would sleep over them.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest, outcome);
                // Messages that `done` declines are dropped, such as a late XdndStatus while
                // XdndFinished is awaited.
                if (event.type == ClientMessage && done(event.xclient)) return;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return;
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            // Sleeps for at most 50 ms at a time, then looks at the queue and the deadline again;
            // with 20 ms left it sleeps at most 20.
            poll(&descriptor, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        }
    }

    // A reply goes out in each case. Its property stays None unless data was written, which is how
    // a refusal is told, so the requestor is not left waiting.
    void answer(const XSelectionRequestEvent& request, XDropOutcome& outcome)
    {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // Older requestors may send None as the property; the convention is then to use the target
        // atom.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.selection == atoms_.selection && request.target == atoms_.targets) {
            std::vector<Atom> offered = types_;
            offered.push_back(atoms_.targets);
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()),
                            static_cast<int>(offered.size()));
            reply.xselection.property = property;
        } else if (request.selection == atoms_.selection) {
            const auto item = std::find(types_.begin(), types_.end(), request.target);
            if (item != types_.end()) {
                const XDragItem& offered = items_[static_cast<std::size_t>(item - types_.begin())];
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered.data.data()),
                                static_cast<int>(offered.data.size()));
                reply.xselection.property = property;
                // Recorded per request, so a type read twice appears twice. A TARGETS request is
                // not recorded.
                outcome.typesAsked.push_back(offered.type);
            }
        }
        // Sent after the property is written, because the requestor reads it on this notice.
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_;
    Atoms atoms_;
    XWindowId target_;
    const std::vector<XDragItem>& items_;
    std::vector<Atom> types_;
    Window window_;
};

}  // namespace

XDropOutcome dragAndDrop(const std::string& displayName, XWindowId window, int x, int y,
                         const std::vector<XDragItem>& items, std::chrono::milliseconds bound)
{
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.c_str()));
    if (!display) throw std::runtime_error("cannot open the display " + displayName);
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    if (!XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), x, y, &rootX,
                               &rootY, &child))
        throw std::runtime_error("no window to drop on");
    // Declared after the connection and so destroyed before it, while its window can still be
    // destroyed.
    DragSource source(display.get(), window, items);
    return source.run(rootX, rootY, bound);
}

}  // namespace qvtest
