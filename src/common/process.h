// The one place that starts child processes: fork/exec with a chosen working folder,
// standard streams and environment, and the mapping of wait statuses to exit codes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

enum class StdinMode { Inherit, Null };
enum class StdoutMode { Inherit, Capture, Null };
enum class StderrMode { Inherit, Null };

struct ProcessSpec {
    std::vector<std::string> argv;  // bytes; argv[0] becomes the child's argv[0]
    std::string exe;                // empty: argv[0] looked up on PATH like execvp; else run as is
    std::string cwd;                // empty, or the text of the program's own folder: stay
    StdinMode stdin_mode = StdinMode::Inherit;
    StdoutMode stdout_mode = StdoutMode::Inherit;
    StderrMode stderr_mode = StderrMode::Inherit;
    // Descriptors put in place of standard input / output / error (over the modes above when >= 0).
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The whole environment as "NAME=value" entries; none: the program's own.
    std::optional<std::vector<std::string>> env;
    // The child gets SIGKILL when the program ends, however it ends (PR_SET_PDEATHSIG),
    // and never runs when the program is already gone by the time it starts.
    bool die_with_parent = false;
    // The child leads a process group of its own: a Ctrl-C at the terminal does not reach it.
    bool own_process_group = false;
    // Runs in the child after the descriptors and signals are set, before exec. It must
    // only make async-signal-safe calls.
    void (*child_setup)() = nullptr;
};

struct StartedProcess {
    pid_t pid = -1;       // -1: could not start
    int stdout_read = -1; // the read end of the captured standard output (close-on-exec)
    int start_errno = 0;  // why it could not start (fork, chdir, exec...)
    bool started() const { return pid > 0; }
};

// Exit code of a command that could not be started.
inline constexpr int EXIT_NOT_STARTED = 127;

// Starts the child; exec failure is reported through a close-on-exec pipe, so a
// StartedProcess with pid -1 means it never ran (nothing of it is left to reap).
StartedProcess start_process(const ProcessSpec& spec);

// Exit status (0-255); 128 + signal when killed; 128 for any other status.
int exit_code_from_status(int status);

// Waits for the child (retrying EINTR) and answers its exit code; none when the wait fails.
std::optional<int> wait_exit_code(pid_t pid);

// Starts and waits: the exit code, 127 when it could not start, 1 when the wait failed.
int run_process(const ProcessSpec& spec);

struct CapturedRun {
    int code = EXIT_NOT_STARTED;  // as run_process
    std::string out;              // everything the child wrote to standard output
};
// Starts with standard output captured, reads it to the end, then waits.
CapturedRun run_capture(ProcessSpec spec);

// Closes fd, retrying nothing (a close interrupted by a signal has closed it on Linux).
void close_fd(int fd);

// Puts the null device on standard input, output and error where they are closed,
// so that no file the program or an engine opens later takes one of their numbers:
// the engine's terminal output would go into it, and a resumed engine would find
// its standard input put over it.
void open_closed_standard_streams();
