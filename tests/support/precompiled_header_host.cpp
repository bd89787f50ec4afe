// Nothing of its own: the target qvtestpch exists to build the precompiled header of the test
// programs (tests/CMakeLists.txt) with the same compile options as theirs.
