#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "common/process.h"
#include "common/signals.h"

namespace {

// True once the process is gone or a zombie (killed, waiting to be reaped by its new parent).
bool ended_within(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        const size_t close = stat->rfind(") ");
        if (close != std::string::npos && (stat->compare(close + 2, 1, "Z") == 0 || stat->compare(close + 2, 1, "X") == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SignalHandlers, WhileWaitingForAChild) {
    struct Case {
        const char* name;
        int sig;
        bool ignored_at_start;  // the program was started with this signal ignored
        int forward;            // FORWARD_SIGINT
        bool have_child;        // CHILD_PID set
        int program_code;       // how the waiting program ends
        int child_code;         // how the surviving program saw its child end (-1: program ended)
    } cases[] = {
        {"sigint forwarded", SIGINT, false, 1, true, 130, 130},
        {"sigint not forwarded", SIGINT, false, 0, true, 137, 137},
        {"sigterm kills child", SIGTERM, false, 1, true, 143, -1},
        {"sighup kills child", SIGHUP, false, 0, true, 129, -1},
        {"sigterm without child", SIGTERM, false, 0, false, 143, -1},
        {"sighup ignored at start", SIGHUP, true, 0, true, 137, 137},
        {"sigterm ignored at start", SIGTERM, true, 0, true, 137, 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t program = fork();
        if (program == 0) {
            // The waiting program: a sleeping child, the handlers, then the signal.
            close(report[0]);
            signal(c.sig, c.ignored_at_start ? SIG_IGN : SIG_DFL);
            note_ignored_signals();
            ProcessSpec s;
            s.argv = {"sleep", "30"};
            StartedProcess child = start_process(s);
            if (!child.started()) _exit(90);
            (void)!write(report[1], &child.pid, sizeof child.pid);
            CHILD_PID.exchange(c.have_child ? child.pid : 0);
            FORWARD_SIGINT.exchange(c.forward);
            install_wait_handlers();
            kill(getpid(), c.sig);
            // Still here: the signal did not end the program. A child that survived it is
            // ended with SIGKILL, so the code tells whether the signal reached it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(child.pid, SIGKILL);
            const int code = wait_exit_code(child.pid).value_or(91);
            CHILD_PID.exchange(0);
            restore_wait_signals();
            // The start-up action is back: ignored stays ignored, the rest default.
            struct sigaction now {};
            sigaction(c.sig, nullptr, &now);
            if ((now.sa_handler == SIG_IGN) != c.ignored_at_start) _exit(92);
            _exit(code);
        }
        close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        close(report[0]);
        int status;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        const int program_code = exit_code_from_status(status);
        if (c.child_code >= 0) {
            EXPECT_EQ(program_code, c.child_code);
        } else {
            EXPECT_EQ(program_code, c.program_code);
            if (c.have_child)
                EXPECT_TRUE(ended_within(child, 5000)) << "the child was left running";
            else
                EXPECT_FALSE(ended_within(child, 200)) << "a process that was not the child was killed";
        }
        if (!ended_within(child, 0)) kill(child, SIGKILL);
    }
}

TEST(SignalHandlers, SigintIsForwardedOncePerSignal) {
    // A child that counts the SIGINTs it receives and reports the count on SIGTERM.
    const pid_t program = fork();
    if (program == 0) {
        signal(SIGINT, SIG_DFL);
        note_ignored_signals();
        ProcessSpec s;
        s.argv = {"sh", "-c", "n=0; trap 'n=$((n+1))' INT; trap 'exit $n' TERM; while :; do sleep 0.01; done"};
        StartedProcess child = start_process(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CHILD_PID.exchange(child.pid);
        FORWARD_SIGINT.exchange(1);
        install_wait_handlers();
        for (int i = 0; i < 3; ++i) {
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(child.pid, SIGTERM);
        _exit(wait_exit_code(child.pid).value_or(99));
    }
    int status;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_EQ(exit_code_from_status(status), 3);
}

TEST(SignalHandlers, IgnoredAtStartIsRemembered) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_DFL);
        note_ignored_signals();
        int bad = 0;
        if (!signal_ignored_at_start(SIGHUP)) bad |= 1;
        if (signal_ignored_at_start(SIGINT)) bad |= 2;
        install_signal_handler(SIGHUP, kill_child_and_exit);
        struct sigaction now {};
        sigaction(SIGHUP, nullptr, &now);
        if (now.sa_handler != SIG_IGN) bad |= 4;
        install_signal_handler(SIGINT, on_sigint);
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != on_sigint) bad |= 8;
        restore_default_signal(SIGINT);
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != SIG_DFL) bad |= 16;
        _exit(bad);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exit_code_from_status(status), 0);
}

TEST(SignalHandlers, ChildrenCanBeWaitedForWhenStartedWithSigchldIgnored) {
    // Some starters leave SIGCHLD ignored; the kernel would then reap every child at once
    // and a successful TeX run could not be told from a failed wait.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        note_ignored_signals();
        ProcessSpec s;
        s.argv = {"sh", "-c", "exit 3"};
        int bad = run_process(s) == 3 ? 0 : 1;
        if (signal_ignored_at_start(SIGCHLD)) bad |= 2;
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        if (now.sa_handler != SIG_DFL) bad |= 4;
        _exit(bad);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exit_code_from_status(status), 0);
}

}  // namespace
