// Size, place and states of the browser's window in each mode.
#pragma once

namespace qvcef::policy {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// A native window asked for the default size gets this; the window system places it.
constexpr Size kNativeDefaultSize{800, 600};

// A Views window is centred on the screen.
Point centredOrigin(Size screen, Size window);

// What the back end does to a window before it maps it.
struct WindowStates {
    bool keepAbove = false;
    bool iconify = false;
    bool maximize = false;
    bool show = true;
};

enum class WindowShowState { Normal, Minimized, Maximized, Hidden };
// A Views window: its delegate's initial state and whether it was made always on top.
WindowStates viewsWindowStates(WindowShowState state, bool alwaysOnTop);
// A native window: its Win32 styles decide.
WindowStates nativeWindowStates(unsigned style, unsigned exStyle);

}  // namespace qvcef::policy
