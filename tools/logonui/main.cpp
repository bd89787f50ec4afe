// The qvlogonui program: the command line of tools/logonui/program.h.
#include <iostream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tools/logonui/program.h"

int main(int argc, char** argv)
{
    // Writing the configuration logs through the program's own copy of the module's logging, on
    // the standard error stream: warnings and errors only. The module logs to its own file.
    nc::logging::exchangeLevel(nc::logging::WARN);
    return qvlogonui::runProgram(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                 std::cerr);
}
