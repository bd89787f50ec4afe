/*
 * Computes where a window goes and which states it starts with, from plain values and without
 * touching a window system.
 */
#include "browser_host/policy/window_layout.h"

namespace qvcef::policy {

Point centredOrigin(Size screen, Size window)
{
    // A 800x600 window on 1920x1080 lands at (560, 240); one larger than the screen gets negative
    // coordinates.
    return {(screen.width - window.width) / 2, (screen.height - window.height) / 2};
}

WindowStates viewsWindowStates(WindowShowState state, bool alwaysOnTop)
{
    WindowStates states;
    states.keepAbove = alwaysOnTop;
    states.iconify = state == WindowShowState::Minimized;
    states.maximize = state == WindowShowState::Maximized;
    states.show = state != WindowShowState::Hidden;
    return states;
}

WindowStates nativeWindowStates(unsigned style, unsigned exStyle)
{
    // iconify and maximize keep their false defaults here.
    WindowStates states;
    states.keepAbove = (exStyle & 0x00000008u) != 0;  // WS_EX_TOPMOST
    states.show = (style & 0x10000000u) != 0;         // WS_VISIBLE
    return states;
}

}  // namespace qvcef::policy
