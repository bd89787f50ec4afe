// A drag from another program's window onto a window of the test display: the source side of
// the X drag-and-drop protocol (XDND), played by a connection of its own, as a file manager or
// a browser on the same desktop would.
//
// The source offers its items, moves over the point, then drops there whatever the target
// answered (a hostile source does not wait for consent), serves every request for the items'
// data meanwhile, and reports what the target said.
//
//     const auto outcome = qvtest::dragAndDrop(display.name(), window, 150, 170,
//         {{"text/uri-list", "file:///tmp/secret\r\n"}}, 10s);
//     EXPECT_FALSE(outcome.accepted);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/x_display.h"

namespace qvtest {

// One form of the dragged thing: a target type ("text/uri-list", "UTF8_STRING") and its bytes.
struct XDragItem {
    std::string type;
    std::string data;
};

struct XDropOutcome {
    bool targetAware = false;   // the window announced drag-and-drop (XdndAware)
    bool statusSeen = false;    // it answered the move over the point
    bool accepted = false;      // ... and would take the drop there
    bool finished = false;      // it ended the drop (XdndFinished) within the bound
    bool dropSucceeded = false; // ... saying it used the data
    std::vector<std::string> typesAsked;  // the items whose data it read, in order
};

// Drags `items` from a window of a new connection to `displayName` onto (x, y) of `window` and
// drops them there. Each wait (the answer to the move, the end of the drop) lasts at most
// `bound`. Throws std::runtime_error when the display cannot be opened.
XDropOutcome dragAndDrop(const std::string& displayName, XWindowId window, int x, int y,
                         const std::vector<XDragItem>& items, std::chrono::milliseconds bound);

}  // namespace qvtest
