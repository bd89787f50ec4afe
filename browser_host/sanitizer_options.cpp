// The leak check's settings for qvcef in sanitizer builds; elsewhere unused functions.
//
// Only libraries that never call the program back are suppressed: fontconfig keeps its caches
// for the life of the process, and the engine's JavaScript library keeps a few blocks of its
// own until exit. A leak of the program's own objects, or of anything GLib's main loop holds
// for it, still fails the run.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
