// Starting child processes and turning their wait statuses into exit codes.
#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/signals.h"

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is this one.
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
}

namespace {

// In the child: put src on target without close-on-exec.
bool place_fd(int src, int target) {
    if (src == target) {
        const int flags = ::fcntl(target, F_GETFD);
        return flags >= 0 && ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    int r;
    do r = ::dup2(src, target);
    while (r < 0 && errno == EINTR);
    return r >= 0;
}

bool place_null(int target, int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = place_fd(fd, target);
    if (fd != target) ::close(fd);
    return ok;
}

[[noreturn]] void child_fail(int report_fd) {
    const int err = errno;
    ssize_t r;
    do r = ::write(report_fd, &err, sizeof err);
    while (r < 0 && errno == EINTR);
    ::_exit(EXIT_NOT_STARTED);
}

}  // namespace

StartedProcess start_process(const ProcessSpec& spec) {
    StartedProcess result;
    if (spec.argv.empty()) {
        result.start_errno = EINVAL;
        return result;
    }
    // Everything the child needs is built before fork: it may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Callers name the working folder by its text, in which invalid UTF-8 is replaced;
    // the text of the program's own folder means that folder, which a chdir to the text
    // could not reach when its real name is not UTF-8.
    const bool change_dir = !spec.cwd.empty() && spec.cwd != current_dir_string();
    std::vector<char*> envp;
    if (spec.env) {
        envp.reserve(spec.env->size() + 1);
        for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result.start_errno = errno;
        return result;
    }
    int out_pipe[2] = {-1, -1};
    const bool capture = spec.stdout_fd < 0 && spec.stdout_mode == StdoutMode::Capture;
    if (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.start_errno = errno;
        close_fd(report[0]);
        close_fd(report[1]);
        return result;
    }

    // Signals stay blocked across fork until the child has reset its handlers, so a
    // handler of the program (which may kill CHILD_PID) never runs in the child.
    sigset_t all, old_mask;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &old_mask);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    const int fork_errno = errno;
    if (pid != 0) ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) {
        result.start_errno = fork_errno;
        close_fd(report[0]);
        close_fd(report[1]);
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return result;
    }
    if (pid == 0) {
        ::close(report[0]);
        if (spec.die_with_parent) {
            // A parent that died before the request took effect is no longer ours.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report[1]);
            if (::getppid() != parent) ::_exit(EXIT_NOT_STARTED);
        }
        if (spec.own_process_group && ::setpgid(0, 0) != 0) child_fail(report[1]);
        reset_signals_in_child();
        if (spec.stdin_fd >= 0) {
            if (!place_fd(spec.stdin_fd, 0)) child_fail(report[1]);
        } else if (spec.stdin_mode == StdinMode::Null && !place_null(0, O_RDONLY)) {
            child_fail(report[1]);
        }
        if (spec.stdout_fd >= 0) {
            if (!place_fd(spec.stdout_fd, 1)) child_fail(report[1]);
        } else if (capture) {
            if (!place_fd(out_pipe[1], 1)) child_fail(report[1]);
        } else if (spec.stdout_mode == StdoutMode::Null && !place_null(1, O_WRONLY)) {
            child_fail(report[1]);
        }
        if (spec.stderr_fd >= 0) {
            if (!place_fd(spec.stderr_fd, 2)) child_fail(report[1]);
        } else if (spec.stderr_mode == StderrMode::Null && !place_null(2, O_WRONLY)) {
            child_fail(report[1]);
        }
        if (change_dir && ::chdir(spec.cwd.c_str()) != 0) child_fail(report[1]);
        if (spec.child_setup) spec.child_setup();
        const char* file = spec.exe.empty() ? argv[0] : spec.exe.c_str();
        if (spec.exe.empty()) {
            if (spec.env)
                ::execvpe(file, argv.data(), envp.data());
            else
                ::execvp(file, argv.data());
        } else {
            if (spec.env)
                ::execve(file, argv.data(), envp.data());
            else
                ::execv(file, argv.data());
        }
        child_fail(report[1]);
    }

    close_fd(report[1]);
    close_fd(out_pipe[1]);
    int child_errno = 0;
    ssize_t n;
    do n = ::read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n > 0) {
        // The child reported a failure before or at exec and has exited; reap it.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_fd(out_pipe[0]);
        result.start_errno = child_errno;
        return result;
    }
    result.pid = pid;
    result.stdout_read = out_pipe[0];
    return result;
}

int exit_code_from_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

std::optional<int> wait_exit_code(pid_t pid) {
    int status;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exit_code_from_status(status);
        if (errno != EINTR) return std::nullopt;
    }
}

int run_process(const ProcessSpec& spec) {
    StartedProcess p = start_process(spec);
    if (!p.started()) return EXIT_NOT_STARTED;
    close_fd(p.stdout_read);
    return wait_exit_code(p.pid).value_or(1);
}

CapturedRun run_capture(ProcessSpec spec) {
    spec.stdout_mode = StdoutMode::Capture;
    spec.stdout_fd = -1;
    CapturedRun run;
    StartedProcess p = start_process(spec);
    if (!p.started()) return run;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(p.stdout_read, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    close_fd(p.stdout_read);
    run.code = wait_exit_code(p.pid).value_or(1);
    return run;
}
