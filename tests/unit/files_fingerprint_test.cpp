/*
 * Checks how single files are reduced to fingerprint strings and how maps of such strings show
 * whether a build's inputs changed. The fixture sets up a document folder and a sibling folder,
 * because the same bytes give a content hash inside the first and a size and time outside it. The
 * single-file functions are tested first, then the maps, whose expected values are computed
 * independently with sha256_hex and size_time. Several results depend on whether a file was
 * written before or after a wall-clock instant, so those tests take the instant between writes and
 * sleep briefly around it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/recorder.h"
#include "files_test_util.h"
#include "sha256/sha256.h"

namespace {

class Fingerprints : public ::testing::Test {
protected:
    // Must stay ahead of doc and outside: members are initialized in declaration order, and both
    // initializers use it.
    TempDir t;
    std::string doc = t / "doc";
    std::string outside = t / "doc2";  // only begins with the same letters
    void SetUp() override {
        mkdir(doc.c_str(), 0755);
        mkdir((doc + "/sub").c_str(), 0755);
        mkdir(outside.c_str(), 0755);
    }
    // Expected value for a file outside the document folder: bytes, a colon, then the modification
    // time in nanoseconds. Five bytes modified at 2 s and 7 ns give "5:2000000007". The path must
    // exist, as only a successful stat fills st.
    static std::string size_time(const std::string& p) {
        struct stat st;
        stat(p.c_str(), &st);
        return std::to_string(st.st_size) + ":" +
               std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    }
};

TEST_F(Fingerprints, ContentInsideSizeAndTimeOutside) {
    const std::string inside = t.write("doc/sub/a.tex", "hello");
    const std::string out = t.write("doc2/a.tex", "hello");
    const std::string empty = t.write("doc/empty", "");
    EXPECT_EQ(file_fingerprint(inside, doc), sha256_hex("hello"));
    EXPECT_EQ(file_fingerprint(empty, doc), sha256_hex(""));
    // Same bytes as the file inside, so only the folder decides the form. A prefix comparison
    // without the slash would take doc2 for part of doc and return a hash here.
    EXPECT_EQ(file_fingerprint(out, doc), size_time(out));
    EXPECT_EQ(file_fingerprint(doc, doc), size_time(doc));  // the folder itself is not inside
    EXPECT_EQ(file_fingerprint(doc + "/none", doc), "missing");
    EXPECT_EQ(file_fingerprint(outside + "/none", doc), "missing");
    // The link exists but its target was never created, and that counts as missing too.
    ASSERT_EQ(symlink((outside + "/gone").c_str(), (outside + "/dangling").c_str()), 0);
    EXPECT_EQ(file_fingerprint(outside + "/dangling", doc), "missing");
    // A folder has no content to hash, although file_fingerprint gave a size and time for one
    // above.
    EXPECT_EQ(content_hash(doc + "/sub"), "missing");

    // Touching a document file without changing it keeps its fingerprint.
    const std::string before = file_fingerprint(inside, doc);
    // UTIME_NOW makes utimensat set both times to the present and ignore the seconds field.
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, inside.c_str(), times, 0);
    EXPECT_EQ(file_fingerprint(inside, doc), before);
}

TEST_F(Fingerprints, ContentHashOfLargeFileStreams) {
    // 17 bytes past 3 MiB, so a reader using blocks of 64 KiB or 1 MiB, say, ends on a partial
    // block.
    std::string big(3 * 1048576 + 17, 'x');
    // The cast keeps the low byte, so offset 4099 holds 3 and offset 8198 holds 6. The odd step
    // makes blocks differ, so a block that is skipped, repeated or swapped changes the hash.
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
    const std::string p = t.write("doc/big", big);
    EXPECT_EQ(content_hash(p), sha256_hex(big));
}

TEST_F(Fingerprints, SpecialFilesNeverBlock) {
    ASSERT_EQ(mkfifo((doc + "/fifo").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(content_hash(doc + "/fifo"), "missing");
    EXPECT_EQ(file_fingerprint(doc + "/fifo", doc), "missing");
    EXPECT_EQ(content_hash("/dev/zero"), "missing");  // endless if it were read
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Fingerprints, FifoIsNeverOpened) {
    // Opening a FIFO, even without blocking, would let a writer waiting for a reader go
    // on into a pipe that is closed at once.
    const std::string fifo = doc + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The child writes a byte here only once its open of the FIFO has returned, which tells the
    // parent that something opened the other end.
    int through[2];
    ASSERT_EQ(pipe(through), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(through[0]);
        const int fd = open(fifo.c_str(), O_WRONLY);  // waits for a reader
        (void)!write(through[1], "o", 1);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        _exit(fd >= 0 ? 0 : 1);
    }
    // With this copy closed, the child holds the last write end. Should it die early, poll reports
    // a hang-up instead of timing out, so a result of 0 means that it is still waiting.
    close(through[1]);
    // Time for the child to reach its blocking open before the calls under test run.
    usleep(50000);
    EXPECT_EQ(content_hash(fifo), "missing");
    EXPECT_EQ(read_text(fifo), std::nullopt);
    remove_recorder_input(fifo, "x");
    pollfd p{through[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the waiting writer was let through";
    // Let the writer go and end it.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int status;
    // The read end opened above lets the child's open return. Both read ends stay open until the
    // child is reaped, since its write into a pipe without a reader would raise SIGPIPE.
    waitpid(writer, &status, 0);
    close(reader);
    close(through[0]);
}

TEST_F(Fingerprints, UnreadableFileIsMissing) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string p = t.write("doc/secret", "x");
    chmod(p.c_str(), 0);
    EXPECT_EQ(content_hash(p), "missing");
}

TEST_F(Fingerprints, InputFingerprintAtTheEndOfABuild) {
    const std::string early = t.write("doc/early.tex", "v1");
    const __int128 start = wall_clock_ns();
    // File times may come from a coarser clock than wall_clock_ns and lag by some milliseconds;
    // the pause puts the later writes clearly after start.
    usleep(20000);
    const std::string late = t.write("doc/late.tex", "edited");
    const std::string late_outside = t.write("doc2/late.sty", "x");

    const FingerprintMap start_map{{late, "stored-at-start"}};
    // Modified after start, so its present content need not be what the build read. A stored
    // value, as in the next check, takes precedence over this marker.
    EXPECT_EQ(input_fingerprint(late, doc, {}, start), "edited during the build");
    EXPECT_EQ(input_fingerprint(late, doc, start_map, start), "stored-at-start");
    EXPECT_EQ(input_fingerprint(early, doc, {}, start), sha256_hex("v1"));
    // Just as new as late.tex, but outside the document folder, so it gets its size and time and
    // no marker.
    EXPECT_EQ(input_fingerprint(late_outside, doc, {}, start), size_time(late_outside));
    EXPECT_EQ(input_fingerprint(doc + "/gone", doc, {}, start), "missing");

    // early is passed twice and gives one entry; job.aux is in the excluded set and gives none.
    const FingerprintMap all = input_fingerprints({early, late, early, doc + "/job.aux"}, PathSet{doc + "/job.aux"},
                                                  start_map, doc, start);
    EXPECT_EQ(all, (FingerprintMap{{early, sha256_hex("v1")}, {late, "stored-at-start"}}));

    // A file fingerprinted by size and time, rewritten before the pass that read
    // it began, was read as it is; one rewritten later maybe not.
    const std::string cache = t.write("doc2/font.luc", "rewritten");
    usleep(20000);
    const __int128 pass = wall_clock_ns();
    const FingerprintMap at_start{{cache, "1:1"}, {late, "stored-at-start"}};
    // cache was written between start and pass. Measured against pass it is older, so its present
    // size and time are taken; measured against start it is newer, so the stored "1:1" stays.
    EXPECT_EQ(input_fingerprint(cache, doc, at_start, pass), size_time(cache));
    EXPECT_EQ(input_fingerprint(cache, doc, at_start, start), "1:1");
    EXPECT_EQ(input_fingerprint(late, doc, at_start, pass), "stored-at-start");  // by content: as it was
    // With the last argument true, a document file is taken by size and time as well, and the
    // stored content value no longer wins.
    EXPECT_EQ(input_fingerprint(late, doc, at_start, pass, true), size_time(late));
}

// An entry with the value "missing" equals no entry at all, on either side. The edited marker is
// compared like any other string, so two of them are equal.
TEST(FingerprintMaps, Equality) {
    struct Case {
        FingerprintMap a, b;
        bool equal;
    } cases[] = {
        {{}, {}, true},
        {{{"a", "missing"}}, {}, true},
        {{}, {{"a", "missing"}}, true},
        {{{"a", "x"}}, {{"a", "y"}}, false},
        {{{"a", "x"}}, {}, false},
        {{}, {{"b", "x"}}, false},
        {{{"a", "x"}, {"b", "missing"}}, {{"a", "x"}}, true},
        {{{"a", "edited during the build"}}, {{"a", "edited during the build"}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(fingerprints_equal(c.a, c.b), c.equal);
}

TEST_F(Fingerprints, ChangedAndHashed) {
    const std::string a = t.write("doc/a.tex", "a");
    const std::string b = t.write("doc/b.tex", "b");
    const std::string o = t.write("doc2/o.sty", "o");
    FingerprintMap stored{{a, sha256_hex("a")}, {b, sha256_hex("b")}, {o, size_time(o)}};
    EXPECT_FALSE(any_fingerprint_changed({}, doc));
    EXPECT_FALSE(any_fingerprint_changed(stored, doc));
    // Still one byte long, so the size cannot give the change away.
    t.write("doc/b.tex", "B");
    EXPECT_TRUE(any_fingerprint_changed(stored, doc));
    // Brings b up to date, so that the next result is due to the removed file alone.
    stored[b] = sha256_hex("B");
    unlink(o.c_str());
    EXPECT_TRUE(any_fingerprint_changed(stored, doc));

    // Generated files are hashed by content wherever they lie.
    t.write("doc2/o.sty", "o");
    EXPECT_EQ(hash_files(PathSet{a, o}), (FingerprintMap{{a, sha256_hex("a")}, {o, sha256_hex("o")}}));
    // Only the keys of this map matter: "pre" and "body" are not compared or returned, and x.bbl,
    // which was never written, comes back as missing.
    EXPECT_EQ(hash_files(std::map<std::string, std::string>{{o, "pre"}, {doc + "/x.bbl", "body"}}),
              (FingerprintMap{{doc + "/x.bbl", "missing"}, {o, sha256_hex("o")}}));
}

}  // namespace

namespace {

// Each input outside doc is mapped to its base name directly in doc. The two a.sty share one
// entry, while sub/b.tex and local.sty already lie in doc and give none.
TEST_F(Fingerprints, ShadowsAreTheSameNamesInTheDocumentFolder) {
    const std::string here = t.write("doc/c.sty", "local c");
    // 1000 s after the epoch is well before the start passed below, 60 s ago, so c.sty is hashed.
    // d.sty, written just now, falls after it and is marked as edited.
    struct timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, here.c_str(), long_ago, 0);
    t.write("doc/d.sty", "saved while TeX ran");
    FingerprintMap start{{doc + "/e.sty", "from the start"}};
    FingerprintMap got = shadow_fingerprints(
        {"/usr/tex/a.sty", "/opt/other/a.sty", doc + "/sub/b.tex", outside + "/c.sty", "/usr/tex/d.sty",
         "/usr/tex/e.sty", doc + "/local.sty"},
        doc, start, wall_clock_ns() - 60 * 1000000000LL);
    EXPECT_EQ(got, (FingerprintMap{{doc + "/a.sty", "missing"},
                                   {doc + "/c.sty", sha256_hex("local c")},
                                   {doc + "/d.sty", "edited during the build"},
                                   {doc + "/e.sty", "from the start"}}));
}

TEST_F(Fingerprints, ReadableFilesOfTheFoldersTeXReadFrom) {
    mkdir((doc + "/figs").c_str(), 0755);
    mkdir((doc + "/notes").c_str(), 0755);
    // A folder with a source file's extension, which must not be listed as a file.
    mkdir((doc + "/dir.tex").c_str(), 0755);
    for (const char* name : {"doc/a.tex", "doc/B.PNG", "doc/local.cfg", "doc/notes.txt", "doc/.hidden.tex",
                             "doc/thesis.pdf", "doc/thesis.aux", "doc/other.pdf", "doc/sub/c.sty",
                             "doc/figs/f.jpg", "doc/notes/n.tex", "doc2/x.tex"})
        t.write(name, "x");
    // An input in sub/ and one outside: only the document folder and sub/ are looked at.
    StringMap inputs{{doc + "/sub/c.sty", "h"}, {outside + "/x.tex", "1:2"}, {"/usr/tex/y.sty", "3:4"}};
    // thesis.pdf is dropped because it bears the job name, while other.pdf stays. The extension is
    // matched regardless of case, and B.PNG sorts before a.tex by byte value.
    EXPECT_EQ(readable_files(inputs, doc, "thesis"),
              (std::vector<std::string>{doc + "/B.PNG", doc + "/a.tex", doc + "/local.cfg", doc + "/other.pdf",
                                        doc + "/sub/c.sty"}));
    // Only names in the second list that the first lacks count as new; a name that disappeared, as
    // in the next check, does not.
    EXPECT_TRUE(any_new_file({doc + "/a.tex"}, {doc + "/a.tex", doc + "/b.tex"}));
    EXPECT_FALSE(any_new_file({doc + "/a.tex", doc + "/b.tex"}, {doc + "/b.tex"}));
}

}  // namespace
