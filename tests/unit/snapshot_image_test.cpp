/*
 * Tests how a preamble snapshot gets saved as an image on disk, from the size limit in the
 * environment to the decision whether an image may be used. The first tests feed plain text to the
 * parsers; the fixture tests follow one build through request, report and forget. In those the
 * test process itself plays holder 0: requests arrive on a FIFO it reads, and answers are status
 * files it writes by hand. The steps share build.image_record, the image files in a temporary
 * directory and the message queue, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/files.h"
#include "json/json.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/image.h"
#include "snapshot/launch.h"

#include "files_test_util.h"

namespace {

// The value counts megabytes of 1,000,000 bytes, so " 30 " gives 30000000. Text that is not wholly
// a decimal number falls back to 20000000. Values beyond int64_t stop at its ends, and NaN gives
// 0.
TEST(ImageSaveLimit, MegabytesFromTheVariable) {
    struct Case {
        std::optional<std::string> value;
        int64_t limit;
    } cases[] = {
        {std::nullopt, 20000000},
        {" 30 ", 30000000},
        {"\t0.5\n", 500000},
        {"abc", 20000000},
        {"", 20000000},
        {"0", 0},
        {"-1", -1000000},
        {"1e2", 100000000},
        {".5", 500000},
        {"5.", 5000000},
        {"0x10", 20000000},  // no hexadecimal
        {"12MB", 20000000},  // no unit
        {"1e", 20000000},
        {"inf", INT64_MAX},
        {"-Infinity", INT64_MIN},
        {"NaN", 0},
        {"1e300", INT64_MAX},
        {"0.0000015", 1},  // the fraction is cut toward zero
    };
    // The label keeps an unset variable apart from an empty one in a failure message, since both
    // expect the same limit.
    for (const Case& c : cases) EXPECT_EQ(image_save_limit_from(c.value), c.limit) << c.value.value_or("(unset)");
}

// The first word must be exactly "ok": "okay" shares its first two letters and is still refused,
// as is a status that is absent.
TEST(ImageStatus, OnlyAnOkLineCounts) {
    EXPECT_FALSE(image_status_ok(std::nullopt));
    EXPECT_FALSE(image_status_ok(""));
    EXPECT_FALSE(image_status_ok("big 21000000\n"));
    EXPECT_FALSE(image_status_ok("okay 1 2 3\n"));
    EXPECT_TRUE(image_status_ok("ok 12345678 99999999 1.23\n"));
    // This space takes three bytes in UTF-8, so a split that tests single bytes for ASCII blanks
    // would not find "ok" here.
    EXPECT_TRUE(image_status_ok("\u2003ok 1"));  // split at Unicode white space
}

// Sizes are shown with one decimal, 12345678 as 12.3MB, but a "~" after the number moves to its
// front and drops the decimal: "41000000 ~" becomes ~41MB. The limit is shown with as many
// decimals as it needs, down to 0.000001MB for one byte.
TEST(ImageStatus, Reports) {
    struct Case {
        std::string status;
        int64_t limit;
        std::string message;
        // True for "big" lines alone; a "fail" or an unknown word is a failure that says nothing
        // about size.
        bool too_big;
    } cases[] = {
        {"ok 12345678 99999999 1.23\n", 20000000, "preamble snapshot saved on disk (12.3MB).", false},
        {"big 21000000\n", 20000000, "preamble snapshot not saved on disk (21.0MB; the limit is 20MB).", true},
        {"big 41000000 ~\n", 20000000, "preamble snapshot not saved on disk (~41MB; the limit is 20MB).", true},
        {"big 3000000\n", 2500000, "preamble snapshot not saved on disk (3.0MB; the limit is 2.5MB).", true},
        {"big 3000000\n", 1, "preamble snapshot not saved on disk (3.0MB; the limit is 0.000001MB).", true},
        {"fail address randomisation is on\n", 20000000,
         "preamble snapshot not saved on disk (address randomisation is on).", false},
        {"fail\n", 20000000, "preamble snapshot not saved on disk (?).", false},
        {"odd", 20000000, "preamble snapshot not saved on disk (?).", false},
        {"ok\n", 20000000, "preamble snapshot saved on disk (0.0MB).", false},
    };
    for (const Case& c : cases) {
        auto r = describe_image_status(c.status, c.limit);
        // Has to stop the test, because the next two lines dereference r.
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->message, c.message) << c.status;
        EXPECT_EQ(r->too_big, c.too_big) << c.status;
    }
    // A blank status yields no report at all, unlike an unknown word such as "odd", which is
    // reported with "?" as its reason.
    EXPECT_FALSE(describe_image_status("", 20000000));
    EXPECT_FALSE(describe_image_status("\n", 20000000));
}

TEST(ReadOwnText, NeitherLinksNorOtherFiles) {
    TempDir t;
    std::string file = t.path() + "/ck000.img.status";
    std::ofstream(file) << "ok 1 2 0.50\n";
    EXPECT_EQ(read_own_text(file), std::optional<std::string>("ok 1 2 0.50\n"));
    std::string link = t.path() + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_FALSE(read_own_text(link));
    std::string fifo = t.path() + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so this case
    // also shows that the call returns instead of hanging.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_own_text(fifo));
    EXPECT_FALSE(read_own_text(t.path()));
    EXPECT_FALSE(read_own_text(t.path() + "/absent"));
    // Changing a file's owner needs privileges, so an ordinary user's run leaves this case out.
    if (geteuid() == 0) {
        // Root can hand a file to another user and must then refuse it.
        ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(read_own_text(file));
    }
}

// QUORVEL_SAVE_LIMIT for the life of the object.
class SaveLimit {
public:
    // A null value removes the variable, which selects the default limit. The old value is copied
    // into a string first, because setenv may invalidate the pointer getenv returned.
    explicit SaveLimit(const char* value) {
        if (const char* v = getenv("QUORVEL_SAVE_LIMIT")) old_ = v;
        if (value) setenv("QUORVEL_SAVE_LIMIT", value, 1);
        else unsetenv("QUORVEL_SAVE_LIMIT");
    }
    // Objects in nested scopes end in reverse order, so an inner limit gives way to the outer one
    // and then to the caller's environment.
    ~SaveLimit() {
        if (old_) setenv("QUORVEL_SAVE_LIMIT", old_->c_str(), 1);
        else unsetenv("QUORVEL_SAVE_LIMIT");
    }

private:
    // Empty when the variable was not set, which differs from being set to an empty string.
    std::optional<std::string> old_;
};

// A build whose holder 0 is this process: it reads "cmd0" itself.
class ImageBookkeeping : public testing::Test {
protected:
    void SetUp() override {
        build.control_dir = t.path();
        build.image_path = t / "ck000.img";
        build.library_path = "/cache/quorvel/lib/libquorvelsnap.so";
        build.command = {"pdflatex", "thesis"};
        // A process is identified by its pid together with its start time, as the system may give
        // a pid to another process later.
        me = Holder{getpid(), process_start_time(getpid())};
        // holder_text() dereferences the start time, so no test may go on without it.
        ASSERT_TRUE(me.start);
        build.holder_registry[0] = me;
        ASSERT_EQ(make_fifo(t / "cmd0"), 0);
        // Opened for reading and writing, the FIFO opens at once on Linux and has a reader from
        // then on, which a writer that does not block needs. O_NONBLOCK lets received() return
        // when nothing was sent.
        pipe = ::open((t / "cmd0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        // Drops what earlier tests left in the queue, so that exact comparisons of messages hold.
        take_messages();
    }
    void TearDown() override {
        // The pipe is -1 when a test has closed it itself or when SetUp stopped early.
        if (pipe >= 0) ::close(pipe);
        take_messages();
    }

    // What holder 0 received ("" for nothing).
    std::string received() {
        // One read takes everything sent since the last call, up to 4096 bytes. Two requests would
        // come back joined, so an exact comparison also shows that just one was sent.
        char buf[4096];
        ssize_t n = ::read(pipe, buf, sizeof buf);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // The image files a request removes, made anew.
    void leave_files() {
        for (const char* f : {"ck000.img", "ck000.img.status", "ck000.img.result", "ck000.img.tmp"}) t.write(f, "old");
    }
    bool image_files_left() {
        for (const char* f : {"ck000.img", "ck000.img.status", "ck000.img.result", "ck000.img.tmp"})
            if (path_exists(t / f)) return true;
        return false;
    }
    // The parse result is dereferenced unchecked, so the text has to be valid JSON.
    JsonValue record(const std::string& text) { return *json_parse_document(text); }
    // The pair as the record stores it: the pid as a number, the start time as a string.
    std::string holder_text() { return "[" + std::to_string(me.pid) + ",\"" + *me.start + "\"]"; }

    TempDir t;
    SnapshotBuild build;
    Holder me;
    int pipe = -1;
};

TEST_F(ImageBookkeeping, ALivingHolderIsAskedOnceForItsImage) {
    SaveLimit unset(nullptr);
    leave_files();
    request_image_save(build, "WRAP");
    EXPECT_EQ(received(), "save 20000000 12 " + build.image_path + "\n");
    // Old files have to go with the request, or an old status could pass for the answer to the new
    // one.
    EXPECT_FALSE(image_files_left());
    ASSERT_TRUE(build.image_record);
    // Both sides are serialised by the same function, so the spacing of the literal does not
    // matter.
    EXPECT_EQ(json_to_string(*build.image_record),
              json_to_string(record("{\"holder\":" + holder_text() + ",\"wrap\":\"WRAP\",\"lib\":\"" +
                                    build.library_path + "\",\"command\":[\"pdflatex\",\"thesis\"],\"limit\":20000000}")));

    // The same holder is not asked again, and its image stays.
    leave_files();
    request_image_save(build, "WRAP");
    EXPECT_EQ(received(), "");
    EXPECT_TRUE(path_exists(build.image_path));

    // Nor is a holder that is gone, or any holder with a limit below 1.
    build.image_record.reset();
    // The pid is still alive, but the start time no longer fits, so the holder counts as gone.
    build.holder_registry[0].start = "1";
    request_image_save(build, "WRAP");
    build.holder_registry[0] = me;
    // The last of these is 0.1 bytes, which is cut to 0.
    for (const char* limit : {"0", "-1", "0.0000001"}) {
        SaveLimit l(limit);
        request_image_save(build, "WRAP");
    }
    build.holder_registry.clear();
    request_image_save(build, "WRAP");
    // Nothing was read since the first silent request, so this one check covers all the requests
    // above.
    EXPECT_EQ(received(), "");
    EXPECT_FALSE(build.image_record);
}

TEST_F(ImageBookkeeping, ARefusalAsTooBigIsRepeatedOnlyForMoreRoomOrAnotherPreamble) {
    SaveLimit unset(nullptr);
    // The record has no "wrap" here, so the one that appears under "too_big" below comes from the
    // argument of report_image_save.
    build.image_record = record("{\"holder\":" + holder_text() + ",\"limit\":20000000}");
    t.write("ck000.img.status", "big 21000000\n");
    build.verbose = true;
    report_image_save(build, "WRAP");
    EXPECT_EQ(take_messages(),
              std::vector<std::string>{"preamble snapshot not saved on disk (21.0MB; the limit is 20MB)."});
    EXPECT_EQ(json_to_string(*json_get(*build.image_record, "too_big")),
              json_to_string(record("{\"wrap\":\"WRAP\",\"limit\":20000000}")));
    // Told once.
    EXPECT_FALSE(path_exists(t / "ck000.img.status"));
    report_image_save(build, "WRAP");
    EXPECT_TRUE(take_messages().empty());

    // The limit is still 20000000, the one that was refused, so asking again could bring nothing
    // new.
    request_image_save(build, "WRAP");
    EXPECT_EQ(received(), "");
    // A fresh pass of the same preamble (a file it reads changed) has a new
    // holder 0, which is not asked either.
    forget_image(build);
    ASSERT_TRUE(build.image_record);
    // Forgetting drops the holder and the limit of the request and keeps just the refusal.
    EXPECT_EQ(json_to_string(*build.image_record),
              json_to_string(record("{\"too_big\":{\"wrap\":\"WRAP\",\"limit\":20000000}}")));
    request_image_save(build, "WRAP");
    EXPECT_EQ(received(), "");
    {
        SaveLimit more("25");
        request_image_save(build, "WRAP");  // even though "holder" names this holder
        EXPECT_EQ(received(), "save 25000000 12 " + build.image_path + "\n");
    }
    // A refusal of another preamble does not count for this one, and the request goes out although
    // the record names the living holder.
    build.image_record = record("{\"holder\":" + holder_text() + ",\"too_big\":{\"wrap\":\"OTHER\",\"limit\":20000000}}");
    request_image_save(build, "WRAP");
    EXPECT_NE(received(), "");
}

TEST_F(ImageBookkeeping, ARefusalNotToldYetOutlivesANewHolderOfTheSamePreamble) {
    SaveLimit unset(nullptr);
    build.image_record = record("{\"holder\":" + holder_text() + ",\"wrap\":\"WRAP\",\"limit\":1000000}");
    t.write("ck000.img.status", "big 2673100 ~\n");
    // forget_image gets no preamble text, so it takes both "wrap" and "limit" from the record
    // while it turns the unread "big" status into a refusal. The limit kept is therefore 1000000,
    // not the 20000000 in force now.
    forget_image(build);
    EXPECT_FALSE(image_files_left());
    ASSERT_TRUE(build.image_record);
    EXPECT_EQ(json_to_string(*build.image_record),
              json_to_string(record("{\"too_big\":{\"wrap\":\"WRAP\",\"limit\":1000000}}")));
    {
        // 1 megabyte equals the refused limit; only a larger one would justify another request.
        SaveLimit same("1");
        request_image_save(build, "WRAP");
        EXPECT_EQ(received(), "");
        request_image_save(build, "OTHER");  // another preamble
        EXPECT_EQ(received(), "save 1000000 12 " + build.image_path + "\n");
    }
    // Any other outcome goes with the image.
    for (const char* status : {"ok 5 6 0.10\n", "fail fork\n"}) {
        build.image_record = record("{\"holder\":" + holder_text() + ",\"wrap\":\"WRAP\",\"limit\":1000000}");
        t.write("ck000.img.status", status);
        forget_image(build);
        EXPECT_FALSE(build.image_record) << status;
    }
}

TEST_F(ImageBookkeeping, ReportsAreQuietWithoutVerboseAndOkStays) {
    SaveLimit unset(nullptr);
    // This limit differs from the default of 20MB, so the "5MB" in the message below shows that
    // the record's limit is reported.
    build.image_record = record("{\"limit\":5000000}");
    t.write("ck000.img.status", "big 41000000 ~\n");
    report_image_save(build, "WRAP");
    EXPECT_TRUE(take_messages().empty());
    // The refusal is recorded even when nothing is said, so a quiet build does not ask in vain
    // either.
    EXPECT_TRUE(json_get(*build.image_record, "too_big"));
    EXPECT_TRUE(path_exists(t / "ck000.img.status"));  // not told yet

    build.verbose = true;
    report_image_save(build, "WRAP");
    EXPECT_EQ(take_messages(),
              std::vector<std::string>{"preamble snapshot not saved on disk (~41MB; the limit is 5MB)."});
    // A save is told once; its status stays, marking the image as usable.
    t.write("ck000.img.status", "ok 4684490 26189272 1.45\n");
    report_image_save(build, "WRAP");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"preamble snapshot saved on disk (4.7MB)."});
    report_image_save(build, "WRAP");
    EXPECT_TRUE(take_messages().empty());
    EXPECT_TRUE(path_exists(t / "ck000.img.status"));
    // A status that is not the user's own file is not read.
    ::unlink((t / "ck000.img.status").c_str());
    // Were the link followed, the word "planted" would turn up in the message as the reason of a
    // failure.
    t.write("elsewhere", "fail planted\n");
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "ck000.img.status").c_str()), 0);
    report_image_save(build, "WRAP");
    EXPECT_EQ(take_messages(), std::vector<std::string>{t / "ck000.img.status" +
                                                        " in quorvel's cache is a symbolic link, not a regular file "
                                                        "of yours; quorvel does not use it."});
}

TEST_F(ImageBookkeeping, AHolderThatDoesNotReadIsNotAsked) {
    SaveLimit unset(nullptr);
    ::close(pipe);
    // Keeps TearDown from closing the descriptor a second time, when its number may belong to
    // another file.
    pipe = -1;
    request_image_save(build, "WRAP");
    // An unsent request leaves no record, as a record would keep this holder from being asked
    // later.
    EXPECT_FALSE(build.image_record);
}

TEST_F(ImageBookkeeping, AnImageServesOnlyTheBuildItWasMadeFor) {
    SnapshotState state;
    state.launch = LaunchRecord{"/usr/bin/pdftex", {"pdflatex", "thesis"}, {}};
    // The command is passed as JSON text and put in without quotes, since it is an array.
    auto image = [&](const std::string& wrap, const std::string& lib, const std::string& command) {
        return record("{\"wrap\":\"" + wrap + "\",\"lib\":\"" + lib + "\",\"command\":" + command + "}");
    };
    const std::string cmd = "[\"pdflatex\",\"thesis\"]";
    state.image = image("WRAP", build.library_path, cmd);
    t.write("ck000.img", "image");
    t.write("ck000.img.status", "ok 5 6 0.10\n");
    // The starting point for the cases below: everything fits here, so each later refusal stems
    // from the one thing changed.
    EXPECT_TRUE(image_usable(build, state, "WRAP"));

    struct Case {
        const char* what;
        std::function<void(SnapshotState&)> change;
    } cases[] = {
        {"no launch record", [](SnapshotState& s) { s.launch.reset(); }},
        {"no image record", [](SnapshotState& s) { s.image.reset(); }},
        {"another preamble", [&](SnapshotState& s) { s.image = image("OTHER", build.library_path, cmd); }},
        {"another library", [&](SnapshotState& s) { s.image = image("WRAP", "/elsewhere.so", cmd); }},
        {"another command", [&](SnapshotState& s) { s.image = image("WRAP", build.library_path, "[\"lualatex\",\"thesis\"]"); }},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so the changes do not add up.
        SnapshotState s = state;
        c.change(s);
        EXPECT_FALSE(image_usable(build, s, "WRAP")) << c.what;
    }
    t.write("ck000.img.status", "big 21000000\n");
    EXPECT_FALSE(image_usable(build, state, "WRAP")) << "refused";
    ::unlink((t / "ck000.img.status").c_str());
    EXPECT_FALSE(image_usable(build, state, "WRAP")) << "no status";
    t.write("ck000.img.status", "ok 5 6 0.10\n");
    ::unlink(build.image_path.c_str());
    // The link leads to a regular file of this user, so the link itself is the only ground for
    // refusal.
    ASSERT_EQ(symlink((t / "ck000.img.status").c_str(), build.image_path.c_str()), 0);
    std::optional<std::string> problem;
    EXPECT_FALSE(image_usable(build, state, "WRAP", &problem)) << "image through a link";
    EXPECT_EQ(problem, build.image_path + " is a symbolic link, not a regular file of yours");
    if (getuid() == 0) {
        ::unlink(build.image_path.c_str());
        t.write("ck000.img", "image");
        ASSERT_EQ(::chown(build.image_path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(image_usable(build, state, "WRAP", &problem)) << "another user's image";
        EXPECT_EQ(problem, build.image_path + " is a file of user 65534, not a regular file of yours");
    }
    // One that was not made for this build is not worth naming.
    problem.reset();
    // The image file is still unusable at this point, yet no problem is named: a record that does
    // not fit settles the matter first.
    state.image = image("OTHER", build.library_path, cmd);
    EXPECT_FALSE(image_usable(build, state, "WRAP", &problem));
    EXPECT_EQ(problem, std::nullopt);

    // A new holder 0: the image is gone, and so is its record.
    build.image_record = state.image;
    forget_image(build);
    EXPECT_FALSE(build.image_record);
    EXPECT_FALSE(image_files_left());
}

}  // namespace
