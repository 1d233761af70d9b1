/*
 * Checks how an engine command is built and launched, and how the processes left behind are
 * recognised and ended, against real processes and /proc rather than mocks. The first tests feed
 * plain values to the functions that build argument lists and environments. The launch tests then
 * run /bin/sh as the engine and read what it printed about its own surroundings. The last group
 * runs links to sleep under holder names, each with a QUORVEL_CTL entry, and checks which of them
 * the kill functions end. Those processes are children of the test process, so each must be reaped
 * here, by ended_by or by TearDown.
 */
#include "files_test_util.h"
#include "snapshot/launch.h"
#include "snapshot/events.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/cache.h"
#include "common/files.h"
#include "common/process.h"

namespace {

using Words = std::vector<std::string>;

// The expected order is the command word, the extra option if given, -recorder, -no-pdf, then the
// user's own words unchanged. An option the user already gave, with one dash or two or with a
// value, is not added again. Asking for no PDF adds a word only in the Xetex rows; the Pdftex and
// Luatex rows with the same flag get -recorder alone.
TEST(EngineArgv, AddsRecorderAndNoPdfOnlyWhereMissing) {
    struct Case {
        Words command;
        EngineFamily family;
        std::optional<std::string> extra;
        bool no_pdf;
        Words want;
    };
    const Case cases[] = {
        {{"pdflatex", "-shell-escape", "thesis"}, EngineFamily::Pdftex, {}, true,
         {"pdflatex", "-recorder", "-shell-escape", "thesis"}},
        {{"pdflatex", "-recorder", "thesis"}, EngineFamily::Pdftex, {}, false, {"pdflatex", "-recorder", "thesis"}},
        {{"pdflatex", "--recorder", "thesis"}, EngineFamily::Pdftex, {}, false, {"pdflatex", "--recorder", "thesis"}},
        {{"pdflatex", "-recorder=1", "thesis"}, EngineFamily::Pdftex, {}, false, {"pdflatex", "-recorder=1", "thesis"}},
        {{"xelatex", "thesis"}, EngineFamily::Xetex, {}, true, {"xelatex", "-recorder", "-no-pdf", "thesis"}},
        {{"xelatex", "thesis"}, EngineFamily::Xetex, {}, false, {"xelatex", "-recorder", "thesis"}},
        {{"xelatex", "--no-pdf", "thesis"}, EngineFamily::Xetex, {}, true, {"xelatex", "-recorder", "--no-pdf", "thesis"}},
        {{"lualatex", "thesis"}, EngineFamily::Luatex, {}, true, {"lualatex", "-recorder", "thesis"}},
        {{"pdflatex", "thesis"}, EngineFamily::Pdftex, {}, true, {"pdflatex", "-recorder", "thesis"}},
        {{"pdflatex", "-synctex=1", "thesis"}, EngineFamily::Pdftex, std::string("-fmt=/c/t-quorvel"), false,
         {"pdflatex", "-fmt=/c/t-quorvel", "-recorder", "-synctex=1", "thesis"}},
        // A main file named like the option is no option.
        {{"pdflatex", "recorder=x"}, EngineFamily::Pdftex, {}, false, {"pdflatex", "-recorder", "recorder=x"}},
        // Bytes that are not UTF-8 pass through unchanged.
        {{"pdflatex", "th\xff\xfe.tex"}, EngineFamily::Pdftex, {}, false, {"pdflatex", "-recorder", "th\xff\xfe.tex"}},
    };
    // The second word is printed on failure because the command word repeats across rows; each row
    // therefore needs at least two words.
    for (const Case& c : cases) {
        EXPECT_EQ(engine_argv(c.command, c.family, c.extra, c.no_pdf), c.want) << c.command[1];
    }
}

TEST(TexOptionNames, NamesAreCutAtEqualsAndStrippedOfDashes) {
    PathSet names = tex_option_names(
        {"pdflatex", "-recorder", "--no-pdf", "-jobname=a=b", "---x=1", "--", "", "file=y", "\\input{-z}"});
    // Only the first equals sign cuts, so "-jobname=a=b" gives "jobname", and "---x=1" loses all
    // three dashes and gives "x". The empty name is what remains of "--". "file=y" and
    // "\input{-z}" do not begin with a dash and add nothing.
    EXPECT_EQ(names, (PathSet{"recorder", "no-pdf", "jobname", "x", ""}));
    EXPECT_TRUE(has_no_pdf_option({"xelatex", "--no-pdf", "x"}));
    EXPECT_TRUE(has_no_pdf_option({"xelatex", "-no-pdf=1", "x"}));
    EXPECT_FALSE(has_no_pdf_option({"xelatex", "no-pdf", "x"}));
    // The command word itself is never an option.
    EXPECT_FALSE(has_no_pdf_option({"-no-pdf"}));
}

// A child that waits on a pipe until told to go on, so the test controls when it ends.
struct Child {
    // Both members start at -1, which the destructor takes as nothing to clean up.
    pid_t pid = -1;
    int go = -1;
    ~Child() {
        if (go >= 0) close(go);
        // The test for a positive pid matters: kill with 0 signals the caller's whole process
        // group, and with -1 every process it may signal. Closing the pipe alone would not end the
        // child, which inherited a copy of the write end and so sees no end of file.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ProcessStartTime, ReadsFieldTwentyTwoEvenWithParenthesesInTheName) {
    std::optional<std::string> self = process_start_time(getpid());
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->empty());
    EXPECT_EQ(self->find_first_not_of("0123456789"), std::string::npos);

    // Two pipes order the steps: the first tells the child to rename itself, the second tells the
    // parent that the new name is in place.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        char b;
        if (read(fds[0], &b, 1) != 1) _exit(1);
        // The kernel shows the name in parentheses as field 2 of the stat line, so a reader that
        // stops at the first ")" or counts words from the start would land on a wrong field. The
        // name has 11 bytes, within the 15 that the kernel keeps.
        prctl(PR_SET_NAME, "a) b) c 1 2", 0, 0, 0);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(fds[0]);
    // With the parent's copy of this write end closed, the read below returns 0 if the child dies
    // early, instead of blocking for good.
    close(ready[1]);
    c.go = fds[1];
    // Taken while the child still waits in its read and bears its old name, so it is the value to
    // compare with after the renaming.
    std::optional<std::string> before = process_start_time(c.pid);
    ASSERT_TRUE(before);
    ASSERT_EQ(write(c.go, "x", 1), 1);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    EXPECT_EQ(process_start_time(c.pid), before);

    // A zombie counts as gone, and so does a pid without a process.
    kill(c.pid, SIGKILL);
    // Waits up to a second for the killed child to show state Z. Calling waitpid here would remove
    // the entry and lose the zombie case.
    for (int i = 0; i < 200; i++) {
        std::optional<std::string> st = read_text("/proc/" + std::to_string(c.pid) + "/stat");
        if (st && st->find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(process_start_time(c.pid));
    waitpid(c.pid, nullptr, 0);
    // The pid is reaped and may be given to another process, so the destructor must not signal it.
    c.pid = -1;
    EXPECT_FALSE(process_start_time(0));
    EXPECT_FALSE(process_start_time(-1));
    // This number lies above the largest pid Linux can hand out, 4194304, so no process can have
    // it.
    EXPECT_FALSE(process_start_time(0x3fffffff));
}

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(EngineEnvironment, EachNameSetOnceWithTheLibraryFirstAndRseqLast) {
    // QUORVEL_RESTORE is dropped and nothing takes its place here; launch_environment adds it
    // later. Of two LD_PRELOAD entries the first survives, behind the library and a colon, and
    // "/second.so" is lost. Entries without a name or without an equals sign vanish, and the
    // variables set by the program follow the inherited ones.
    Env env = engine_environment({"PATH=/bin", "QUORVEL_CTL=/old", "LD_PRELOAD=/user.so", "QUORVEL_RESTORE=/img",
                                  "GLIBC_TUNABLES=glibc.pthread.rseq=1", "HOME=/h", "QUORVEL_CTL=/second",
                                  "LD_PRELOAD=/second.so", "QUORVEL_MAIN_SUB=x", "NOEQUALS", "=v"},
                                 "/ctl", "/doc/thesis.tex", "/cache/thesis.quorvel.tex", "/cache/lib.so");
    EXPECT_EQ(env, (Env{{"PATH", "/bin"},
                        {"HOME", "/h"},
                        {"QUORVEL_CTL", "/ctl"},
                        {"QUORVEL_MAIN", "/doc/thesis.tex"},
                        {"QUORVEL_MAIN_SUB", "/cache/thesis.quorvel.tex"},
                        {"LD_PRELOAD", "/cache/lib.so:/user.so"},
                        // glibc obeys the last setting of a name.
                        {"GLIBC_TUNABLES", "glibc.pthread.rseq=1:glibc.pthread.rseq=0"}}));

    // An empty inherited value counts as none: no stray colon is left after the library or before
    // the rseq setting.
    Env bare = engine_environment({"LD_PRELOAD=", "GLIBC_TUNABLES="}, "/c", "/m", "/w", "/l.so");
    EXPECT_EQ(bare, (Env{{"QUORVEL_CTL", "/c"},
                         {"QUORVEL_MAIN", "/m"},
                         {"QUORVEL_MAIN_SUB", "/w"},
                         {"LD_PRELOAD", "/l.so"},
                         {"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}}));
}

TEST(LaunchEnvironment, SortedOnceEachWithAPaddedRestoreValue) {
    // The value is filled with spaces to 700 bytes: 1 + 699 for the dash that stands for no image,
    // 30 + 670 for the path below. A path of 800 bytes is passed whole, never cut, since a
    // shortened path would name another file.
    EXPECT_EQ(restore_value(std::nullopt), "-" + std::string(699, ' '));
    std::string img(30, 'i');
    img[0] = '/';
    EXPECT_EQ(restore_value(img), img + std::string(670, ' '));
    std::string long_img = "/" + std::string(799, 'x');
    EXPECT_EQ(restore_value(long_img), long_img);

    // The record repeats B and carries a restore value of its own. The later B wins, and the
    // recorded restore value gives way to the one made for this launch.
    LaunchRecord r{"/bin/tex", {"tex"}, {{"B", "1"}, {"QUORVEL_RESTORE", "/mine"}, {"A", "2"}, {"B", "3"}}};
    EXPECT_EQ(launch_environment(r, std::nullopt),
              (std::vector<std::string>{"A=2", "B=3", "QUORVEL_RESTORE=" + restore_value(std::nullopt)}));
    // A fresh and a restore launch of one record pass environments of one size.
    size_t fresh = 0, restore = 0;
    // Both sums come to 722: 3 for "A=2", 3 for "B=3", 16 for "QUORVEL_RESTORE=" and 700 for the
    // padded value. Linux puts the environment at the top of the new stack, so a different size
    // would shift what lies below it. The sizes agree only while the image path fits in 700 bytes.
    for (auto& e : launch_environment(r, std::nullopt)) fresh += e.size();
    for (auto& e : launch_environment(r, "/c/ck000.img")) restore += e.size();
    EXPECT_EQ(fresh, restore);
}

// Runs a launched shell to its end; answers what it wrote on the output file.
std::string launched_output(const LaunchRecord& record, const std::string& out) {
    std::optional<int> pid = launch_engine(record, std::nullopt, out);
    EXPECT_TRUE(pid);
    if (!pid) return "";
    int status = 0;
    // The file is read only after the shell has ended, so the output is complete; the exit status
    // is not checked.
    waitpid(*pid, &status, 0);
    return read_text(out).value_or("");
}

TEST(LaunchEngine, ExactEnvironmentOwnSessionFixedLayoutAndClosedDescriptors) {
    TempDir t;
    std::string out = t.write("out", "");
    int leak = ::open(out.c_str(), O_RDONLY);  // inherited without close-on-exec
    // A descriptor below 3 would pass for a standard one, and the listing could not show whether
    // it was closed.
    ASSERT_GE(leak, 3);
    // The executable and the first argument differ on purpose: with no word after the script, $0
    // is the name passed as argument zero. The record must bring its own PATH, since nothing is
    // inherited and the script needs env, ps, cat and ls.
    LaunchRecord r{"/bin/sh",
                   {"engine-name", "-c",
                    "echo \"$0\"; env | sort; echo sid=$(ps -o sid= $$ | tr -d ' ') pid=$$; "
                    "cat /proc/$$/personality; "
                    // No pipeline: the shell would hold its pipe while ls looks.
                    "ls /proc/$$/fd; echo err >&2"},
                   {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}}};
    std::string text = launched_output(r, out);
    ::close(leak);
    EXPECT_NE(text.find("engine-name\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ONLY=this\n"), std::string::npos) << text;
    EXPECT_NE(text.find("QUORVEL_RESTORE=-   "), std::string::npos) << text;
    // The record has no HOME, so finding one would mean that the test's own environment was passed
    // on.
    EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    EXPECT_NE(text.find("err\n"), std::string::npos) << "standard error goes to the same file: " << text;
    // The child leads a session of its own.
    size_t sid = text.find("sid="), pid = text.find(" pid=");
    ASSERT_NE(sid, std::string::npos);
    // A session leader's session id equals its pid. The offsets 4 and 5 skip "sid=" and " pid=",
    // and the second number runs to the end of its line.
    EXPECT_EQ(text.substr(sid + 4, pid - sid - 4), text.substr(pid + 5, text.find('\n', pid) - pid - 5)) << text;
    // personality 00040000: ADDR_NO_RANDOMIZE alone.
    EXPECT_NE(text.find("00040000"), std::string::npos) << text;
    // Only the standard descriptors; the leaked one is gone.
    EXPECT_NE(text.find("\n0\n1\n2\nerr\n"), std::string::npos) << text;
}

TEST(LaunchEngine, FailsWithoutArgumentsAnOutputOrAnExecutable) {
    TempDir t;
    std::string out = t.write("out", "");
    // In turn: no argument zero, an output file in a folder that does not exist, and an executable
    // that does not exist.
    EXPECT_FALSE(launch_engine(LaunchRecord{"/bin/sh", {}, {}}, std::nullopt, out));
    EXPECT_FALSE(launch_engine(LaunchRecord{"/bin/sh", {"sh"}, {}}, std::nullopt, t / "no/such/out"));
    EXPECT_FALSE(launch_engine(LaunchRecord{t / "none", {"none"}, {}}, std::nullopt, out));
    // An executable file that is no program fails at exec, not later.
    std::string empty = t.write("empty", "");
    ::chmod(empty.c_str(), 0755);
    // The kernel refuses an empty file with ENOEXEC. A launch that fell back to the shell, as
    // execvp does, would run it as an empty script and report success.
    EXPECT_FALSE(launch_engine(LaunchRecord{empty, {"empty"}, {}}, std::nullopt, out));
}

TEST(LaunchEngine, NullDeviceInputWithoutAStandardInput) {
    TempDir t;
    std::string out = t.write("out", "");
    // Descriptor 0 is closed in a forked child, so the test process keeps its own input.
    pid_t pid = fork();
    if (pid == 0) {
        ::close(0);
        // The system hands out the lowest free number, so with 0 closed the next file opened
        // becomes standard input unless the launch guards against it.
        std::optional<int> c = launch_engine(
            LaunchRecord{"/bin/sh", {"sh", "-c", "readlink /proc/$$/fd/0"}, {{"PATH", "/usr/bin:/bin"}}},
            std::nullopt, out);
        int st = 0;
        // The helper waits for the shell before it exits, so the parent's waitpid covers both and
        // the output is complete when read.
        if (c) waitpid(*c, &st, 0);
        _exit(c ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The helper's status is not looked at: a failed launch leaves the file empty and fails here.
    EXPECT_EQ(read_text(out), "/dev/null\n");
}

// Gives each test its own folder with links to sleep, a private cache folder, and a list of
// started processes. A pid stays in the list until it is reaped, so TearDown can kill whatever a
// test leaves running.
class HolderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        std::filesystem::create_directories(root_ + "/bin");
        // The kernel names a process after the file it executes, so a link gives
        // a plain program the name of a holder.
        const char* sleep = access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep";
        std::filesystem::create_symlink(sleep, root_ + "/bin/quorvel-snap-0");
        std::filesystem::create_symlink(sleep, root_ + "/bin/quorvel-snap-12");
        std::filesystem::create_symlink(sleep, root_ + "/bin/other-sleeper");
        const char* old = getenv("XDG_CACHE_HOME");
        // The text is copied before setenv, which may invalidate the pointer from getenv. The flag
        // beside it tells an unset variable from an empty one, so TearDown can restore either.
        if (old) old_cache_ = old;
        had_cache_ = old != nullptr;
        setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    }
    void TearDown() override {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (had_cache_) setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
    }

    pid_t start(const std::string& name, const std::string& ctl) {
        ProcessSpec spec;
        spec.exe = root_ + "/bin/" + name;
        // The argument makes sleep end by itself after a minute, even if the test process dies
        // before TearDown.
        spec.argv = {name, "60"};
        spec.env = std::vector<std::string>{"QUORVEL_CTL=" + ctl, "OTHER=1"};
        spec.stdin_mode = StdinMode::Null;
        StartedProcess p = start_process(spec);
        EXPECT_TRUE(p.started());
        pids_.push_back(p.pid);
        // Wait until the exec has happened and the name shows.
        for (int i = 0; i < 400; i++) {
            std::optional<std::string> comm = read_text("/proc/" + std::to_string(p.pid) + "/comm");
            // The kernel keeps 15 bytes of the name, so "engine-with-a-long-name" shows as
            // "engine-with-a-l", while "quorvel-snap-12" just fits. Only the beginning is compared
            // because comm ends with a newline. After about two seconds the wait gives up and the
            // pid is returned anyway.
            if (comm && comm->rfind(name.substr(0, 15), 0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return p.pid;
    }

    // The signal that ended the process, or 0 when it still runs.
    int ended_by(pid_t pid) {
        int st = 0;
        for (int i = 0; i < 400; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // Once reaped, the pid must leave the list, or TearDown could signal an unrelated
                // process that was given the same number.
                pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
                // An exit without a signal gives -1, which keeps it apart from 0 for a process
                // still running after about two seconds.
                return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

    TempDir tmp_;  // removed with everything in it after TearDown

    std::string root_, old_cache_;
    bool had_cache_ = false;
    std::vector<pid_t> pids_;
};

TEST_F(HolderFixture, KillsOnlyHoldersOfExactlyThisControlFolder) {
    std::string ctl = root_ + "/ctl";
    pid_t h0 = start("quorvel-snap-0", ctl);
    pid_t h12 = start("quorvel-snap-12", ctl);
    // This folder's path begins with the whole of ctl, and the next one lies inside it, so
    // comparing only the beginning of the environment entry would wrongly match both.
    pid_t other_folder = start("quorvel-snap-0", ctl + "2");
    pid_t inside = start("quorvel-snap-0", ctl + "/ck000");
    pid_t not_holder = start("other-sleeper", ctl);

    EXPECT_EQ(kill_holders(ctl), 2);
    EXPECT_EQ(ended_by(h0), SIGKILL);
    EXPECT_EQ(ended_by(h12), SIGKILL);
    for (pid_t p : {other_folder, inside, not_holder}) {
        EXPECT_EQ(kill(p, 0), 0) << "pid " << p << " must survive";
    }
    // Both holders have been reaped by now, so a second call finds nothing to end.
    EXPECT_EQ(kill_holders(ctl), 0);
}

// A record gives a pid and a start time, which anyone can read: only a holder
// of the folder by name and environment is ended through it.
TEST_F(HolderFixture, ARecordedHolderIsEndedOnlyWhenItIsAHolderOfTheFolder) {
    std::string ctl = root_ + "/ctl";
    pid_t holder = start("quorvel-snap-0", ctl);
    pid_t elsewhere = start("quorvel-snap-0", ctl + "2");
    pid_t not_holder = start("other-sleeper", ctl);
    EXPECT_TRUE(is_holder_of(holder, ctl));
    for (pid_t p : {elsewhere, not_holder}) {
        EXPECT_FALSE(is_holder_of(p, ctl));
        // The pid and start time are both right here, so only the name or the environment can hold
        // the kill back.
        kill_holder(Holder{p, process_start_time(p)}, ctl);
    }
    kill_holder(Holder{holder, process_start_time(holder)}, ctl);
    EXPECT_EQ(ended_by(holder), SIGKILL);
    EXPECT_EQ(kill(elsewhere, 0), 0);
    EXPECT_EQ(kill(not_holder, 0), 0);
    EXPECT_FALSE(is_holder_of(0, ctl));
}

TEST_F(HolderFixture, StrayHoldersAreThoseNoRecordKnows) {
    std::string ctl = root_ + "/ctl";
    pid_t known = start("quorvel-snap-0", ctl);
    pid_t stray = start("quorvel-snap-12", ctl);
    pid_t other_folder = start("quorvel-snap-12", ctl + "2");
    // Children of a registered holder (this process, here) are left alone.
    EXPECT_EQ(kill_stray_holders(ctl, {{0, Holder{known, process_start_time(known)}}, {7, Holder{getpid(), {}}}}), 0);
    // Without the entry for the test process, the parent no longer shields the stray, and the
    // known holder is spared by its own record alone.
    EXPECT_EQ(kill_stray_holders(ctl, {{0, Holder{known, process_start_time(known)}}}), 1);
    EXPECT_EQ(ended_by(stray), SIGKILL);
    EXPECT_EQ(kill(known, 0), 0);
    EXPECT_EQ(kill(other_folder, 0), 0);
    // The shielding above rests on this: the test process is the parent of what start launches.
    EXPECT_EQ(process_parent(known), getpid());
    EXPECT_EQ(process_parent(0), 0);
}

TEST_F(HolderFixture, EnginesLeftRunningAreKilledByName) {
    std::string ctl = root_ + "/ctl";
    // Reuses the sleep path that SetUp chose, whichever of the two places it is in.
    std::filesystem::create_symlink(std::filesystem::read_symlink(root_ + "/bin/other-sleeper"),
                                    root_ + "/bin/engine-with-a-long-name");
    pid_t holder = start("quorvel-snap-0", ctl);
    pid_t engine = start("engine-with-a-long-name", ctl);
    pid_t elsewhere = start("engine-with-a-long-name", ctl + "2");
    EXPECT_EQ(kill_engines(ctl, {"pdflatex"}), 0);
    // The full name has 23 bytes but the kernel shows 15, so the match has to allow for the cut.
    EXPECT_EQ(kill_engines(ctl, {"pdflatex", "engine-with-a-long-name"}), 1);
    EXPECT_EQ(ended_by(engine), SIGKILL);
    EXPECT_EQ(kill(holder, 0), 0);
    EXPECT_EQ(kill(elsewhere, 0), 0);
    EXPECT_EQ(kill_engines(ctl, {"quorvel-snap-0"}), 0) << "holders are never engines";
}

TEST_F(HolderFixture, StopSnapshotsEndsHoldersAndRemovesTheControlFolder) {
    std::string doc = root_ + "/doc";
    std::filesystem::create_directories(doc);
    // A document without a control folder: nothing to do, nothing created.
    EXPECT_EQ(stop_snapshots(doc, "thesis"), 0);
    // XDG_CACHE_HOME points at this folder, so its absence shows that looking for snapshots
    // created nothing.
    EXPECT_FALSE(path_exists(root_ + "/cache"));

    std::string ctl = control_dir(doc, "thesis");
    // The subfolder and the state file leave the control folder non-empty, so removing it must
    // take its contents too.
    std::filesystem::create_directories(ctl + "/ck000");
    ASSERT_TRUE(write_file(ctl + "/state.json", "{}"));
    ASSERT_TRUE(write_file(doc_cache_dir(doc, "thesis") + "/thesis-fallback.json", "{}"));
    pid_t h = start("quorvel-snap-0", ctl);
    // The result is the number of holders ended: 1 here, 0 above where there was no control
    // folder.
    EXPECT_EQ(stop_snapshots(doc, "thesis"), 1);
    EXPECT_EQ(ended_by(h), SIGKILL);
    EXPECT_FALSE(path_exists(ctl));
    // The rest of the document's cache stays.
    EXPECT_TRUE(path_exists(doc_cache_dir(doc, "thesis") + "/thesis-fallback.json"));
}

}  // namespace
