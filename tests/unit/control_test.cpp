/*
 * Exercises the folder, the named pipes and the text lines through which a build talks to its
 * engines and to the holders of snapshots. Engines report events as lines on "ev", which are split
 * into words and parsed; the build answers with a line on "go" and sends commands to a holder's
 * numbered pipe after checking that the line can't be misread. The pipe tests play the other side
 * themselves by opening the same paths without blocking, so no engine has to run. The control
 * folder has to exist before pipes are opened in it. The parsing tests work on text alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "snapshot/control.h"

#include "files_test_util.h"

namespace fs = std::filesystem;

namespace {

// Sets the umask for the life of the object.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call, which is the portable way
    // to read it. The mask belongs to the whole process, hence the restore in the destructor.
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// Uses lstat, so a link is reported as a link and not as its target. If the call fails, the zeroed
// record is returned, and the type and mode checks of the callers then fail too.
struct stat lstat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Returns an empty string for a file that can't be opened as well as for an empty one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes one read of at most 4096 bytes. An error, "no data" and end of file all come back as an
// empty string, so a test that has to tell them apart calls read itself.
std::string read_some(int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The close-on-exec flag belongs to the descriptor and is read with F_GETFD, while O_NONBLOCK
// below belongs to the open file and needs F_GETFL. On a bad descriptor fcntl returns -1, which
// has every bit set and would look like "yes", so callers check the descriptor first.
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace

// Snapshot numbers are padded to at least three digits and simply grow beyond that: 12 gives ck012
// and 1000 gives ck1000. Pipe numbers are not padded, so both sides have to build the path the
// same way.
TEST(ControlNames, SnapshotFoldersAndPipes) {
    EXPECT_EQ(snapshot_dir_name(0), "ck000");
    EXPECT_EQ(snapshot_dir_name(7), "ck007");
    EXPECT_EQ(snapshot_dir_name(12), "ck012");
    EXPECT_EQ(snapshot_dir_name(1000), "ck1000");
    EXPECT_EQ(snapshot_dir("/c", 3), "/c/ck003");
    EXPECT_EQ(holder_pipe_path("/c", 0), "/c/cmd0");
    EXPECT_EQ(holder_pipe_path("/c", 12), "/c/cmd12");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ControlFolder, ModesAndFiles) {
    TempDir t;
    // With an empty mask nothing is taken away from the requested permissions, so the modes
    // checked below come from the code under test alone.
    Umask um(0);
    // None of the three levels exists yet, so creating the folder has to create its parents too.
    std::string ctl = t.path("docs/doc-1/doc-snap");
    make_control_dir(ctl);
    EXPECT_EQ(lstat_of(ctl).st_mode & 0777, 0700u);

    // A control folder left open to others is made private again.
    ::chmod(ctl.c_str(), 0777);
    make_control_dir(ctl);
    EXPECT_EQ(lstat_of(ctl).st_mode & 0777, 0700u);

    touch_used_file(ctl);
    EXPECT_TRUE(S_ISREG(lstat_of(ctl + "/used").st_mode));

    // The content shows that an existing pause file is left as it is; opening it with truncation
    // would empty it.
    std::ofstream(ctl + "/quorvelpause") << "kept";
    create_pause_file(ctl);
    EXPECT_EQ(slurp(ctl + "/quorvelpause"), "kept");
    fs::remove(ctl + "/quorvelpause");
    create_pause_file(ctl);
    EXPECT_TRUE(S_ISREG(lstat_of(ctl + "/quorvelpause").st_mode));

    EXPECT_EQ(make_fifo(ctl + "/cmd0"), 0);
    auto st = lstat_of(ctl + "/cmd0");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The error number is the return value itself, with 0 for success, so callers don't have to
    // look at errno.
    EXPECT_EQ(make_fifo(ctl + "/cmd0"), EEXIST);
    // The explicit length 3 keeps the zero byte inside the string. Passed on as a C string the
    // path would end after "a", and a pipe of the wrong name would appear in the working folder.
    EXPECT_EQ(make_fifo(std::string("a\0b", 3)), EINVAL);
}

TEST(ControlFolder, SymlinkInPlaceOfTheFolderIsNotChmodded) {
    TempDir t;
    fs::create_directory(t.path("target"));
    ::chmod(t.path("target").c_str(), 0755);
    fs::create_directory_symlink(t.path("target"), t.path("link"));
    make_control_dir(t.path("link"));
    // chmod follows links, so tightening the mode through the link would have turned 0755 into
    // 0700 on a folder that isn't the control folder.
    EXPECT_EQ(lstat_of(t.path("target")).st_mode & 0777, 0755u);
}

TEST(ControlPipesTest, OpenedWithTheRightModesAndFlags) {
    TempDir t;
    std::string ctl = t.path("ctl");
    make_control_dir(ctl);
    ControlPipes p;
    std::string err;
    // The second argument is true for a fresh build and false for a resume; the next test shows
    // what depends on it.
    ASSERT_TRUE(open_control_pipes(ctl, true, p, err)) << err;
    for (const char* name : {"ev", "out", "go"}) {
        auto st = lstat_of(ctl + "/" + name);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    for (int fd : {p.ev_fd, p.out_fd, p.go_fd}) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(cloexec(fd));
        // Opened for both reading and writing, each descriptor counts as a writer of its own pipe,
        // so a read doesn't report end of file when the other side closes.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    }
    EXPECT_TRUE(nonblocking(p.ev_fd));
    EXPECT_TRUE(nonblocking(p.out_fd));
    // "go" is the one pipe that stays blocking on the build's side.
    EXPECT_FALSE(nonblocking(p.go_fd));

    // An engine-side writer's non-blocking open succeeds while the build holds "ev".
    int w = ::open((ctl + "/ev").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "pause 0 1 2\n", 12), 12);
    ::close(w);
    EXPECT_EQ(read_some(p.ev_fd), "pause 0 1 2\n");
    // With the writer gone the program still reads "no data", not end of file.
    char c;
    EXPECT_EQ(::read(p.ev_fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // A paused engine reads the go line.
    ASSERT_TRUE(send_go(p.go_fd));
    // The line was written before this reader existed. It is still there because go_fd keeps the
    // pipe open; a pipe loses its content once its last descriptor is closed.
    int r = ::open((ctl + "/go").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    EXPECT_EQ(read_some(r), "go\n");
    ::close(r);

    close_control_pipes(p);
    // Closing also resets the fields to -1, so a stale number can't later be taken for an open
    // descriptor.
    EXPECT_EQ(p.ev_fd, -1);
    EXPECT_EQ(p.out_fd, -1);
    EXPECT_EQ(p.go_fd, -1);
}

TEST(ControlPipesTest, OutSurvivesAResumeButNotAFreshBuild) {
    TempDir t;
    std::string ctl = t.path("ctl");
    make_control_dir(ctl);
    ControlPipes p;
    std::string err;
    ASSERT_TRUE(open_control_pipes(ctl, true, p, err));
    // Held open, as an engine or holder would, so that an old pipe keeps its inode.
    auto hold = [&](const char* name) { return ::open((ctl + "/" + name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); };
    // Compares the pipe behind a descriptor with the one the path names now. The inode number is
    // enough because both lie in the same folder, and it can't be reused while the old pipe is
    // held open.
    auto same = [&](int fd, const char* name) {
        struct stat a = {}, b = {};
        ::fstat(fd, &a);
        ::lstat((ctl + "/" + name).c_str(), &b);
        return a.st_ino == b.st_ino;
    };
    int ev = hold("ev"), out = hold("out"), go = hold("go");
    // A resume replaces "ev" and "go", so an old process that still holds them can't mix its lines
    // into the new run. "out" stays the same pipe, and whoever already writes to it still reaches
    // the build.
    ASSERT_TRUE(open_control_pipes(ctl, false, p, err));
    EXPECT_FALSE(same(ev, "ev"));
    EXPECT_FALSE(same(go, "go"));
    EXPECT_TRUE(same(out, "out"));
    // A fresh build replaces "out" as well, which cuts off the output of earlier writers.
    ASSERT_TRUE(open_control_pipes(ctl, true, p, err));
    EXPECT_FALSE(same(out, "out"));
    for (int fd : {ev, out, go}) ::close(fd);

    // Whatever stood at "ev" or "go" before is replaced by a pipe.
    close_control_pipes(p);
    fs::remove(ctl + "/ev");
    std::ofstream(ctl + "/ev") << "old";
    ASSERT_TRUE(open_control_pipes(ctl, false, p, err));
    EXPECT_TRUE(S_ISFIFO(lstat_of(ctl + "/ev").st_mode));
    close_control_pipes(p);
}

TEST(ControlPipesTest, FailureReportsTheSystemErrorAndLeavesNothingOpen) {
    TempDir t;
    // open returns the lowest free number, so this notes which one is next. If the failed calls
    // below close everything they opened, the same number comes back at the end of the test.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    ControlPipes p;
    std::string err;
    EXPECT_FALSE(open_control_pipes(t.path("missing"), true, p, err));
    EXPECT_EQ(err, "No such file or directory (os error 2)");
    EXPECT_EQ(p.ev_fd, -1);
    EXPECT_EQ(p.out_fd, -1);
    EXPECT_EQ(p.go_fd, -1);

    // "go" blocked by a folder of that name: ev and out were opened, and are closed again.
    std::string ctl = t.path("ctl");
    make_control_dir(ctl);
    // The folder is not empty, so neither unlink nor rmdir can clear the way for the pipe.
    fs::create_directories(ctl + "/go/inside");
    EXPECT_FALSE(open_control_pipes(ctl, true, p, err));
    // Only the form of the message is checked, since the error number for this case depends on the
    // system.
    EXPECT_NE(err.find("(os error "), std::string::npos) << err;
    EXPECT_EQ(p.ev_fd, -1);
    EXPECT_EQ(p.out_fd, -1);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(next, probe) << "a descriptor was leaked";
    ::close(next);
}

TEST(SignedDecimal, Table) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    };
    // The whole text has to be a number, so blanks, a second sign or trailing letters give no
    // value. The two limits are not symmetric: -9223372036854775808 fits but its positive
    // counterpart doesn't, so a parser can't read the digits as a positive int64_t and negate them
    // afterwards. One step beyond either limit gives no value instead of wrapping.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1x", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_signed_decimal(c.text), c.want);
    }
}

TEST(EventWords, SplitsAtUnicodeWhiteSpace) {
    using W = std::vector<std::string>;
    EXPECT_EQ(event_words("pause 0 12 13"), (W{"pause", "0", "12", "13"}));
    EXPECT_EQ(event_words("  exit\t 5   0 \r"), (W{"exit", "5", "0"}));
    // The separators are U+00A0 and U+3000. The literals are split because a hex escape takes in
    // all hex digits that follow, so "\xa0" written together with the next "0" would be read as
    // one larger number.
    EXPECT_EQ(event_words("held\xc2\xa0" "0\xe3\x80\x80" "9"), (W{"held", "0", "9"}));
    // An invalid byte becomes U+FFFD and stays part of its word; it neither splits the word nor
    // drops the line.
    EXPECT_EQ(event_words("x\xff y"), (W{"x\xef\xbf\xbd", "y"}));
    EXPECT_EQ(event_words(""), W{});
    EXPECT_EQ(event_words(" \t "), W{});
    EXPECT_EQ(word_as_i64({"a", "12"}, 1), 12);
    // The list has two words, so position 2 lies just past the end and gives no value.
    EXPECT_EQ(word_as_i64({"a", "12"}, 2), std::nullopt);
}

TEST(EventParse, Table) {
    struct Case {
        const char* line;
        EngineEvent want;
    };
    // Each kind of event has fields it can't do without: the engine's pid for pause, the pid for
    // exit, the number for resumed, and both fields for held. The others fall back to 0, except
    // the exit status, which falls back to 1 so that a cut line doesn't read as success. The
    // status 4294967296 is 2 to the power of 32; cut down to 32 bits it would become 0, so it has
    // to be refused as out of range.
    const Case cases[] = {
        // Good lines, as the engine side formats them.
        {"pause 0 100 101", PauseEvent{0, 100, 101}},
        {"pause 3 100 205", PauseEvent{3, 100, 205}},
        {"held 0 300", HeldEvent{0, 300}},
        {"resumed 2 400", ResumedEvent{2, 400}},
        {"exit 400 0", ExitEvent{400, 0}},
        {"exit 400 137", ExitEvent{400, 137}},
        {"exit -1 1", ExitEvent{-1, 1}},
        {"pause  1   100 \t 102", PauseEvent{1, 100, 102}},
        // Cut lines: the field callers match on is there, the rest falls back.
        {"pause 2 100", PauseEvent{2, 100, 0}},
        {"pause x 100 101", PauseEvent{0, 100, 101}},
        {"pause 2 100 zz", PauseEvent{2, 100, 0}},
        {"exit 400", ExitEvent{400, 1}},
        {"exit 400 x", ExitEvent{400, 1}},
        {"exit 400 4294967296", ExitEvent{400, 1}},
        {"resumed 2 x", ResumedEvent{2, 0}},
        // Cut before the identifying field, or garbage.
        {"pause 2", std::monostate{}},
        {"pause 2 x 101", std::monostate{}},
        {"exit", std::monostate{}},
        {"exit x 0", std::monostate{}},
        {"resumed 2", std::monostate{}},
        {"resumed x 400", std::monostate{}},
        {"held 0", std::monostate{}},
        {"held x 300", std::monostate{}},
        {"Pause 0 1 2", std::monostate{}},
        {"paused 0 1 2", std::monostate{}},
        {"", std::monostate{}},
        {"garbage \xff\xfe", std::monostate{}},
    };
    // Turns an event into text, so that two events can be compared without operator== and a
    // failure prints readable values. Each kind starts with its own word, so a wrong kind shows up
    // even when the numbers agree.
    auto show = [](const EngineEvent& e) {
        return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // The kinds have different fields, so the choice must be made at compile time;
                // with a plain if, every branch would have to compile for every kind.
                if constexpr (std::is_same_v<T, PauseEvent>)
                    return "pause " + std::to_string(v.pause) + " " + std::to_string(v.engine_pid) + " " +
                           std::to_string(v.holder_pid);
                else if constexpr (std::is_same_v<T, HeldEvent>)
                    return "held " + std::to_string(v.pause) + " " + std::to_string(v.pid);
                else if constexpr (std::is_same_v<T, ResumedEvent>)
                    return "resumed " + std::to_string(v.pause) + " " + std::to_string(v.pid);
                else if constexpr (std::is_same_v<T, ExitEvent>)
                    return "exit " + std::to_string(v.pid) + " " + std::to_string(v.status);
                else
                    return "none";
            },
            e);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(show(parse_event_line(c.line)), show(c.want));
    }
}

TEST(Commands, Lines) {
    EXPECT_EQ(GoCommand{}.line(), "go\n");
    EXPECT_EQ(QuitCommand{}.line(), "quit\n");
    EXPECT_EQ(ResumeCommand{}.line(), "resume\n");
    EXPECT_EQ(ResumeCommand{"/proc/77/fd/0"}.line(), "resume /proc/77/fd/0\n");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. The path comes last in the line, so a blank in it, as in the next
    // check, needs no quoting.
    EXPECT_EQ((SaveCommand{20971520, 12, "/c/ck000.img"}.line()), "save 20971520 12 /c/ck000.img\n");
    EXPECT_EQ((SaveCommand{1, 12, "/a b/ck000.img"}.line()), "save 1 12 /a b/ck000.img\n");
    // The first number is unsigned and uses the full 64 bits, while the second may be negative. An
    // empty path leaves the blank before it in place.
    EXPECT_EQ((SaveCommand{UINT64_MAX, -3, ""}.line()), "save 18446744073709551615 -3 \n");
}

TEST(Commands, LinesTheHolderWouldMisreadAreRefused) {
    struct Case {
        std::string line;
        bool ok;
    };
    // "save 1 12 " is 10 characters long, so a path of MAX_COMMAND_LINE - 10 brings the line to
    // exactly the limit without its newline, and one character more is refused. A line must also
    // end in a newline and hold no other newline and no zero byte.
    const Case cases[] = {
        {"go\n", true},
        {"resume\n", true},
        {"save 1 12 " + std::string(MAX_COMMAND_LINE - 10, 'p') + "\n", true},
        {"save 1 12 " + std::string(MAX_COMMAND_LINE - 9, 'p') + "\n", false},  // path would be cut
        {SaveCommand{1, 12, "/c\nquit"}.line(), false},                            // a second command
        {std::string("resume /a\0b\n", 12), false},
        {"quit", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // PrintToString makes zero bytes and newlines visible, and the cut at 40 characters keeps
        // the long paths out of the message.
        SCOPED_TRACE(::testing::PrintToString(c.line.substr(0, 40)));
        EXPECT_EQ(command_line_ok(c.line), c.ok);
    }
}

TEST(Commands, SendingToAHolderPipe) {
    TempDir t;
    std::string ctl = t.path("ctl");
    make_control_dir(ctl);

    // No pipe, or a pipe nobody reads: the holder is gone.
    EXPECT_FALSE(send_holder_command(ctl, 0, "resume\n"));
    ASSERT_EQ(make_fifo(ctl + "/cmd0"), 0);
    // Opening a pipe for writing without blocking fails when nobody reads it. A blocking open
    // would wait here for a holder that no longer exists.
    EXPECT_EQ(open_holder_pipe(ctl, 0), -1);
    EXPECT_FALSE(send_holder_command(ctl, 0, "resume\n"));

    // A holder keeps its pipe open read-write; the command arrives whole.
    int holder = ::open((ctl + "/cmd0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_TRUE(send_holder_command(ctl, 0, SaveCommand{5, 12, ctl + "/ck000.img"}.line()));
    EXPECT_TRUE(send_holder_command(ctl, 0, "resume\n"));
    // Both commands come out of one read in the order they were sent, so a holder has to split
    // what it reads at the newlines.
    EXPECT_EQ(read_some(holder), "save 5 12 " + ctl + "/ck000.img\nresume\n");
    // A line the holder would misread is not written at all.
    EXPECT_FALSE(send_holder_command(ctl, 0, "save 5 12 /x\nquit\n"));
    char c;
    // Nothing is left in the pipe: the refused line was not written even in part.
    EXPECT_EQ(::read(holder, &c, 1), -1);
    ::close(holder);

    // A plain file in place of the pipe never receives commands.
    std::ofstream(ctl + "/cmd1") << "";
    // A plain file can be opened for writing without a reader, so a successful open alone doesn't
    // prove that a holder is there; the file type has to be checked as well.
    EXPECT_EQ(open_holder_pipe(ctl, 1), -1);
    EXPECT_FALSE(send_holder_command(ctl, 1, "quit\n"));
    EXPECT_EQ(slurp(ctl + "/cmd1"), "");
}

TEST(MissingRecords, Table) {
    struct Case {
        const char* line;
        std::optional<int64_t> counter;
        const char* path;
    };
    // The record splits at its first tab, so later tabs belong to the path: "3\ta\tb" gives a path
    // that itself holds a tab. A carriage return at the end is dropped. The record is refused when
    // the tab is missing, the path is empty, or the counter isn't a number that fits 64 bits.
    const Case cases[] = {
        {"0\tmissing.sty", 0, "missing.sty"},
        {"1\t/d/fig.pdf\r", 1, "/d/fig.pdf"},
        {"3\ta\tb", 3, "a\tb"},
        {"+2\tx", 2, "x"},
        {"-1\tx", -1, "x"},
        {"0 missing.sty", std::nullopt, ""},
        {"0\t", std::nullopt, ""},
        {"x\tname", std::nullopt, ""},
        {"\tname", std::nullopt, ""},
        {"99999999999999999999\tname", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.line)));
        auto r = parse_missing_record(c.line);
        // ASSERT on both sides having a value or neither makes it valid to read *c.counter below
        // whenever r is set.
        ASSERT_EQ(r.has_value(), c.counter.has_value());
        if (r) {
            EXPECT_EQ(r->counter, *c.counter);
            EXPECT_EQ(r->path, c.path);
        }
    }
    // Of the five lines, "bad" and the empty one are skipped without ending the scan, and the last
    // one counts although no newline follows it. The records stay in the order of the text, with
    // counters 0, 2 and 1.
    auto all = parse_missing_records("0\ta.sty\nbad\n2\tch1/x.tex\r\n\n1\tb.png");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "a.sty");
    EXPECT_EQ(all[1].path, "ch1/x.tex");
    EXPECT_EQ(all[2].counter, 1);
}

// Counters 0 and 1 have names of their own; any other number n becomes n - 1, so 2 gives "1" and
// 11 gives "10". For the smallest int64_t the result is one below the type's range, so the
// subtraction can't be done in int64_t without overflow.
TEST(MissingRecords, SegmentOfTheCounter) {
    EXPECT_EQ(segment_of_counter(0), "pre");
    EXPECT_EQ(segment_of_counter(1), "body");
    EXPECT_EQ(segment_of_counter(2), "1");
    EXPECT_EQ(segment_of_counter(11), "10");
    EXPECT_EQ(segment_of_counter(-1), "-2");
    EXPECT_EQ(segment_of_counter(INT64_MIN), "-9223372036854775809");
}
