// Signal handlers used while the program waits for a TeX process, and the start-up
// dispositions that those handlers and every child must respect.
#pragma once

#include <atomic>
#include <cstdint>

// The TeX child being waited for (0: none), and whether SIGINT is passed on to it.
// Set them (with exchange) before installing the handlers; clear CHILD_PID before
// restoring the defaults.
extern std::atomic<int32_t> CHILD_PID;
extern std::atomic<int32_t> FORWARD_SIGINT;
// How many SIGINTs on_sigint has passed on; a run that fails after one was
// interrupted by the user.
extern std::atomic<int32_t> SIGINT_FORWARDED;

// SIGINT: passes it on to CHILD_PID when FORWARD_SIGINT is set; the program survives.
void on_sigint(int sig);
// SIGTERM/SIGHUP/SIGQUIT: SIGKILL to CHILD_PID (when > 0), then _exit(128 + sig).
void kill_child_and_exit(int sig);
// SIGTERM/SIGHUP while another build program runs: the same signal to CHILD_PID
// (when > 0), noted in PASSED_SIGNAL; the program survives to wait for it.
void pass_signal_on(int sig);
extern std::atomic<int32_t> PASSED_SIGNAL;

// Main calls this first: records which signals were ignored when the program started
// (under nohup a hang-up must not end the build). SIGCHLD alone is set back to default.
void note_ignored_signals();
// Whether the signal was ignored at start-up (as noted by note_ignored_signals).
bool signal_ignored_at_start(int sig);

// Installs the handler, unless the signal was ignored at start-up (then it stays ignored).
void install_signal_handler(int sig, void (*handler)(int));
// Sets the signal back to its start-up action: ignored when it was ignored at start,
// the default otherwise.
void restore_default_signal(int sig);

// The usual pair around a wait: on_sigint for SIGINT, kill_child_and_exit for SIGTERM,
// SIGHUP and SIGQUIT (each honouring start-up ignores), and back to the start-up
// actions afterwards.
void install_wait_handlers();
void restore_wait_signals();

// The program ignores SIGPIPE for its whole run (a closed reader must not kill it).
void ignore_sigpipe();
// Sets the signal to be ignored (undone by restore_default_signal).
void ignore_signal(int sig);

// In a forked child before exec (async-signal-safe): every signal back to its default
// action, except those ignored at start-up, which stay ignored; SIGPIPE always default
// (the program ignores it for itself only); the signal mask emptied.
void reset_signals_in_child();
