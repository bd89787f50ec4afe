// The qvconf program: the command line of tools/qvconf/qvconf.h.
#include <iostream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tools/qvconf/qvconf.h"

int main(int argc, char** argv)
{
    // The module's log goes to the standard error stream here: keep it to warnings and errors
    // (a refused key component setting, a refused group), beside the tool's own messages.
    nc::logging::exchangeLevel(nc::logging::WARN);
    return qvconf::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
