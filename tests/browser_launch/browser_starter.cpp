// A small program that starts one browser through the dialog and then ends normally, for the test
// that nothing it started outlives it. Argument: the simulated machine's root, where the fake
// browser host is installed. It prints the fake's process id and its child's once the fake has
// reported, then returns from main.
#include <iostream>

#include "browser_launch/sspr_dialog.h"
#include "platform/sim/machine.h"
#include "tests/support/fake_browser_host.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const std::string root = argv[1];
    qvsim::setMachineRoot(root);
    kestrov::SSPRDialog::getInstance("", false).StartDialog("https://idp.test/reset");
    const auto report =
        qvtest::waitForFakeBrowserReport(root + "/Program Files/Quorvane/cef/qvcef");
    if (!report) return 3;
    std::cout << report->pid << ' ' << report->childPid << std::endl;
    return 0;
}
