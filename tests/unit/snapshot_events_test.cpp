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
#include <fstream>
#include <functional>
#include <map>
#include <set>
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
#include "sha256/sha256.h"
#include "snapshot/state.h"

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// Writes one line on "ev" as the engine side does: a fresh non-blocking open.
void send_event(const std::string& ctl, const std::string& line) {
    // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO when nobody has its read end
    // open, so the pipes opened in SetUp must still be open here.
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

    // A child that sleeps: a process with a pid and a start time, posing as a
    // holder of the folder by the time it is returned.
    Holder sleeper() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t p = fork();
        if (p == 0) {
            pose_as_process_of(b.control_dir, 0);
            if (::write(ready[1], "x", 1) != 1) _exit(1);
            for (;;) pause();
        }
        ::close(ready[1]);
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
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

    // A stand-in holder k that answers a resume with continuation 77.
    Holder answering_holder(int64_t k) {
        return holder(k, [this, k](const std::string&) {
            send_event(b.control_dir, "resumed " + std::to_string(k) + " 77\n");
        });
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
        meta.files.push_back(stored_file(file, copy, int64_t(st.st_ino), content_at_pause));
        meta.closed = {"", 0, check_of("")};
        std::string term = "terminal of " + std::to_string(k) + "\n";
        write_file(dir + "/term", term);
        meta.term = {dir + "/term", int64_t(term.size()), check_of(term)};
        json_write_file(dir + "/meta.json", snapshot_meta_json(meta));
        return dir;
    }

    static std::string check_of(const std::string& bytes) {
        Sha256 h;
        h.update(bytes);
        return sha256_check(h);
    }
    // The record of a file whose content at the pause is the start of copy.
    static SavedFile stored_file(const std::string& path, const std::string& copy, int64_t inode,
                                 const std::string& content) {
        return {path, copy, inode, int64_t(content.size()), -1, check_of(content)};
    }

    TempDir t;
    SnapshotBuild b;
    ControlPipes pipes;
    // The pids stand in the order of the forks, and DiscardKeepsSnapshotsUpToN relies on that when
    // it picks one by index.
    std::vector<pid_t> children;
};

TEST_F(ControlFixture, ReadEventGivesLinesAsWordsHeldOnesFirst) {
    EventChannel& ch = *b.event_channel;
    EXPECT_FALSE(read_event(ch, 0.01));
    // One write carries three complete lines and the start of a fourth. The "exit" line mixes two
    // spaces and a tab, which must count as plain separators.
    send_event(b.control_dir, "pause 1 22 33\nexit  5\t7\n\npartial");
    EXPECT_EQ(read_event(ch, 1), (Words{"pause", "1", "22", "33"}));
    // The "exit" line was sent before this one is held, and yet the held line must be returned
    // first.
    ch.held.push_back({"held", "line"});
    EXPECT_EQ(read_event(ch, 1), (Words{"held", "line"}));
    EXPECT_EQ(read_event(ch, 1), (Words{"exit", "5", "7"}));
    // An empty line is an event with no words, which is different from the missing value returned
    // when the wait runs out.
    EXPECT_EQ(read_event(ch, 1), Words{});
    EXPECT_FALSE(read_event(ch, 0.05));  // a line without its LF waits
    // The earlier "partial" must survive the timed-out call, so that the two writes join into the
    // single line "partial tail".
    send_event(b.control_dir, " tail\n");
    EXPECT_EQ(read_event(ch, 1), (Words{"partial", "tail"}));

    // A ready wake descriptor ends the wait when no line is pending.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    // The byte is there before the wait starts, so the call below should return at once and not
    // use up its 5 seconds. The 1 second bound leaves room for a slow machine.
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
    // Engine output is no event, so the call still times out, but it must have moved the text into
    // terminal on the way.
    EXPECT_FALSE(read_event(*b.event_channel, 0.05));
    EXPECT_EQ(b.event_channel->terminal, "TeX says hello\n");
    ASSERT_EQ(::write(out, "more", 4), 4);
    // Draining appends to what was recorded before, and no call to read_event is needed for it.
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
        EXPECT_EQ(read_stored(f.stored()), read_text(f.path));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{busy, a, log}));
    EXPECT_EQ(meta->holder.pid, h.pid);
    EXPECT_EQ(meta->holder.start, h.start);
    EXPECT_EQ(read_stored(meta->term), "before the pause\n");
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

// Along a chain of pauses a file TeX appends to is stored once: each
// snapshot adds what was written since the one before, and reads back as the
// file was at its own pause.
TEST_F(ControlFixture, LaterPausesStoreOnlyWhatWasAdded) {
    std::string pdf = t.write("doc/thesis.pdf", "%PDF page 1\n");
    int fd = ::open(pdf.c_str(), O_WRONLY | O_APPEND);
    std::optional<FingerprintMap> baseline = FingerprintMap{{"/x.aux", "fb"}};
    auto pause = [&](int64_t n, const std::string& term) {
        b.event_channel->terminal += term;
        // A holder forked at the pause shares the engine's open files, as a real one does.
        b.holder_registry[n] = sleeper();
        capture_snapshot(b, n, getpid(), b.holder_registry[n].pid, baseline);
        std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(b.control_dir, n));
        EXPECT_TRUE(meta);
        for (const SavedFile& f : meta ? meta->files : std::vector<SavedFile>{})
            if (f.path == pdf) return std::make_pair(f, meta->term);
        ADD_FAILURE() << "no " << pdf << " at pause " << n;
        return std::make_pair(SavedFile{}, StoredBytes{});
    };
    auto [at1, term1] = pause(1, "one\n");
    ASSERT_EQ(::write(fd, "page 2\n", 7), 7);
    auto [at2, term2] = pause(2, "two\n");
    EXPECT_EQ(at2.copy, at1.copy) << "the copy of pause 1 goes on";
    EXPECT_EQ(term2.copy, term1.copy);
    EXPECT_EQ(read_stored(at1.stored()), "%PDF page 1\n");
    EXPECT_EQ(read_stored(at2.stored()), "%PDF page 1\npage 2\n");
    EXPECT_EQ(read_stored(term1), "one\n");
    EXPECT_EQ(read_stored(term2), "one\ntwo\n");
    EXPECT_FALSE(path_exists(snapshot_dir(b.control_dir, 2) + "/term"));

    // Pause 3 after a resume from 1: the copy is cut back to pause 1's length first.
    b.holder_registry.erase(2);
    ASSERT_EQ(::ftruncate(fd, at1.length), 0);
    ASSERT_EQ(::write(fd, "other 2\n", 8), 8);
    b.event_channel->terminal = "one\n";
    auto [at3, term3] = pause(3, "three\n");
    EXPECT_EQ(at3.copy, at1.copy);
    EXPECT_EQ(read_stored(at3.stored()), "%PDF page 1\nother 2\n");
    EXPECT_EQ(read_stored(at1.stored()), "%PDF page 1\n");
    EXPECT_EQ(read_stored(term3), "one\nthree\n");

    // TeX opened the file anew (same inode, another open file): a copy of its own.
    ::close(fd);
    write_file(pdf, "%PDF page 1\nrewritten and longer\n");
    fd = ::open(pdf.c_str(), O_WRONLY);
    auto [at4, term4] = pause(4, "");
    EXPECT_NE(at4.copy, at1.copy);
    EXPECT_EQ(read_stored(at4.stored()), "%PDF page 1\nrewritten and longer\n");
    EXPECT_EQ(read_stored(at3.stored()), "%PDF page 1\nother 2\n");

    // Written over in place through the same open file (Lua can seek): the
    // stored part no longer matches, so the file is stored whole again.
    ASSERT_EQ(::pwrite(fd, "%PDF PAGE", 9, 0), 9);
    auto [at5, term5] = pause(5, "");
    EXPECT_NE(at5.copy, at4.copy);
    EXPECT_EQ(read_stored(at5.stored()), "%PDF PAGE 1\nrewritten and longer\n");
    EXPECT_EQ(read_stored(at4.stored()), "%PDF page 1\nrewritten and longer\n");
    ::close(fd);
}

// The files the run wrote and closed (or deleted) since the pause before go
// onto the chain's log as they are at the pause; those still open wait.
TEST_F(ControlFixture, CaptureLogsTheFilesWrittenAndClosedSince) {
    const std::string shared = t.write("doc/shared.dat", "one"), part = t.write("doc/ch1.aux", "\\relax\n");
    const std::string log = t.write("doc/thesis.log", "log");
    auto record = [&](const std::string& line) {
        int fd = ::open((b.control_dir + "/" + WRITTEN_FILE_NAME).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
        ::close(fd);
    };
    record("w\t1\t" + shared + "\n");
    record("w\t1\t" + b.doc_dir + "/gone.tmp\nd\t1\t" + b.doc_dir + "/gone.tmp\n");
    for (const std::string& other : {t.path("elsewhere.dat"), b.cache_dir + "/x"}) record("w\t1\t" + other + "\n");
    fs::create_directories(b.doc_dir + "/folder");
    record("w\t1\t" + b.doc_dir + "/folder\nx\t1\t" + b.doc_dir + "/odd\nw\t1\trelative.dat\npartial line");
    int part_fd = ::open(part.c_str(), O_WRONLY | O_APPEND), log_fd = ::open(log.c_str(), O_WRONLY);
    std::optional<FingerprintMap> baseline;
    auto pause = [&](int64_t n) {
        b.holder_registry[n] = sleeper();
        capture_snapshot(b, n, getpid(), b.holder_registry[n].pid, baseline);
        std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(b.control_dir, n));
        EXPECT_TRUE(meta);
        std::optional<std::string> text = meta ? read_stored(meta->closed) : std::nullopt;
        EXPECT_TRUE(text);
        std::optional<std::vector<ClosedFile>> closed = read_closed_log(text.value_or(""));
        EXPECT_TRUE(closed);
        return std::make_pair(meta.value_or(SnapshotMeta{}), closed.value_or(std::vector<ClosedFile>{}));
    };
    auto kept = [](const std::string& path) {
        struct stat st;
        ::stat(path.c_str(), &st);
        return ClosedFile::Kept{int64_t(st.st_ino), int64_t(st.st_size)};
    };

    auto [meta1, at1] = pause(1);
    EXPECT_EQ(at1, (std::vector<ClosedFile>{{b.doc_dir + "/gone.tmp", std::nullopt}, {shared, kept(shared)}}));
    EXPECT_EQ(b.written.pending, (std::set<std::string>{part, log}));

    // The chapter's .aux is closed after more was added; the line cut off above is whole now.
    ASSERT_EQ(::write(part_fd, "more\n", 5), 5);
    ::close(part_fd);
    record("\n");
    auto [meta2, at2] = pause(2);
    EXPECT_EQ(at2.size(), at1.size() + 1);
    EXPECT_EQ(at2.back(), (ClosedFile{part, kept(part)}));
    EXPECT_EQ(at2.back().file->size, 12);
    EXPECT_EQ(meta2.closed.copy, meta1.closed.copy) << "the log is shared along the chain";
    EXPECT_EQ(b.written.pending, (std::set<std::string>{log}));

    // Nothing new: nothing added.
    auto [meta3, at3] = pause(3);
    EXPECT_EQ(meta3.closed.length, meta2.closed.length);
    ::close(log_fd);
}

TEST(ClosedLog, EveryLineInOrderAndADamagedLineSpoilsTheLog) {
    const std::vector<ClosedFile> files{{"/d/a", ClosedFile::Kept{12, 3}}, {"/d/b", std::nullopt},
                                        {"/d/a", ClosedFile::Kept{13, 5}}};
    std::string log;
    for (const ClosedFile& f : files) log += closed_file_line(f);
    EXPECT_EQ(read_closed_log(log), files);
    EXPECT_EQ(read_closed_log(""), std::vector<ClosedFile>{});
    for (const char* bad : {"[\"/d/a\"]", "{}\n", "[\"/d/a\", 1]\n", "[\"/d/a\", 1, -1]\n", "[1]\n"})
        EXPECT_FALSE(read_closed_log(log + bad)) << bad;
}

TEST(StoredBytes, AShortOrAlteredCopyReadsAsNone) {
    TempDir t;
    std::string copy = t.write("copy", "abcdef");
    Sha256 h;
    h.update("abcd");
    StoredBytes s{copy, 4, sha256_check(h)};
    EXPECT_EQ(read_stored(s), "abcd");
    write_file(copy, "abXdef");
    EXPECT_FALSE(read_stored(s));
    write_file(copy, "abc");
    EXPECT_FALSE(read_stored(s));
    // The hash state goes on where it stopped, whatever the length, given the
    // bytes after the last whole block; other bytes do not give it back.
    for (std::string text : {std::string(), std::string(63, 'x'), std::string(64, 'y'), std::string(200, 'z')}) {
        Sha256 a;
        a.update(text);
        const std::string tail = text.substr(text.size() - text.size() % 64), saved = sha256_state_text(a);
        std::optional<Sha256> back = sha256_state_from_text(saved, text.size(), tail);
        ASSERT_TRUE(back) << text.size();
        a.update("tail");
        back->update("tail");
        EXPECT_EQ(sha256_finish_hex(*back), sha256_finish_hex(a));
        if (!tail.empty()) {
            EXPECT_FALSE(sha256_state_from_text(saved, text.size(), std::string(tail.size(), 'q')));
        }
    }
    EXPECT_FALSE(sha256_state_from_text(std::string(64, '0') + ":00", 5, "abcde"));
}

TEST_F(ControlFixture, DiscardKeepsSnapshotsUpToN) {
    for (int64_t k : {0, 1, 2, 3, 4}) {
        b.holder_registry[k] = sleeper();
        fs::create_directories(snapshot_dir(b.control_dir, k));
        // A plain file is enough in place of the FIFO, because the test only checks whether the
        // path is removed.
        write_file(holder_pipe_path(b.control_dir, k), "");
    }
    Holder stale = b.holder_registry[4];
    // Only the recorded start time changes; the sleeper itself keeps running. Snapshot 4 must lose
    // its entry and its files, while the process behind the pid must not be killed.
    b.holder_registry[4].start = "1";  // its pid now belongs to another process
    discard_snapshots_after(b, 2);
    EXPECT_EQ(b.holder_registry.size(), 3u);
    for (int64_t k : {3, 4}) {
        EXPECT_FALSE(path_exists(snapshot_dir(b.control_dir, k)));
        EXPECT_FALSE(path_exists(holder_pipe_path(b.control_dir, k)));
    }
    EXPECT_TRUE(path_exists(snapshot_dir(b.control_dir, 2)));
    int st;
    // The sleepers were forked in the order of k, so index 3 is the holder of snapshot 3.
    pid_t three = pid_t(children[3]);
    EXPECT_EQ(::waitpid(three, &st, 0), three);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(::kill(pid_t(stale.pid), 0), 0) << "a process with another start time is left alone";
    // Every snapshot number is above -1, so this clears the whole registry.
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
    // The feedback files as the last run left them, before they were put back.
    EXPECT_EQ(run->baseline, (FingerprintMap{{aux, sha256_hex("left by the last run")}}));
    EXPECT_EQ(read_text(aux), "as at pause 2");
    EXPECT_FALSE(path_exists(b.control_dir + "/backup")) << "the backups go once the holder has answered";
    EXPECT_EQ(b.event_channel->terminal, "terminal of 2\n");
    EXPECT_EQ(read_text(seen).value_or("").substr(0, 7), "resume ");
    // The snapshot after 2 is out of the registry at once, and gone once the build is done.
    EXPECT_EQ(read_text(seen).value_or("").substr(read_text(seen)->find('|')), "|as at pause 2|ck003");
    EXPECT_FALSE(b.holder_registry.count(3));
    ASSERT_EQ(b.set_aside.size(), 1u);
    pid_t three = pid_t(b.set_aside[0].second.pid);
    remove_set_aside_snapshots(b);
    EXPECT_FALSE(path_exists(snapshot_dir(b.control_dir, 3)));
    EXPECT_EQ(::waitpid(three, nullptr, 0), three);
    EXPECT_TRUE(b.set_aside.empty());
    // Lines of others stay for the watcher, the continuation's pause first.
    EXPECT_EQ(read_event(*b.event_channel, 0.1), (Words{"pause", "3", "4242", "4343"}));
    EXPECT_EQ(read_event(*b.event_channel, 0.1), (Words{"resumed", "1", "99"}));
}

// A file the later run only appended to keeps its start: only the end is
// kept aside and cut. One the user cut by hand gets its whole content back.
TEST_F(ControlFixture, ResumeCutsWhatWasAddedAndRewritesWhatWasChanged) {
    std::string log = t.write("doc/thesis.log", "log at pause 1\nand what came after\n");
    std::string aux = t.write("doc/thesis.aux", "\\relax\n");  // cut by hand
    std::string dir = snapshot_dir(b.control_dir, 1);
    fs::create_directories(dir + "/files");
    write_file(dir + "/files/0", "log at pause 1\nand more of a discarded run");
    write_file(dir + "/files/1", "\\relax\n\\newlabel{a}{1}\n");
    struct stat sl, sa;
    ::stat(log.c_str(), &sl);
    ::stat(aux.c_str(), &sa);
    SnapshotMeta meta;
    meta.files.push_back(stored_file(aux, dir + "/files/1", int64_t(sa.st_ino), "\\relax\n\\newlabel{a}{1}\n"));
    meta.files.push_back(stored_file(log, dir + "/files/0", int64_t(sl.st_ino), "log at pause 1\n"));
    write_file(dir + "/term", "t");
    meta.term = {dir + "/term", 1, check_of("t")};
    meta.closed = {"", 0, check_of("")};
    json_write_file(dir + "/meta.json", snapshot_meta_json(meta));
    // What the backups hold when the command arrives; a holder that did not
    // answer would get them back.
    std::string seen = t / "seen";
    b.holder_registry[1] = holder(1, [&](const std::string&) {
        write_file(seen, read_text(b.control_dir + "/backup/0").value_or("?") + "|" +
                             read_text(b.control_dir + "/backup/1").value_or("?"));
        send_event(b.control_dir, "resumed 1 77\n");
    });
    std::optional<ResumedRun> run = resume_snapshot(b, 1);
    ASSERT_TRUE(run);
    EXPECT_EQ(read_text(log), "log at pause 1\n");
    EXPECT_EQ(read_text(aux), "\\relax\n\\newlabel{a}{1}\n");
    EXPECT_EQ(read_text(seen), "\\relax\n|and what came after\n");
    struct stat after;
    ::stat(log.c_str(), &after);
    EXPECT_EQ(after.st_ino, sl.st_ino);
}

TEST_F(ControlFixture, ResumeOfZeroTakesTheFeedbackFilesAsTheyAreNow) {
    std::string aux = t.write("doc/thesis.aux", "now");
    saved_snapshot(0, aux, "at pause 0");
    b.holder_registry[0] = answering_holder(0);
    std::optional<ResumedRun> run = resume_snapshot(b, 0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->baseline, (FingerprintMap{{aux, content_hash(aux)}}));
}

TEST_F(ControlFixture, ResumeRefusals) {
    ScopedEnv debug("QUORVEL_DEBUG", "1");
    std::string aux = t.write("doc/thesis.aux", "left");
    // The debug line, and the cause a user is told.
    auto refused = [&](int64_t k, const std::string& why, const std::string& cause) {
        testing::internal::CaptureStderr();
        std::string told;
        EXPECT_FALSE(resume_snapshot(b, k, 0.3, &told)) << k;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("quorvel[debug]: resuming snapshot " + std::to_string(k) + " failed (" + why + ")\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(told, cause) << why;
        EXPECT_EQ(read_text(aux), "left") << why;
    };
    refused(5, "process None is not alive", "their processes had ended");
    b.holder_registry[5] = Holder{getpid(), "1"};
    refused(5, "process " + std::to_string(getpid()) + " is not alive", "their processes had ended");

    b.holder_registry[1] = sleeper();
    refused(1, "its data is missing; unreadable", "their data is missing or damaged");

    std::string dir = saved_snapshot(1, aux, "at 1");
    write_file(dir + "/files/0", "at");  // cut
    refused(1, "its data is missing; " + dir + "/files/0 is damaged", "their data is missing or damaged");
    write_file(dir + "/files/0", "at 1");
    write_file(dir + "/term", "altered terminal");
    refused(1, "its data is missing; " + dir + "/term is damaged", "their data is missing or damaged");

    saved_snapshot(1, aux, "at 1");
    ::rename(t.write("doc/new", "left").c_str(), aux.c_str());
    refused(1, aux + " was replaced or deleted", "thesis.aux was replaced or deleted");

    // A saved file the engine deleted comes back from the trash; then the pipe is no FIFO.
    saved_snapshot(1, aux, "at 1");
    struct stat st;
    ::stat(aux.c_str(), &st);
    fs::create_directories(b.control_dir + "/trash");
    std::string in_trash = b.control_dir + "/trash/" + std::to_string(st.st_ino);
    ASSERT_EQ(::rename(aux.c_str(), in_trash.c_str()), 0);
    write_file(holder_pipe_path(b.control_dir, 1), "");
    refused(1, "it cannot be reached; " + holder_pipe_path(b.control_dir, 1) + " is not a FIFO",
            "they could not be reached");
    EXPECT_FALSE(path_exists(in_trash));

    ::unlink(holder_pipe_path(b.control_dir, 1).c_str());
    ASSERT_EQ(make_fifo(holder_pipe_path(b.control_dir, 1)), 0);
    refused(1, "it cannot be reached; No such device or address (os error 6)", "they could not be reached");
}

TEST_F(ControlFixture, ASnapshotWithACopyGoneIsRefusedBeforeAnyFileChanges) {
    std::string aux = t.write("doc/thesis.aux", "left by the last run");
    std::string log = t.write("doc/thesis.log", "log of the last run");
    std::string dir = saved_snapshot(4, aux, "aux at 4");
    // A second saved file whose copy is gone.
    std::optional<SnapshotMeta> meta = read_snapshot_meta(dir);
    struct stat st;
    ::stat(log.c_str(), &st);
    meta->files.push_back(stored_file(log, dir + "/files/1", int64_t(st.st_ino), "log at 4"));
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
    // This holder reads the command and then stays silent, so the resume has to give up after its
    // 0.3 second limit.
    Holder h = holder(2, [](const std::string&) {});
    b.holder_registry[2] = h;
    EXPECT_FALSE(resume_snapshot(b, 2, 0.3));
    EXPECT_EQ(read_text(aux), "left by the last run");
    // Unlike a refusal before the command is sent, this one drops the holder: it has already used
    // up its one command.
    EXPECT_FALSE(b.holder_registry.count(2));
    int st;
    EXPECT_EQ(::waitpid(pid_t(h.pid), &st, 0), pid_t(h.pid));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

// Files the run had written and closed by pause k come back as they were: out
// of the trash, where the engine's library put each when the run wrote it
// anew; a file gone then is removed; one as it was is left alone. When the
// holder does not answer, all is as the last run left it.
class ClosedFilesFixture : public ControlFixture {
protected:
    // Snapshot k with a saved thesis.aux and this log of closed files.
    void snapshot_with(int64_t k, const std::vector<ClosedFile>& files) {
        const std::string dir = snapshot_dir(b.control_dir, k);
        std::string log;
        for (const ClosedFile& f : files) log += closed_file_line(f);
        write_file(dir + "/closed", log);
        std::optional<SnapshotMeta> meta = read_snapshot_meta(dir);
        ASSERT_TRUE(meta);
        meta->closed = {dir + "/closed", int64_t(log.size()), check_of(log)};
        json_write_file(dir + "/meta.json", snapshot_meta_json(*meta));
    }
    static ClosedFile::Kept kept(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return {int64_t(st.st_ino), int64_t(st.st_size)};
    }
    // Writing it anew after the pause, as the engine does: the old file to the trash.
    std::string trashed(const std::string& path, const std::string& now) {
        fs::create_directories(b.control_dir + "/trash");
        const std::string t = b.control_dir + "/trash/" + std::to_string(kept(path).inode);
        EXPECT_EQ(::rename(path.c_str(), t.c_str()), 0);
        write_file(path, now);
        return t;
    }
};

TEST_F(ClosedFilesFixture, ResumePutsBackTheFilesClosedAtThePause) {
    const std::string aux = t.write("doc/thesis.aux", "left");
    saved_snapshot(2, aux, "at 2");
    const std::string shared = t.write("doc/shared.dat", "written by one");
    const ClosedFile::Kept one = kept(shared);
    const std::string in_trash = trashed(shared, "written by two");
    const std::string same = t.write("doc/same.dat", "as at 2"), gone = t.write("doc/gone.tmp", "made by hand");
    snapshot_with(2, {{shared, one}, {same, kept(same)}, {gone, std::nullopt}, {aux, std::nullopt}});  // aux: open again

    // Not answered: everything as the last run left it.
    b.holder_registry[2] = holder(2, [](const std::string&) {});
    EXPECT_FALSE(resume_snapshot(b, 2, 0.3));
    EXPECT_EQ(read_text(shared), "written by two");
    EXPECT_EQ(read_text(in_trash), "written by one");
    EXPECT_EQ(read_text(gone), "made by hand");
    EXPECT_EQ(read_text(aux), "left");

    std::string seen = t / "seen";
    b.holder_registry[2] = holder(2, [&](const std::string&) {
        write_file(seen, read_text(shared).value_or("none") + "|" + read_text(gone).value_or("none"));
        send_event(b.control_dir, "resumed 2 77\n");
    });
    const ClosedFile::Kept same_before = kept(same);
    ASSERT_TRUE(resume_snapshot(b, 2));
    EXPECT_EQ(read_text(seen), "written by one|none");
    EXPECT_EQ(kept(shared), one) << "the very file, back from the trash";
    EXPECT_EQ(kept(same), same_before);
    EXPECT_EQ(read_text(aux), "at 2");
    // The captures of the continuation go on from the log, and wait for what was open.
    EXPECT_EQ(read_closed_log(b.written.log)->size(), 4u);
    EXPECT_EQ(b.written.pending, (std::set<std::string>{aux}));
}

// A file that is neither as it was nor kept in the trash (written in place by
// someone else), or a symbolic link where a closed file was, refuses the
// resume before anything changes.
TEST_F(ClosedFilesFixture, WhatCannotBePutBackRefusesTheResume) {
    const std::string aux = t.write("doc/thesis.aux", "left");
    saved_snapshot(1, aux, "at 1");
    const std::string shared = t.write("doc/shared.dat", "written by one");
    snapshot_with(1, {{shared, kept(shared)}});
    b.holder_registry[1] = answering_holder(1);
    std::string told;

    write_file(shared, "written over in place");
    EXPECT_FALSE(resume_snapshot(b, 1, 0.3, &told));
    EXPECT_EQ(told, "shared.dat was replaced or deleted");

    const std::string outside = t.write("outside", "not the document's");
    ASSERT_EQ(::unlink(shared.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), shared.c_str()), 0);
    snapshot_with(1, {{shared, std::nullopt}});
    EXPECT_FALSE(resume_snapshot(b, 1, 0.3, &told));
    EXPECT_EQ(told, "shared.dat was replaced or deleted");
    EXPECT_EQ(read_text(outside), "not the document's");
    EXPECT_EQ(read_text(aux), "left");
}

TEST(OverwriteInPlace, KeepsTheInodeAndCutsTheRest) {
    TempDir t;
    std::string src = t.write("src", "short"), dst = t.write("dst", "a much longer text");
    struct stat before, after;
    ::stat(dst.c_str(), &before);
    EXPECT_EQ(overwrite_in_place(src, dst), 0);
    ::stat(dst.c_str(), &after);
    // Open descriptors refer to the inode, so a process that has the file open goes on seeing the
    // same file after the overwrite.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(dst), "short");
    EXPECT_NE(overwrite_in_place(t / "none", dst), 0);
    // A missing destination is an error and must not be created, because a new file would have a
    // new inode.
    EXPECT_NE(overwrite_in_place(src, t / "none"), 0);
    EXPECT_FALSE(path_exists(t / "none"));
}

}  // namespace
