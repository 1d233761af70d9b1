#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/process.h"
#include "common/signals.h"
#include "files_test_util.h"

namespace {

ProcessSpec sh(const std::string& script) {
    ProcessSpec s;
    s.argv = {"sh", "-c", script};
    return s;
}

TEST(Process, ExitCodes) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", 137},
        {"kill -11 $$", 139},
        {"kill -2 $$", 130},
    };
    for (const auto& c : cases) EXPECT_EQ(run_process(sh(c.script)), c.code) << c.script;

    struct Status {
        int status, code;
    } statuses[] = {{0, 0}, {3 << 8, 3}, {SIGKILL, 137}, {0x7f | (SIGSTOP << 8), 128}};
    for (const auto& s : statuses) EXPECT_EQ(exit_code_from_status(s.status), s.code) << s.status;
}

TEST(Process, CouldNotStart) {
    TempDir t;
    t.write("noexec", "#!/bin/sh\n");
    chmod((t / "noexec").c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        std::string exe, cwd;
    } cases[] = {
        {{"quorvel-no-such-command"}, "", ""},
        {{"x"}, "/nonexistent/bin/x", ""},
        {{"x"}, t / "noexec", ""},
        {{"sh", "-c", "exit 0"}, "", t / "no-such-folder"},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        ProcessSpec s;
        s.argv = c.argv;
        s.exe = c.exe;
        s.cwd = c.cwd;
        StartedProcess p = start_process(s);
        EXPECT_FALSE(p.started()) << c.exe << c.cwd;
        EXPECT_NE(p.start_errno, 0);
        EXPECT_EQ(run_process(s), EXIT_NOT_STARTED);
    }
    // Nothing is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, ArgvWorkingFolderAndEnvironment) {
    TempDir t;
    ProcessSpec named;
    named.exe = "/bin/sh";
    named.argv = {"lualatex", "-c", "tr '\\0' '|' < /proc/$$/cmdline", "\xFF\xFE bytes"};
    const std::string cmdline = run_capture(named).out;
    EXPECT_EQ(cmdline.substr(0, 12), "lualatex|-c|") << cmdline;
    EXPECT_EQ(cmdline.substr(cmdline.size() - 10), "|\xFF\xFE bytes|") << cmdline;

    ProcessSpec in_dir = sh("pwd");
    in_dir.cwd = t.path();
    CapturedRun r = run_capture(in_dir);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, t.path() + "\n");

    // A folder whose name is not UTF-8 is known by its lossy text only; that text of the
    // program's own folder still runs the child there.
    const std::string odd = t / "d\xFFx";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    const std::string back = current_dir_string();
    ASSERT_EQ(chdir(odd.c_str()), 0);
    ProcessSpec here = sh("pwd");
    here.cwd = current_dir_string();
    CapturedRun in_odd = run_capture(here);
    ASSERT_EQ(chdir(back.c_str()), 0);
    EXPECT_EQ(in_odd.code, 0);
    EXPECT_EQ(in_odd.out, odd + "\n");

    ProcessSpec env = sh("printf '%s-%s' \"$ONLY\" \"$HOME\"");
    env.env = std::vector<std::string>{"ONLY=1"};
    EXPECT_EQ(run_capture(env).out, "1-");

    ProcessSpec inherited = sh("printf '%s' \"$QUORVEL_PROCESS_TEST\"");
    ScopedEnv v("QUORVEL_PROCESS_TEST", "inherited");
    EXPECT_EQ(run_capture(inherited).out, "inherited");
}

TEST(Process, StandardStreams) {
    TempDir t;
    ProcessSpec quiet = sh("readlink /proc/self/fd/0; readlink /proc/self/fd/2; echo err >&2");
    quiet.stdin_mode = StdinMode::Null;
    quiet.stderr_mode = StderrMode::Null;
    EXPECT_EQ(run_capture(quiet).out, "/dev/null\n/dev/null\n");

    // Explicit descriptors for both streams.
    const int fd = open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProcessSpec to_file = sh("echo out; echo err >&2");
    to_file.stdout_fd = fd;
    to_file.stderr_fd = fd;
    EXPECT_EQ(run_process(to_file), 0);
    close(fd);
    std::ifstream in(t / "out");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "out\nerr\n");

    // And for standard input.
    const int in_fd = open((t / "out").c_str(), O_RDONLY | O_CLOEXEC);
    ProcessSpec from_file = sh("cat");
    from_file.stdin_fd = in_fd;
    EXPECT_EQ(run_capture(from_file).out, "out\nerr\n");
    close(in_fd);

    // A big output is read while the child writes it (no deadlock on a full pipe).
    CapturedRun big = run_capture(sh("head -c 1000000 /dev/zero"));
    EXPECT_EQ(big.code, 0);
    EXPECT_EQ(big.out.size(), 1000000u);
}

void set_umask_077() { umask(077); }

TEST(Process, ChildSetupRunsBeforeExec) {
    ProcessSpec s = sh("umask");
    s.child_setup = set_umask_077;
    EXPECT_EQ(run_capture(s).out, "0077\n");
}

// The child's ignored-signal mask as the kernel shows it.
unsigned long long child_ignored_mask() {
    ProcessSpec s;
    s.argv = {"cat", "/proc/self/status"};
    const std::string status = run_capture(s).out;
    const size_t at = status.find("SigIgn:");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST(Process, ChildSignalDispositions) {
    // Forked so that the dispositions changed here do not leak into other tests.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);  // as under nohup
        for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
        signal(SIGUSR2, SIG_IGN);  // ignored by whoever started the program
        note_ignored_signals();
        ignore_sigpipe();
        signal(SIGUSR1, SIG_IGN);
        install_wait_handlers();
        const unsigned long long mask = child_ignored_mask();
        const auto bit = [&](int sig) { return (mask >> (sig - 1)) & 1; };
        int bad = 0;
        if (bit(SIGPIPE)) bad |= 1;   // SIGPIPE back to default in every child
        if (!bit(SIGHUP)) bad |= 2;   // ignored at start: stays ignored
        if (bit(SIGTERM)) bad |= 4;   // handled here: default in the child
        if (bit(SIGINT)) bad |= 8;
        if (bit(SIGUSR1)) bad |= 16;  // ignored later by the program: default in the child
        if (!bit(SIGUSR2)) bad |= 32;
        _exit(bad);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
