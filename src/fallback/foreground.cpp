#include "fallback/foreground.h"

#include "common/process.h"
#include "common/signals.h"

int run_foreground(const std::vector<std::string>& argv, const std::string& folder) {
    if (argv.empty()) return EXIT_NOT_STARTED;
    ProcessSpec spec;
    spec.argv = argv;
    spec.cwd = folder;
    StartedProcess child = start_process(spec);
    if (!child.started()) return EXIT_NOT_STARTED;

    // The child stays in our process group and gets the terminal's Ctrl-C itself,
    // so SIGINT is never passed on a second time.
    CHILD_PID.exchange(child.pid);
    FORWARD_SIGINT.exchange(0);
    install_wait_handlers();

    std::optional<int> code = wait_exit_code(child.pid);

    CHILD_PID.exchange(0);
    FORWARD_SIGINT.exchange(0);
    restore_wait_signals();
    return code ? *code : 1;
}
