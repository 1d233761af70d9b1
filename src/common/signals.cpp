// Signal handlers around a wait for TeX, and the start-up dispositions they respect.
#include "common/signals.h"

#include <csignal>
#include <unistd.h>

std::atomic<int32_t> CHILD_PID{0};
std::atomic<int32_t> FORWARD_SIGINT{0};
std::atomic<int32_t> SIGINT_FORWARDED{0};
std::atomic<int32_t> PASSED_SIGNAL{0};

static_assert(std::atomic<int32_t>::is_always_lock_free, "handlers need lock-free atomics");

namespace {
// Written once at start-up, before any handler exists; read in the child after fork.
volatile sig_atomic_t IGNORED_AT_START[NSIG] = {};

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the same semantics as glibc's signal()
    ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void on_sigint(int) {
    const int32_t pid = CHILD_PID.load();
    if (pid > 0 && FORWARD_SIGINT.load() != 0) {
        ::kill(pid, SIGINT);
        SIGINT_FORWARDED.fetch_add(1);
    }
}

void kill_child_and_exit(int sig) {
    const int32_t pid = CHILD_PID.load();
    if (pid > 0) ::kill(pid, SIGKILL);
    ::_exit(128 + sig);
}

void pass_signal_on(int sig) {
    const int32_t pid = CHILD_PID.load();
    if (pid > 0) ::kill(pid, sig);
    PASSED_SIGNAL.store(sig);
}

void note_ignored_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0) IGNORED_AT_START[sig] = old.sa_handler == SIG_IGN;
    }
    // An inherited "ignore" for SIGCHLD makes the kernel reap children at once, so no
    // exit code could be waited for; it is put back to default, for children as well.
    if (IGNORED_AT_START[SIGCHLD]) {
        IGNORED_AT_START[SIGCHLD] = 0;
        set_disposition(SIGCHLD, SIG_DFL);
    }
}

bool signal_ignored_at_start(int sig) { return sig > 0 && sig < NSIG && IGNORED_AT_START[sig]; }

void install_signal_handler(int sig, void (*handler)(int)) {
    if (signal_ignored_at_start(sig)) return;
    set_disposition(sig, handler);
}

void ignore_signal(int sig) { set_disposition(sig, SIG_IGN); }

void restore_default_signal(int sig) { set_disposition(sig, signal_ignored_at_start(sig) ? SIG_IGN : SIG_DFL); }

void install_wait_handlers() {
    install_signal_handler(SIGINT, on_sigint);
    install_signal_handler(SIGTERM, kill_child_and_exit);
    install_signal_handler(SIGHUP, kill_child_and_exit);
    // Ctrl-\, tried when TeX does not answer Ctrl-C, reaches only the program:
    // an engine in a session of its own would run on after it.
    install_signal_handler(SIGQUIT, kill_child_and_exit);
}

void restore_wait_signals() {
    restore_default_signal(SIGINT);
    restore_default_signal(SIGTERM);
    restore_default_signal(SIGHUP);
    restore_default_signal(SIGQUIT);
}

void ignore_sigpipe() { set_disposition(SIGPIPE, SIG_IGN); }

void reset_signals_in_child() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        // What the program's own starter ignored (nohup, a background job) stays ignored.
        sa.sa_handler = (sig != SIGPIPE && IGNORED_AT_START[sig]) ? SIG_IGN : SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);  // fails harmlessly for numbers glibc reserves
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
