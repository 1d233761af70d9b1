#include "fallback/foreground.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/signals.h"

namespace {

// Runs body in a forked process (its own process group) and answers its exit
// code, so that signals and handlers never touch the test binary itself.
// `while_running` gets the forked pid and may signal it.
template <class Body, class Poke>
int in_child(Body body, Poke while_running) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        _exit(body());
    }
    setpgid(pid, pid);
    while_running(pid);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

template <class Body>
int in_child(Body body) {
    return in_child(body, [](pid_t) {});
}

// The first child process of pid, once it has exec'd `name`; 0 after a timeout.
pid_t wait_for_grandchild(pid_t pid, const std::string& name) {
    for (int i = 0; i < 1000; i++) {
        std::optional<std::string> kids =
            read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        if (kids && !kids->empty()) {
            pid_t gc = std::stoi(*kids);
            std::optional<std::string> comm = read_text("/proc/" + std::to_string(gc) + "/comm");
            if (comm && comm->rfind(name, 0) == 0) return gc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether pid has a handler installed for sig (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
    std::optional<std::string> status = read_text("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    size_t at = status->find("SigCgt:\t");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::stoull(status->substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

// Waits until the handlers of the wait are in force (signals before that have
// their default effect, by design).
void wait_for_handler(pid_t pid, int sig) {
    for (int i = 0; i < 1000 && !catches(pid, sig); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Whether pid ends (or is a zombie already) within a few seconds.
bool ends_soon(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // already reaped
    struct pollfd p {fd, POLLIN, 0};
    int n = poll(&p, 1, 5000);
    close(fd);
    return n == 1;
}

bool handler_is(int sig, void (*want)(int)) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == want;
}

TEST(RunForeground, ExitCodesOfTheChild) {
    struct Case {
        std::vector<std::string> argv;
        std::string folder;
        int want;
    };
    const Case cases[] = {
        {{"quorvel-no-such-command-xyz"}, "/", 127},
        {{"sh", "-c", "exit 3"}, "/", 3},
        {{"sh", "-c", "kill -KILL $$"}, "/", 137},
        {{"sh", "-c", "kill -SEGV $$"}, "/", 139},
        {{"sh", "-c", "test \"$(pwd)\" = /tmp"}, "/tmp", 0},
        {{"true"}, "/no/such/folder", 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_foreground(c.argv, c.folder), c.want) << c.argv.back();
        EXPECT_EQ(CHILD_PID.load(), 0);
        EXPECT_EQ(FORWARD_SIGINT.load(), 0);
    }
}

TEST(RunForeground, SigtermKillsTheChildAndEndsWith143) {
    pid_t grandchild = 0;
    int code = in_child([] { return run_foreground({"sleep", "30"}, "/"); },
                        [&](pid_t pid) {
                            grandchild = wait_for_grandchild(pid, "sleep");
                            wait_for_handler(pid, SIGTERM);
                            kill(pid, SIGTERM);
                        });
    EXPECT_EQ(code, 143);
    ASSERT_GT(grandchild, 0);
    // The sleeper was killed with the program, not left behind.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        std::optional<std::string> st = read_text("/proc/" + std::to_string(grandchild) + "/stat");
        gone = !st || st->find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
}

TEST(RunForeground, TheChildDiesWithTheProgram) {
    pid_t grandchild = 0;
    int code = in_child([] { return run_foreground({"sleep", "30"}, "/"); },
                        [&](pid_t pid) {
                            grandchild = wait_for_grandchild(pid, "sleep");
                            kill(pid, SIGKILL);  // no handler can act on this one
                        });
    EXPECT_EQ(code, 137);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_soon(grandchild));
}

TEST(RunDetached, CtrlCAtTheTerminalStopsTheProgramAndItsChild) {
    struct Case {
        int sig;
        bool to_group;  // as the terminal sends it
        int code;
    };
    for (Case c : {Case{SIGINT, true, 130}, Case{SIGTERM, false, 143}, Case{SIGHUP, false, 129},
                   Case{SIGKILL, false, 137}}) {
        pid_t grandchild = 0;
        int code = in_child(
            [] {
                ProcessSpec spec;
                spec.argv = {"sleep", "30"};
                return run_detached(spec);
            },
            [&](pid_t pid) {
                grandchild = wait_for_grandchild(pid, "sleep");
                wait_for_handler(pid, SIGINT);
                kill(c.to_group ? -pid : pid, c.sig);
            });
        EXPECT_EQ(code, c.code) << c.sig;
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(ends_soon(grandchild)) << c.sig;
    }
    ProcessSpec spec;
    spec.argv = {"sh", "-c", "exit 4"};
    EXPECT_EQ(run_detached(spec), 4);
    EXPECT_EQ(CHILD_PID.load(), 0);
}

TEST(RunForeground, StoppedByUser) {
    for (int code : {130, 143, 129, 137}) EXPECT_TRUE(stopped_by_user(code)) << code;
    for (int code : {0, 1, 127, 128, 134, 135, 139, 141}) EXPECT_FALSE(stopped_by_user(code)) << code;
}

TEST(RunForeground, CtrlCReachesOnlyTheChildThenDefaultsComeBack) {
    // SIGINT to the whole process group, as a terminal sends it: the child dies of
    // it, the program survives, and afterwards SIGINT has its default action again.
    int code = in_child(
        [] {
            int rc = run_foreground({"sleep", "30"}, "/");
            if (rc != 130) return 10;
            if (!handler_is(SIGINT, SIG_DFL) || !handler_is(SIGTERM, SIG_DFL) || !handler_is(SIGHUP, SIG_DFL))
                return 11;
            return 0;
        },
        [](pid_t pid) {
            wait_for_grandchild(pid, "sleep");
            wait_for_handler(pid, SIGINT);
            kill(-pid, SIGINT);
        });
    EXPECT_EQ(code, 0);
}

TEST(RunForeground, SignalIgnoredAtStartStaysIgnored) {
    // Under nohup: a hang-up during the run must not end the build, and the
    // reset afterwards keeps the signal ignored.
    int code = in_child([] {
        signal(SIGHUP, SIG_IGN);
        note_ignored_signals();
        int rc = run_foreground({"sh", "-c", "kill -HUP $PPID; exit 5"}, "/");
        if (rc != 5) return 10;
        if (!handler_is(SIGHUP, SIG_IGN)) return 11;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
