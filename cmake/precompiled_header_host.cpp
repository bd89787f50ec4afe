// Nothing of its own: the target qvlibpch exists to build the precompiled header of the project's
// libraries (cmake/QvTargets.cmake) with the same compile options as theirs.
