// The program's end of a snapshot engine: event lines, the terminal record,
// the capture of a snapshot, discarding snapshots, and resuming one from a
// stand-in holder that plays the engine side's part of the protocol.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/fingerprint.h"
#include "fallback/timing.h"
#include "control_test_util.h"
#include "files_test_util.h"
#include "holder_test_util.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/launch.h"
#include "snapshot/resume.h"
#include "snapshot/state.h"

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// Writes one line on "ev" as the engine side does: a fresh non-blocking open.
void send_event(const std::string& ctl, const std::string& line) {
    int fd = ::open((ctl + "/ev").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    ::close(fd);
}

// A build with its control folder's pipes open, in a temporary folder.
class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override { open_test_build(t, b, pipes, true); }
    void TearDown() override {
        for (pid_t p : children) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        close_control_pipes(pipes);
    }

    // A child that sleeps: a process with a pid and a start time.
    Holder sleeper() {
        pid_t p = fork();
        if (p == 0) {
            pose_as_process_of(b.control_dir, 0);
            for (;;) pause();
        }
        children.push_back(p);
        return Holder{p, process_start_time(p)};
    }

    // A stand-in holder k: makes "cmd" k, reads one command, then runs `act`
    // with the line (it may answer on "ev"); waits to be killed afterwards.
    Holder holder(int64_t k, std::function<void(const std::string&)> act) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t p = fork();
        if (p == 0) {
            pose_as_process_of(b.control_dir, static_cast<int>(k));
            std::string path = holder_pipe_path(b.control_dir, k);
            ::unlink(path.c_str());
            ::mkfifo(path.c_str(), 0600);
            int fd = ::open(path.c_str(), O_RDWR);
            if (::write(ready[1], "x", 1) != 1) _exit(1);
            std::string line;
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
            act(line);
            for (;;) pause();
        }
        ::close(ready[1]);
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        children.push_back(p);
        return Holder{p, process_start_time(p)};
    }

    // Snapshot k's folder with one saved file, as a capture leaves it.
    std::string saved_snapshot(int64_t k, const std::string& file, const std::string& content_at_pause) {
        std::string dir = snapshot_dir(b.control_dir, k);
        fs::create_directories(dir + "/files");
        std::string copy = dir + "/files/0";
        write_file(copy, content_at_pause);
        SnapshotMeta meta;
        struct stat st;
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        meta.files.push_back({file, copy, int64_t(st.st_ino)});
        meta.fb_in = {{b.doc_dir + "/thesis.aux", "fb-at-" + std::to_string(k)}};
        json_write_file(dir + "/meta.json", snapshot_meta_json(meta));
        write_file(dir + "/term", "terminal of " + std::to_string(k) + "\n");
        return dir;
    }

    TempDir t;
    SnapshotBuild b;
    ControlPipes pipes;
    std::vector<pid_t> children;
};

TEST_F(ControlFixture, ReadEventGivesLinesAsWordsHeldOnesFirst) {
    EventChannel& ch = *b.event_channel;
    EXPECT_FALSE(read_event(ch, 0.01));
    send_event(b.control_dir, "pause 1 22 33\nexit  5\t7\n\npartial");
    EXPECT_EQ(read_event(ch, 1), (Words{"pause", "1", "22", "33"}));
    ch.held.push_back({"held", "line"});
    EXPECT_EQ(read_event(ch, 1), (Words{"held", "line"}));
    EXPECT_EQ(read_event(ch, 1), (Words{"exit", "5", "7"}));
    EXPECT_EQ(read_event(ch, 1), Words{});
    EXPECT_FALSE(read_event(ch, 0.05));  // a line without its LF waits
    send_event(b.control_dir, " tail\n");
    EXPECT_EQ(read_event(ch, 1), (Words{"partial", "tail"}));

    // A ready wake descriptor ends the wait when no line is pending.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    double t0 = monotonic_seconds();
    EXPECT_FALSE(read_event(ch, 5, wake[0]));
    EXPECT_LT(monotonic_seconds() - t0, 1.0);
    ::close(wake[0]);
    ::close(wake[1]);
}

TEST_F(ControlFixture, OutputIsRecordedWhileWaiting) {
    int out = ::open((b.control_dir + "/out").c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::write(out, "TeX says hello\n", 15), 15);
    EXPECT_FALSE(read_event(*b.event_channel, 0.05));
    EXPECT_EQ(b.event_channel->terminal, "TeX says hello\n");
    ASSERT_EQ(::write(out, "more", 4), 4);
    drain_engine_output(*b.event_channel);
    EXPECT_EQ(b.event_channel->terminal, "TeX says hello\nmore");
    ::close(out);
}

TEST_F(ControlFixture, CaptureSavesWriteOpenDocumentFilesOnce) {
    // This process stands in for the paused engine.
    std::string a = t.write("doc/thesis.aux", "aux at pause"), log = t.write("doc/thesis.log", "log");
    std::string ro = t.write("doc/ro.tex", "read only");
    std::string busy = t.write("cache/thesis-snap/thesis.synctex(busy)", "busy");
    std::string wrapper = t.write("cache/thesis.quorvel.tex", "wrapper");
    std::vector<int> fds = {::open(a.c_str(), O_WRONLY), ::open(a.c_str(), O_RDWR), ::open(log.c_str(), O_WRONLY),
                            ::open(ro.c_str(), O_RDONLY), ::open(busy.c_str(), O_WRONLY),
                            ::open(wrapper.c_str(), O_WRONLY)};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    b.go_fd = go[1];
    b.event_channel->terminal = "before the pause\n";
    Holder h = sleeper();
    std::optional<FingerprintMap> baseline = FingerprintMap{{"/x.aux", "fb"}};

    capture_snapshot(b, 3, getpid(), h.pid, baseline);
    for (int fd : fds) ::close(fd);

    std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(b.control_dir, 3));
    ASSERT_TRUE(meta);
    std::vector<std::string> paths;
    for (const SavedFile& f : meta->files) {
        if (f.path.rfind(t.path() + "/", 0) != 0) continue;  // what the test runner left open
        paths.push_back(f.path);
        struct stat st;
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
        EXPECT_EQ(f.inode, int64_t(st.st_ino));
        EXPECT_EQ(read_text(f.copy), read_text(f.path));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{busy, a, log}));
    EXPECT_EQ(meta->fb_in, *baseline);
    EXPECT_EQ(meta->holder.pid, h.pid);
    EXPECT_EQ(meta->holder.start, h.start);
    EXPECT_EQ(read_text(snapshot_dir(b.control_dir, 3) + "/term"), "before the pause\n");
    EXPECT_EQ(b.holder_registry.at(3).pid, h.pid);
    EXPECT_EQ(b.resumed_from, 3);
    char buf[8] = {};
    EXPECT_EQ(::read(go[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "go\n");
    ::close(go[0]);
    ::close(go[1]);
    b.go_fd = -1;

    // A capture of pause 0 takes a new baseline: the feedback files as they are now.
    capture_snapshot(b, 0, getpid(), h.pid, baseline);
    EXPECT_EQ(*baseline, (FingerprintMap{{a, content_hash(a)}}));
}

TEST_F(ControlFixture, DiscardKeepsSnapshotsUpToN) {
    for (int64_t k : {0, 1, 2, 3, 4}) {
        b.holder_registry[k] = sleeper();
        fs::create_directories(snapshot_dir(b.control_dir, k));
        write_file(holder_pipe_path(b.control_dir, k), "");
    }
    Holder stale = b.holder_registry[4];
    b.holder_registry[4].start = "1";  // its pid now belongs to another process
    discard_snapshots_after(b, 2);
    EXPECT_EQ(b.holder_registry.size(), 3u);
    for (int64_t k : {3, 4}) {
        EXPECT_FALSE(path_exists(snapshot_dir(b.control_dir, k)));
        EXPECT_FALSE(path_exists(holder_pipe_path(b.control_dir, k)));
    }
    EXPECT_TRUE(path_exists(snapshot_dir(b.control_dir, 2)));
    int st;
    pid_t three = pid_t(children[3]);
    EXPECT_EQ(::waitpid(three, &st, 0), three);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(::kill(pid_t(stale.pid), 0), 0) << "a process with another start time is left alone";
    discard_snapshots_after(b, -1);
    EXPECT_TRUE(b.holder_registry.empty());
}

TEST_F(ControlFixture, ResumePutsFilesBackReplaysTheTerminalAndDropsLaterSnapshotsFirst) {
    std::string aux = t.write("doc/thesis.aux", "left by the last run");
    saved_snapshot(2, aux, "as at pause 2");
    fs::create_directories(snapshot_dir(b.control_dir, 3));
    b.holder_registry[3] = sleeper();
    std::string seen = t / "seen";
    b.holder_registry[2] = holder(2, [&](const std::string& line) {
        // What the holder finds when the command arrives.
        write_file(seen, line + "|" + read_text(aux).value_or("?") + "|" +
                             (path_exists(snapshot_dir(b.control_dir, 3)) ? "ck003" : "no ck003"));
        int fd = ::open((b.control_dir + "/ev").c_str(), O_WRONLY | O_NONBLOCK);
        // The continuation's first pause can come before the holder's answer.
        std::string lines = "pause 3 4242 4343\nresumed 1 99\nresumed 2 4242\n";
        if (::write(fd, lines.data(), lines.size()) < 0) _exit(1);
        ::close(fd);
    });
    std::optional<ResumedRun> run = resume_snapshot(b, 2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->pid, 4242);
    EXPECT_EQ(run->baseline, (FingerprintMap{{b.doc_dir + "/thesis.aux", "fb-at-2"}}));
    EXPECT_EQ(read_text(aux), "as at pause 2");
    EXPECT_EQ(read_text(b.control_dir + "/backup/0"), "left by the last run");
    EXPECT_EQ(b.event_channel->terminal, "terminal of 2\n");
    EXPECT_EQ(read_text(seen).value_or("").substr(0, 7), "resume ");
    EXPECT_EQ(read_text(seen).value_or("").substr(read_text(seen)->find('|')), "|as at pause 2|no ck003");
    EXPECT_FALSE(b.holder_registry.count(3));
    // Lines of others stay for the watcher, the continuation's pause first.
    EXPECT_EQ(read_event(*b.event_channel, 0.1), (Words{"pause", "3", "4242", "4343"}));
    EXPECT_EQ(read_event(*b.event_channel, 0.1), (Words{"resumed", "1", "99"}));
}

TEST_F(ControlFixture, ResumeOfZeroTakesTheFeedbackFilesAsTheyAreNow) {
    std::string aux = t.write("doc/thesis.aux", "now");
    saved_snapshot(0, aux, "at pause 0");
    b.holder_registry[0] = holder(0, [&](const std::string&) {
        int fd = ::open((b.control_dir + "/ev").c_str(), O_WRONLY | O_NONBLOCK);
        if (::write(fd, "resumed 0 77\n", 13) < 0) _exit(1);
        ::close(fd);
    });
    std::optional<ResumedRun> run = resume_snapshot(b, 0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->baseline, (FingerprintMap{{aux, content_hash(aux)}}));
}

TEST_F(ControlFixture, ResumeRefusals) {
    ScopedEnv debug("QUORVEL_DEBUG", "1");
    std::string aux = t.write("doc/thesis.aux", "left");
    auto refused = [&](int64_t k, const std::string& why) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(resume_snapshot(b, k, 0.3)) << k;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("quorvel[debug]: resuming snapshot " + std::to_string(k) + " failed (" + why + ")\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(read_text(aux), "left") << why;
    };
    refused(5, "process None is not alive");
    b.holder_registry[5] = Holder{getpid(), "1"};
    refused(5, "process " + std::to_string(getpid()) + " is not alive");

    b.holder_registry[1] = sleeper();
    refused(1, "its data is missing; unreadable");

    saved_snapshot(1, aux, "at 1");
    ::rename(t.write("doc/new", "left").c_str(), aux.c_str());
    refused(1, aux + " was replaced or deleted");

    // A saved file the engine deleted comes back from the trash; then the pipe is no FIFO.
    saved_snapshot(1, aux, "at 1");
    struct stat st;
    ::stat(aux.c_str(), &st);
    fs::create_directories(b.control_dir + "/trash");
    std::string in_trash = b.control_dir + "/trash/" + std::to_string(st.st_ino);
    ASSERT_EQ(::rename(aux.c_str(), in_trash.c_str()), 0);
    write_file(holder_pipe_path(b.control_dir, 1), "");
    refused(1, "it cannot be reached; " + holder_pipe_path(b.control_dir, 1) + " is not a FIFO");
    EXPECT_FALSE(path_exists(in_trash));

    ::unlink(holder_pipe_path(b.control_dir, 1).c_str());
    ASSERT_EQ(make_fifo(holder_pipe_path(b.control_dir, 1)), 0);
    refused(1, "it cannot be reached; No such device or address (os error 6)");
}

TEST_F(ControlFixture, AFileThatCannotBePutBackRefusesTheSnapshot) {
    std::string aux = t.write("doc/thesis.aux", "left by the last run");
    std::string log = t.write("doc/thesis.log", "log of the last run");
    std::string dir = saved_snapshot(4, aux, "aux at 4");
    // A second saved file whose copy is gone.
    std::optional<SnapshotMeta> meta = read_snapshot_meta(dir);
    struct stat st;
    ::stat(log.c_str(), &st);
    meta->files.push_back({log, dir + "/files/1", int64_t(st.st_ino)});
    json_write_file(dir + "/meta.json", snapshot_meta_json(*meta));
    b.holder_registry[4] = holder(4, [&](const std::string&) { write_file(t / "asked", "yes"); });
    EXPECT_FALSE(resume_snapshot(b, 4, 0.3));
    EXPECT_EQ(read_text(aux), "left by the last run");
    EXPECT_EQ(read_text(log), "log of the last run");
    EXPECT_FALSE(path_exists(t / "asked"));
    EXPECT_TRUE(b.holder_registry.count(4));
}

TEST_F(ControlFixture, AHolderThatDoesNotAnswerIsEndedAndTheFilesPutBack) {
    std::string aux = t.write("doc/thesis.aux", "left by the last run");
    saved_snapshot(2, aux, "at 2");
    Holder h = holder(2, [](const std::string&) {});
    b.holder_registry[2] = h;
    EXPECT_FALSE(resume_snapshot(b, 2, 0.3));
    EXPECT_EQ(read_text(aux), "left by the last run");
    EXPECT_FALSE(b.holder_registry.count(2));
    int st;
    EXPECT_EQ(::waitpid(pid_t(h.pid), &st, 0), pid_t(h.pid));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(OverwriteInPlace, KeepsTheInodeAndCutsTheRest) {
    TempDir t;
    std::string src = t.write("src", "short"), dst = t.write("dst", "a much longer text");
    struct stat before, after;
    ::stat(dst.c_str(), &before);
    EXPECT_EQ(overwrite_in_place(src, dst), 0);
    ::stat(dst.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(dst), "short");
    EXPECT_NE(overwrite_in_place(t / "none", dst), 0);
    EXPECT_NE(overwrite_in_place(src, t / "none"), 0);
    EXPECT_FALSE(path_exists(t / "none"));
}

}  // namespace
