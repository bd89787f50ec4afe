// Plain types and settings of the layer: text, sizes, styles, states and the structures a program
// fills before it starts the engine or a browser.
#pragma once

#include <string>

#include "browser_host/cef/native_window.h"

// Text is UTF-8 throughout the layer.
using CefString = std::string;

// The window handle of a browser's top-level window.
using cef_window_handle_t = HWND;

enum cef_runtime_style_t {
    CEF_RUNTIME_STYLE_DEFAULT = 0,
    CEF_RUNTIME_STYLE_CHROME = 1,
    CEF_RUNTIME_STYLE_ALLOY = 2,
};

enum cef_show_state_t {
    CEF_SHOW_STATE_NORMAL = 1,
    CEF_SHOW_STATE_MINIMIZED = 2,
    CEF_SHOW_STATE_MAXIMIZED = 3,
    CEF_SHOW_STATE_FULLSCREEN = 4,
    CEF_SHOW_STATE_HIDDEN = 5,
};

enum cef_state_t {
    STATE_DEFAULT = 0,
    STATE_ENABLED = 1,
    STATE_DISABLED = 2,
};

enum cef_window_open_disposition_t {
    CEF_WOD_UNKNOWN = 0,
    CEF_WOD_CURRENT_TAB,
    CEF_WOD_SINGLETON_TAB,
    CEF_WOD_NEW_FOREGROUND_TAB,
    CEF_WOD_NEW_BACKGROUND_TAB,
    CEF_WOD_NEW_POPUP,
    CEF_WOD_NEW_WINDOW,
    CEF_WOD_SAVE_TO_DISK,
    CEF_WOD_OFF_THE_RECORD,
    CEF_WOD_IGNORE_ACTION,
};

enum cef_file_dialog_mode_t {
    FILE_DIALOG_OPEN = 0,
    FILE_DIALOG_OPEN_MULTIPLE,
    FILE_DIALOG_OPEN_FOLDER,
    FILE_DIALOG_SAVE,
};

// Load errors, in the engine-independent numbering the handlers see (negative, 0 is no error).
using cef_errorcode_t = int;
constexpr cef_errorcode_t ERR_NONE = 0;
constexpr cef_errorcode_t ERR_ABORTED = -3;

// The browser functions a page can start; the layer routes each to OnChromeCommand.
enum cef_command_id_t {
    CEF_COMMAND_PRINT = 1,
    CEF_COMMAND_FULLSCREEN = 2,
    CEF_COMMAND_DEV_TOOLS = 3,
};

struct CefSize {
    int width = 0;
    int height = 0;
    CefSize() = default;
    CefSize(int w, int h) : width(w), height(h) {}
    bool operator==(const CefSize&) const = default;
};

struct CefRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const CefRect&) const = default;
};

// The process's arguments, as main receives them.
struct CefMainArgs {
    int argc = 0;
    char** argv = nullptr;
    CefMainArgs() = default;
    CefMainArgs(int count, char** values) : argc(count), argv(values) {}
};

struct CefSettings {
    bool no_sandbox = false;
};

struct CefBrowserSettings {
    cef_state_t local_storage = STATE_DEFAULT;
};

// A native top-level window for CefBrowserHost::CreateBrowser.
struct CefWindowInfo {
    CefString window_name;
    DWORD style = 0;
    DWORD ex_style = 0;
    CefRect bounds;
    cef_window_handle_t parent_window = nullptr;
    cef_runtime_style_t runtime_style = CEF_RUNTIME_STYLE_DEFAULT;
};
