#include "fallback/foreground.h"

#include <csignal>

#include "common/signals.h"

namespace {

// Waits for a started child with CHILD_PID set; the handlers are in force meanwhile.
int wait_guarded(const StartedProcess& child, void (*on_int)(int)) {
    CHILD_PID.exchange(child.pid);
    FORWARD_SIGINT.exchange(0);
    install_signal_handler(SIGINT, on_int);
    install_signal_handler(SIGTERM, kill_child_and_exit);
    install_signal_handler(SIGHUP, kill_child_and_exit);

    std::optional<int> code = wait_exit_code(child.pid);

    CHILD_PID.exchange(0);
    FORWARD_SIGINT.exchange(0);
    restore_wait_signals();
    return code ? *code : 1;
}

}  // namespace

int run_foreground(const std::vector<std::string>& argv, const std::string& folder,
                   std::optional<std::vector<std::string>> env) {
    if (argv.empty()) return EXIT_NOT_STARTED;
    ProcessSpec spec;
    spec.argv = argv;
    spec.cwd = folder;
    spec.env = std::move(env);
    // A TeX left running after the program was killed would still write the
    // document's files, behind the back of the next build.
    spec.die_with_parent = true;
    StartedProcess child = start_process(spec);
    if (!child.started()) return EXIT_NOT_STARTED;
    // The child stays in our process group and gets the terminal's Ctrl-C itself,
    // so SIGINT is never passed on a second time.
    return wait_guarded(child, on_sigint);
}

int run_detached(ProcessSpec spec) {
    spec.die_with_parent = true;
    spec.own_process_group = true;
    StartedProcess child = start_process(spec);
    if (!child.started()) return EXIT_NOT_STARTED;
    close_fd(child.stdout_read);
    // The child cannot see the Ctrl-C, so the program stops it.
    return wait_guarded(child, kill_child_and_exit);
}

bool stopped_by_user(int code) {
    return code == 128 + SIGINT || code == 128 + SIGTERM || code == 128 + SIGHUP || code == 128 + SIGKILL;
}
