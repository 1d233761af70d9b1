// The preload snapshot library's hooks and holders, driven through a stand-in
// engine (hookprobe) that makes exactly the C library calls a case needs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e_util.h"
#include "snap_driver.h"
#include "common/engine_records.h"
#include "common/pipe_rerun.h"
#include "snapshot/control.h"

namespace {
namespace fs = std::filesystem;
using snapdrv::Driver;
using snapdrv::Launch;

// Follows links, so a link answers with its target's inode, the number the trash tests expect as
// the name of a moved link. A failed stat gives 0, which callers can treat as "no such file".
uint64_t target_inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Asks about the name itself, without following it. A relative link moved into the trash no longer
// resolves there, so a check that followed links would call it absent.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One document folder, its cache folder and a driver listening on the control folder.
struct Probe {
    // Declared before the driver, so the folders outlive it when the members are destroyed.
    e2e::Sandbox sb;
    std::string cache;
    std::unique_ptr<Driver> d;

    // With cache_in_doc the cache is cache/doc-0123456789ab inside the document folder; otherwise
    // it lies in the sandbox's own cache folder beside the document. Deletions are treated
    // differently under the document's cache, which is why one test needs the inner place.
    // Expectations in a constructor do not stop the test, so a driver that failed to open is
    // reported and the test goes on.
    explicit Probe(bool cache_in_doc = false) {
        cache = (cache_in_doc ? sb.path("cache") : sb.cache()) + "/doc-0123456789ab";
        d = std::make_unique<Driver>(sb.dir(), cache, "doc", QUORVEL_SNAP_LIB);
        EXPECT_TRUE(d->open()) << d->error();
    }
    // The control path is copied first because the driver is gone by the time it is needed. Once
    // the driver has been destroyed, no process naming this control folder may be left, so a
    // holder that lingers fails the very test that made it.
    ~Probe() {
        std::string ctl = d->control();
        d.reset();
        EXPECT_TRUE(snapdrv::processes_mentioning("QUORVEL_CTL=" + ctl).empty());
    }
    std::string ctl() const { return d->control(); }

    // Runs hookprobe with this script; answers what it printed. status gets its exit status.
    std::string run(const std::vector<std::string>& script, Launch l = {}, int* status = nullptr) {
        // Replaces whatever argv the caller's Launch held; its other settings (env, preload,
        // with_ctl, output) stay. The script is a flat word list in which ";" separates commands,
        // all run by one process in order.
        l.argv = {QUORVEL_HOOKPROBE};
        l.argv.insert(l.argv.end(), script.begin(), script.end());
        // Cleared before the start, so the answer holds this run's output and nothing from an
        // earlier one.
        d->clear_terminal();
        int pid = d->start(l);
        // Serves the process for up to 60 seconds. -1 means it did not end in time, and is
        // reported here even when the caller passes no status.
        int st = d->watch(pid, true, 60);
        if (status) *status = st;
        EXPECT_NE(st, -1) << "hookprobe hung";
        return d->terminal();
    }
    // Returns while the process still runs, for tests that must act meanwhile or must leave its
    // pauses unserved. The caller has to wait for the pid itself, and the terminal is not cleared.
    int start(const std::vector<std::string>& script, Launch l = {}) {
        l.argv = {QUORVEL_HOOKPROBE};
        l.argv.insert(l.argv.end(), script.begin(), script.end());
        return d->start(l);
    }
    // Records come back in file order with their pause counter, so tests can compare whole
    // sequences.
    std::vector<MissingRecord> missing() const {
        return parse_missing_records(snapdrv::slurp(ctl() + "/missing"));
    }
};

// Compares whole lines: "rename 0" is not found in "rename 0 EIO", nor in a longer line that
// merely contains it.
bool has_line(const std::string& out, const std::string& line) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

TEST(SnapStartup, PassiveWithoutControlFolder) {
    Probe p;
    p.sb.write("victim.txt", "v");
    p.sb.write("main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
    // Must come before the run, since it makes the wrapper that the last fopen is expected to
    // read. The probe prints a file's first line, and the wrapper keeps its definitions on the
    // same line as \documentclass, so the document's later lines keep their numbers.
    ASSERT_TRUE(p.d->prepare("main.tex", {"pdflatex", "main.tex"}));
    Launch l;
    // The process is started without being told of a control folder, though the script still names
    // its path in the pause. What remains active is the swap of the main file.
    l.with_ctl = false;
    std::string out = p.run({"env", "LD_PRELOAD", ";", "env", "QUORVEL_MAIN", ";", "pause", p.ctl(), ";",
                             "unlink", "victim.txt", ";", "fopen", "main.tex", "r"},
                            l);
    EXPECT_TRUE(has_line(out, std::string("env ") + QUORVEL_SNAP_LIB)) << out;  // left in place
    EXPECT_TRUE(has_line(out, "env (unset)")) << out;
    EXPECT_TRUE(has_line(out, "pause ok")) << out;  // an ordinary file here
    // No event and no command pipe: the pause passed as a plain open and left no holder.
    EXPECT_TRUE(p.d->event_lines().empty());
    EXPECT_FALSE(exists(p.ctl() + "/cmd0"));
    EXPECT_FALSE(p.sb.exists("victim.txt"));  // really deleted
    EXPECT_FALSE(exists(p.ctl() + "/trash"));
    // The wrapper is still read in place of the main file.
    EXPECT_TRUE(has_line(out, "fopen \\def\\quorvelpause{\\openin15=\"\\detokenize{" + p.ctl() +
                                  "/quorvelpause}\"\\relax\\closein15}\\AddToHook{begindocument/before}"
                                  "{\\quorvelpause}\\AddToHook{include/before}{\\quorvelpause}\\documentclass{article}"))
        << out;
}

// One entry for the library is taken out of LD_PRELOAD, not every one. Alone, it leaves the
// variable unset; "lib:lib" becomes "lib", so an entry the user had set is still handed to
// children.
TEST(SnapStartup, HidesItselfAndItsVariablesFromChildren) {
    struct Case {
        std::string preload;
        std::string expect;
    } cases[] = {
        {QUORVEL_SNAP_LIB, "(unset)"},
        {std::string(QUORVEL_SNAP_LIB) + ":" + QUORVEL_SNAP_LIB, QUORVEL_SNAP_LIB},
    };
    for (const Case& c : cases) {
        Probe p;
        Launch l;
        // The driver's own preload setting is turned off so that the case's LD_PRELOAD value
        // reaches the process exactly as written.
        l.preload = false;
        l.env = {{"LD_PRELOAD", c.preload}};
        std::string out = p.run({"env", "LD_PRELOAD", ";", "env", "QUORVEL_CTL", ";", "env",
                                 "QUORVEL_MAIN_SUB", ";", "env", "QUORVEL_RESTORE"},
                                l);
        EXPECT_TRUE(has_line(out, "env " + c.expect)) << c.preload << "\n" << out;
        // Four env commands give four lines. The first is LD_PRELOAD, checked above; the loop
        // below demands that the three library variables after it are all unset.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
        std::istringstream in(out);
        std::string first;
        std::getline(in, first);
        for (std::string l2; std::getline(in, l2);) EXPECT_EQ(l2, "env (unset)");
    }
}

TEST(SnapHooks, MainFileSwapIsByFileAndForReadingOnly) {
    Probe p;
    p.sb.write("main.tex", "MAIN\n\\begin{document}\n");
    p.sb.write("copy.tex", "MAIN\n\\begin{document}\n");
    fs::create_symlink("main.tex", p.sb.path("link.tex"));
    ASSERT_TRUE(p.d->prepare("main.tex", {"pdflatex", "main.tex"}));
    // Any name of the same file reads the wrapper; another file with equal text does not.
    struct Case {
        std::string name;
        bool wrapped;
    } cases[] = {{"main.tex", true}, {"./main.tex", true}, {"link.tex", true},
                 {p.sb.path("main.tex"), true}, {"copy.tex", false}};
    for (const Case& c : cases) {
        std::string out = p.run({"fopen", c.name, "r"});
        // A prefix test on the probe's answer: a wrapped file begins with the pause macro's
        // definition, while the plain file begins with MAIN.
        bool wrapped = out.rfind("fopen \\def\\quorvelpause", 0) == 0;
        EXPECT_EQ(wrapped, c.wrapped) << c.name << ": " << out;
        if (!c.wrapped) {
            EXPECT_EQ(out, "fopen MAIN\n");
        }
    }
    // Opening the main file to append must reach the real file. Redirected, the text would land in
    // the wrapper and the document would miss it, so both files are checked.
    std::string before = snapdrv::slurp(p.d->wrapper());
    p.run({"fopen", "main.tex", "a"});
    EXPECT_EQ(p.sb.read("main.tex"), "MAIN\n\\begin{document}\nappended\n");
    EXPECT_EQ(snapdrv::slurp(p.d->wrapper()), before);
}

TEST(SnapHooks, SynctexWorkFileLivesInControlFolder) {
    Probe p;
    p.sb.write("sub/.keep", "");
    // One process does all seven steps, so the later read, renames and unlink must find the work
    // files that its earlier creates put in the control folder.
    std::string out = p.run({"create", "doc.synctex(busy)", "work", ";",
                             "create", ".synctex(busy)", "short", ";",
                             "create", "sub/two.synctex(busy)", "two", ";",
                             "read", "doc.synctex(busy)", ";",
                             "rename", "doc.synctex(busy)", "doc.synctex", ";",
                             "rename", "gone.synctex(busy)", "gone.synctex", ";",
                             "unlink", "sub/two.synctex(busy)"});
    // Fourteen characters are just the suffix, not a work file.
    EXPECT_EQ(p.sb.read(".synctex(busy)"), "short");
    EXPECT_FALSE(p.sb.exists("doc.synctex(busy)"));
    EXPECT_TRUE(has_line(out, "read work")) << out;
    // The rename copies the work file out and leaves it for earlier snapshots.
    EXPECT_TRUE(has_line(out, "rename 0")) << out;
    EXPECT_EQ(p.sb.read("doc.synctex"), "work");
    EXPECT_EQ(snapdrv::slurp(p.ctl() + "/doc.synctex(busy)"), "work");
    // No work file was ever created under this name, so there is nothing to copy out. The caller
    // sees EIO instead of the ENOENT of a plain rename, and no target file appears.
    EXPECT_TRUE(has_line(out, "rename -1 EIO")) << out;
    EXPECT_FALSE(p.sb.exists("gone.synctex"));
    EXPECT_TRUE(has_line(out, "unlink 0")) << out;
    // Looked for by its bare name, because work files lie directly in the control folder without
    // the sub/ they were opened under. Deleting one removes it there.
    EXPECT_FALSE(exists(p.ctl() + "/two.synctex(busy)"));
    // The rename goes through a temporary name containing ".quorvel"; none may be left in the
    // document folder.
    for (auto& e : fs::directory_iterator(p.sb.dir()))
        EXPECT_EQ(e.path().filename().string().find(".quorvel"), std::string::npos) << e.path();
}

TEST(SnapHooks, EveryHookedEntryPointRedirectsOrRecords) {
    Probe p;
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected modes below depend on it.
    mode_t um = umask(0);
    umask(um);
    // The work file, opened through each entry point (by symbol, as an engine
    // built against another C library would reach it), lives in the control folder.
    struct Open {
        // The symbol the probe looks up and calls, also used in the work file's name, so each
        // entry point has a file of its own.
        const char* name;
        // False for the __open_2 forms, which take no mode and so cannot create a file. Theirs
        // must already be in the control folder before the call.
        bool creates;
        mode_t mode;  // 0: not checked
    } opens[] = {{"open", true, 0640},      {"open64", true, 0640}, {"openat", true, 0640},
                 {"openat64", true, 0640},  {"fopen", true, 0},     {"fopen64", true, 0},
                 {"gzopen", true, 0},       {"gzopen64", true, 0},  {"__open_2", false, 0},
                 {"__open64_2", false, 0}};
    for (const Open& o : opens) {
        SCOPED_TRACE(o.name);
        std::string busy = std::string(o.name) + ".synctex(busy)";
        std::string moved = p.ctl() + "/" + busy;
        // Written at the redirected place alone, so the open succeeds only if the hook sends it
        // there.
        if (!o.creates) {
            std::ofstream(moved) << "via the program";
        }
        EXPECT_EQ(p.run({"via", o.name, busy}), "via " + std::string(o.name) + " 0\n");
        EXPECT_FALSE(p.sb.exists(busy));
        std::string content = snapdrv::slurp(moved);
        // gz output is compressed, so its first two bytes, the gzip signature, are checked in
        // place of the text.
        if (std::string(o.name).rfind("gzopen", 0) == 0) {
            EXPECT_EQ(content.substr(0, 2), "\x1f\x8b");
        } else if (o.creates) {
            EXPECT_EQ(content, "via " + std::string(o.name));
        }
        if (o.mode) {
            struct stat st;
            ASSERT_EQ(stat(moved.c_str(), &st), 0);
            // The mode argument must pass through the hook and meet the umask as usual: 0640 with
            // mask 022 stays 0640, with mask 077 it becomes 0600.
            EXPECT_EQ(st.st_mode & 0777, o.mode & ~um);
        }
    }
    // A look-up in vain through each entry point is recorded, and the caller
    // still sees the error it caused.
    std::vector<std::pair<int64_t, std::string>> want;
    for (const char* name : {"stat", "stat64", "__xstat", "__xstat64", "access"}) {
        std::string file = std::string("gone-") + name + ".tex";
        EXPECT_EQ(p.run({"via", name, file}), "via " + std::string(name) + " -1 ENOENT\n");
        want.push_back({0, file});
    }
    // The five look-ups ran in five processes, yet all their records are in the one file in the
    // order they ran, so a new process adds to it and does not empty it. None of them paused,
    // hence counter 0 throughout.
    std::vector<std::pair<int64_t, std::string>> got;
    for (auto& r : p.missing()) got.push_back({r.counter, r.path});
    EXPECT_EQ(got, want);
}

TEST(SnapHooks, SynctexRenameNeverWritesThroughAPlantedLink) {
    Probe p;
    std::string victim = p.sb.cache() + "/victim.txt";
    p.sb.write("../cache/victim.txt", "precious");
    // A link under the old fixed name, and one under the name this very process will use.
    fs::create_symlink(victim, p.sb.path("doc.synctex.gz.quorvel"));
    // The second link's name contains the process's pid, which is known only after the start. The
    // opening sleep leaves time to plant it before the rename runs.
    int pid = p.start({"sleep", "700", ";", "create", "doc.synctex(busy)", "work", ";", "rename",
                       "doc.synctex(busy)", "doc.synctex.gz"});
    ASSERT_GT(pid, 0);
    fs::create_symlink(victim, p.sb.path("doc.synctex.gz.quorvel-" + std::to_string(pid)));
    // The rename must still succeed with both links in the way; refusing would lose the finished
    // file.
    EXPECT_EQ(p.d->watch(pid, true, 60), 0);
    EXPECT_TRUE(has_line(p.d->terminal(), "rename 0")) << p.d->terminal();
    EXPECT_EQ(p.sb.read("doc.synctex.gz"), "work");
    // Had the copy been written through either link, this file would now read "work".
    EXPECT_EQ(snapdrv::slurp(victim), "precious");
    EXPECT_FALSE(exists(p.sb.path("doc.synctex.gz.quorvel-" + std::to_string(pid))));
}

TEST(SnapHooks, DeletedDocumentFilesGoToTrash) {
    Probe p;
    std::string outside = p.sb.cache() + "/outside.txt";
    p.sb.write("../cache/outside.txt", "o");
    p.sb.write("../up.txt", "u");
    for (const char* f : {"a.aux", "sub/b.aux", "abs.aux", "c.aux", "target.txt", "d.aux", "e.aux"})
        p.sb.write(f, f);
    fs::create_directory(p.sb.path("folder"));
    fs::create_directory(p.sb.path("folder2"));
    fs::create_symlink("target.txt", p.sb.path("lnk"));
    // Read before the loop, in which the link is moved away; it is the trash name expected for
    // "lnk".
    uint64_t target = target_inode(p.sb.path("target.txt"));
    struct Case {
        std::string op, arg, name;  // name: the file as it lies in the document folder
        bool trashed;
    } cases[] = {
        {"unlink", "a.aux", "a.aux", true},
        {"unlink", "sub/b.aux", "sub/b.aux", true},
        {"unlink", p.sb.path("abs.aux"), "abs.aux", true},
        {"remove", "c.aux", "c.aux", true},
        {"unlinkat", "d.aux", "d.aux", true},
        {"unlink", "lnk", "lnk", true},  // the link itself, named by its target's inode
        {"unlink", "../up.txt", "../up.txt", false},
        {"unlink", outside, "../cache/outside.txt", false},
        {"rmdirat", "folder", "folder", false},
        {"remove", "folder2", "folder2", false},
    };
    for (const Case& c : cases) {
        // The inode has to be taken while the file still exists, since it is the name to look for
        // in the trash afterwards.
        uint64_t ino = c.name == "lnk" ? target : target_inode(p.sb.path(c.name));
        ASSERT_NE(ino, 0u) << c.name;
        std::string out = p.run({c.op, c.arg});
        EXPECT_EQ(out, c.op + " 0\n") << c.arg;
        EXPECT_FALSE(exists(p.sb.path(c.name))) << c.arg;
        // Checks both directions: a protected file must be in the trash, and a file outside the
        // folder or a directory must not be, though the probe is told 0 and the name is gone in
        // every case.
        EXPECT_EQ(exists(p.ctl() + "/trash/" + std::to_string(ino)), c.trashed) << c.arg;
    }
    // The link was moved as a link, with its text unchanged, and the file it points to stays where
    // it was.
    EXPECT_EQ(fs::read_symlink(p.ctl() + "/trash/" + std::to_string(target)), "target.txt");
    EXPECT_TRUE(p.sb.exists("target.txt"));
    struct stat st;
    ASSERT_EQ(stat((p.ctl() + "/trash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Relative to another open folder: a real deletion.
    uint64_t e = target_inode(p.sb.path("e.aux"));
    // The folder passed here is the document folder itself, yet the file is really deleted,
    // whereas d.aux above, removed by unlinkat, went to the trash.
    EXPECT_EQ(p.run({"unlinkatdir", p.sb.dir(), "e.aux"}), "unlinkatdir 0\n");
    EXPECT_FALSE(p.sb.exists("e.aux"));
    EXPECT_FALSE(exists(p.ctl() + "/trash/" + std::to_string(e)));
}

TEST(SnapHooks, FilesUnderTheDocumentCacheFolderAreReallyDeleted) {
    // A cache folder inside the working folder: its files are the program's own.
    Probe p(true);
    p.sb.write("cache/doc-0123456789ab/doc.quorvel.tex", "w");
    p.sb.write("cache/other.txt", "o");
    uint64_t ino = target_inode(p.sb.path("cache/other.txt"));
    std::string out = p.run({"unlink", p.cache + "/doc.quorvel.tex", ";", "unlink", p.sb.path("cache/other.txt")});
    EXPECT_EQ(out, "unlink 0\nunlink 0\n");
    EXPECT_FALSE(p.sb.exists("cache/doc-0123456789ab/doc.quorvel.tex"));
    // Two files were deleted and one entry is in the trash, so the wrapper under the document's
    // cache folder left nothing there.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.ctl() + "/trash"), fs::directory_iterator()), 1);
    // Beside the cache folder but inside the working folder: protected.
    EXPECT_TRUE(exists(p.ctl() + "/trash/" + std::to_string(ino)));
}

TEST(SnapHooks, FailedLookUpsAreRecordedAsMissing) {
    Probe p;
    p.sb.write("file.txt", "f");
    // Left out of the record are the path outside the working folder, file.txt/x.tex, which fails
    // because file.txt is not a folder, and file.txt, which exists. The pause raises the counter
    // from 0 to 1, so after.tex belongs to the next segment.
    p.run({"stat", "nothere.sty", ";", "access", "nothere2.tex", ";", "stat", p.sb.path("abs-nothere.tex"),
           ";", "stat", p.sb.cache() + "/outside-nothere.tex", ";", "stat", "file.txt/x.tex", ";", "stat",
           "file.txt", ";", "pause", p.ctl(), ";", "stat", "after.tex"});
    std::vector<std::pair<int64_t, std::string>> got;
    for (auto& r : p.missing()) got.push_back({r.counter, r.path});
    // Paths are kept as the caller gave them: relative ones stay relative and the absolute one
    // stays absolute.
    std::vector<std::pair<int64_t, std::string>> want = {
        {0, "nothere.sty"}, {0, "nothere2.tex"}, {0, p.sb.path("abs-nothere.tex")}, {1, "after.tex"}};
    EXPECT_EQ(got, want);
    struct stat st;
    ASSERT_EQ(stat((p.ctl() + "/missing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In its recording-only mode (plain builds) the library records what the engine
// looked for in vain, the files whose size or date the engine asked for itself,
// and what it read of each pipe, whose output passes through unchanged and
// whose status pclose (or fclose) still gives. The program, running such a
// command once more, finds what was read.
TEST(SnapRecords, LookUpsSizesAndPipesOfARecordingRun) {
    e2e::Sandbox sb;
    sb.write("file.txt", "f");
    const std::string rec = sb.path("rec");
    fs::create_directories(rec);
    sb.setenv("QUORVEL_RECORD", rec);
    sb.setenv("LD_PRELOAD", QUORVEL_SNAP_LIB);
    const std::string same = "printf abcdef", failing = "printf abcdef; exit 3";
    e2e::Run r = sb.run({QUORVEL_HOOKPROBE, "stat", "file.txt", ";", "stat", "nothere.tex", ";", "popen", same,
                         "all", ";", "popen", failing, "all", ";", "popenf", same, "2"});
    ASSERT_EQ(r.code, 0) << e2e::describe(r);
    EXPECT_EQ(r.out, "stat 0\nstat -1 ENOENT\npopen 6 abcdef\nclose 0\npopen 6 abcdef\nclose 768\n"
                     "popenf 2 ab\nclose 0\n");

    std::vector<MissingRecord> missing = parse_missing_records(snapdrv::slurp(rec + "/missing"));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].path, "nothere.tex");
    EngineRecords seen;
    add_engine_records(seen, parse_seen_records(snapdrv::slurp(rec + "/seen")), sb.dir(),
                       [](int64_t) { return std::string("pre"); });
    EXPECT_EQ(seen.stats, (std::set<std::pair<std::string, std::string>>{{"pre", sb.path("file.txt")}}));
    EXPECT_EQ(seen.pipes, (std::set<std::pair<std::string, std::string>>{{"pre", same}, {"pre", failing}}));
    std::vector<PipeReading> read_same = pipe_readings(seen, "pre", same);
    ASSERT_EQ(read_same.size(), 2u);  // to the end, and its first two bytes
    const PipeRerun how{sb.dir(), false};
    EXPECT_TRUE(pipe_gives_same(same, read_same, how));
    EXPECT_TRUE(pipe_gives_same(failing, pipe_readings(seen, "pre", failing), how));
    EXPECT_FALSE(pipe_gives_same("printf abcdeg", read_same, how));
    EXPECT_FALSE(pipe_gives_same("printf abcdef; exit 1", pipe_readings(seen, "pre", failing), how));
}

// The record of what the engine writes, "written": each file of the working
// folder opened for writing or made by a rename ("w"), each deleted or renamed
// away ("d"), by absolute path with the pause counter; not what it only
// reads, what lies outside, SyncTeX's work file or an open that failed.
std::vector<std::string> written_lines(const Probe& p) {
    std::vector<std::string> lines;
    std::istringstream in(snapdrv::slurp(p.ctl() + "/" + WRITTEN_FILE_NAME));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(SnapHooks, FilesTheEngineWritesAreRecorded) {
    Probe p;
    p.sb.write("c.dat", "read only");
    p.sb.write("../up.dat", "u");
    const std::string dir = fs::canonical(p.sb.dir()).string();
    p.run({"create", "a.dat", "x", ";", "fopen", "b.dat", "w", ";", "fopen", "c.dat", "r", ";", "read", "a.dat",
           ";", "create", "../up.dat", "y", ";", "via", "open", "doc.synctex(busy)", ";", "unlink", "a.dat", ";",
           "rename", "b.dat", "d.dat", ";", "pause", p.ctl(), ";", "create", "e.dat", "z", ";", "create",
           dir + "/no-folder/f.dat", "w", ";", "fopen", "c.dat", "a"});
    EXPECT_EQ(written_lines(p), (std::vector<std::string>{"w\t0\t" + dir + "/a.dat", "w\t0\t" + dir + "/b.dat",
                                                          "d\t0\t" + dir + "/a.dat", "d\t0\t" + dir + "/b.dat",
                                                          "w\t0\t" + dir + "/d.dat", "w\t1\t" + dir + "/e.dat",
                                                          "w\t1\t" + dir + "/c.dat"}));
    EXPECT_EQ(snapdrv::slurp(p.sb.path("c.dat")), "read onlyappended\n");
}

// A file this run wrote and closed is never changed in place: when the run
// writes it again, renames it or renames another file over it, the file goes
// to the trash under its inode (a truncating open gets a new file, any other
// open a copy to go on with); a file it has not closed is written as usual.
TEST(SnapHooks, AFileTheRunClosedIsKeptWhenWrittenAgain) {
    Probe p;
    const std::string dir = fs::canonical(p.sb.dir()).string();
    p.sb.write("open.dat", "not closed by the run");
    p.sb.write("e.dat", "renamed over d");
    const uint64_t open_before = target_inode(dir + "/open.dat");
    EXPECT_EQ(p.run({"fput", "a.dat", "w", "a1", ";", "fput", "b.dat", "w", "b1", ";", "fput", "c.dat", "w", "c1", ";",
                     "fput", "d.dat", "w", "d1", ";", "create", "open.dat", "x", ";", "fput", "a.dat", "w", "a2", ";",
                     "fput", "b.dat", "a", "b2", ";", "rename", "c.dat", "moved.dat", ";", "rename", "e.dat",
                     "d.dat", ";", "create", "open.dat", "y"}),
              "fput 0\nfput 0\nfput 0\nfput 0\ncreate 0\nfput 0\nfput 0\nrename 0\nrename 0\ncreate 0\n");
    // The trash, by content.
    std::map<std::string, uint64_t> kept;
    for (const auto& e : fs::directory_iterator(p.ctl() + "/trash"))
        kept[snapdrv::slurp(e.path().string())] = std::stoull(e.path().filename().string());
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(p.sb.read("a.dat"), "a2");
    EXPECT_NE(target_inode(dir + "/a.dat"), kept["a1"]);
    EXPECT_EQ(p.sb.read("b.dat"), "b1b2");
    EXPECT_NE(target_inode(dir + "/b.dat"), kept["b1"]);
    EXPECT_EQ(target_inode(dir + "/moved.dat"), kept["c1"]);
    EXPECT_EQ(p.sb.read("d.dat"), "renamed over d");
    EXPECT_TRUE(kept.count("d1"));
    // Written through a descriptor it never closed as a stream: in place, as usual.
    EXPECT_EQ(target_inode(dir + "/open.dat"), open_before);
    EXPECT_EQ(p.sb.read("open.dat"), "y");
    for (const auto& e : fs::directory_iterator(p.sb.dir()))
        EXPECT_EQ(e.path().filename().string().find(".quorvel-"), std::string::npos) << e.path();
}

// What the library itself opens in the cache (the wrapper, "missing", SyncTeX's
// work file, the trash) is never a link it follows or a pipe it waits on.
TEST(SnapHooks, ItsCacheFilesAreNeverFollowedThroughLinksOrWaitedOnAsPipes) {
    Probe p;
    p.sb.write("main.tex", "MAIN\n\\begin{document}\n");
    p.sb.write("a.aux", "a");
    const std::string victim = p.sb.cache() + "/victim.txt";
    p.sb.write("../cache/victim.txt", "EVIL");
    ASSERT_TRUE(p.d->prepare("main.tex", {"pdflatex", "main.tex"}));
    const std::string wrapper = p.d->wrapper();
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipes" : "links");
        for (const std::string& f : {wrapper, p.ctl() + "/missing", p.ctl() + "/doc.synctex(busy)"}) {
            fs::remove(f);
            if (pipe) {
                ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
            } else {
                fs::create_symlink(victim, f);
            }
        }
        fs::remove_all(p.ctl() + "/trash");
        fs::create_directory(p.sb.path("elsewhere"));
        fs::create_directory_symlink(p.sb.path("elsewhere"), p.ctl() + "/trash");
        int status = 0;
        std::string out = p.run({"fopen", "main.tex", "r", ";", "stat", "nothere.sty", ";", "create",
                                 "doc.synctex(busy)", "work", ";", "unlink", "a.aux"},
                                {}, &status);
        EXPECT_EQ(status, 0) << out;
        // The main file itself, not a pipe or whatever the link names.
        EXPECT_TRUE(has_line(out, "fopen MAIN")) << out;
        EXPECT_TRUE(has_line(out, "create 0")) << out;
        EXPECT_EQ(snapdrv::slurp(victim), "EVIL");
        EXPECT_EQ(snapdrv::slurp(p.ctl() + "/doc.synctex(busy)"), "work");
        // Not moved through the link: deleted for real.
        EXPECT_FALSE(p.sb.exists("a.aux"));
        EXPECT_TRUE(fs::is_empty(p.sb.path("elsewhere")));
        fs::remove(p.ctl() + "/trash");
        fs::remove(p.sb.path("elsewhere"));
        p.sb.write("a.aux", "a");
    }
}

// ---- pause points and holders ----

TEST(SnapHolder, ContinuationGetsEngineIdentityAndTheGivenInput) {
    Probe p;
    p.sb.write("in.txt", "hello from stdin\n");
    int st = 0;
    // The engine stops at engine-exit, while a continuation resumed from the pause goes past it
    // and runs the second whoami and stdin. The first whoami therefore describes the engine and
    // the second the continuation.
    p.run({"whoami", ";", "pause", p.ctl(), ";", "engine-exit", ";", "whoami", ";", "stdin"}, {}, &st);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(p.d->snapshots().count(0), 1u);
    int holder = p.d->snapshots().at(0).holder_pid;
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(p.d->wait_holder_ready(0));
    EXPECT_EQ(snapdrv::proc_comm(holder), "quorvel-snap-0");
    // 1000 is the highest OOM score adjustment, so under memory pressure the kernel picks holders
    // before other processes.
    EXPECT_EQ(snapdrv::proc_oom(holder), "1000");
    EXPECT_TRUE(exists(p.ctl() + "/cmd0"));
    std::string engine_oom;
    {
        // The engine's own whoami line gives the OOM value that each continuation must have again,
        // in place of the holder's 1000.
        std::istringstream in(p.d->terminal());
        std::string w, pid, name;
        in >> w >> pid >> name >> engine_oom;
        EXPECT_EQ(name, "hookprobe");
    }
    // Only a readable file supplies input. An empty path, no path and a path that does not exist
    // all give end of input at once, so a continuation cannot hang on a read.
    struct Case {
        std::optional<std::string> in;
        std::string line;
    } cases[] = {{p.sb.path("in.txt"), "stdin hello from stdin"},
                 {std::string(""), "stdin <empty>"},
                 {std::nullopt, "stdin <empty>"},
                 {p.sb.path("no-such-file"), "stdin <empty>"}};
    for (const Case& c : cases) {
        // Removes earlier whoami and stdin lines, which could otherwise satisfy this case's
        // checks.
        p.d->clear_terminal();
        auto cont = p.d->resume(0, c.in);
        ASSERT_TRUE(cont) << p.d->error();
        EXPECT_EQ(p.d->watch(*cont, false, 30), 0);
        std::string out = p.d->terminal();
        EXPECT_TRUE(has_line(out, "whoami " + std::to_string(*cont) + " hookprobe " + engine_oom)) << out;
        EXPECT_TRUE(has_line(out, c.line)) << out;
    }
    // One holder has served four continuations in turn; resuming does not use it up.
    EXPECT_TRUE(snapdrv::alive(holder));
}

// A continuation goes on with the process state the engine paused in, whatever
// its holder did since (its wait for commands is interrupted by the end of a
// save beside it, for one, which leaves EINTR in errno).
TEST(SnapHolder, AContinuationFindsTheStateTheEnginePausedIn) {
    Probe p;
    const std::string as_paused = "pause-state errno=EDOM blocked=1 pending=1 handler=1 timer=1 rounding=1";
    std::string out = p.run({"pause-state", p.ctl(), ";", "engine-exit"});
    EXPECT_TRUE(has_line(out, as_paused)) << out;
    ASSERT_EQ(p.d->snapshots().count(0), 1u);
    const int holder = p.d->snapshots().at(0).holder_pid;
    ASSERT_TRUE(p.d->wait_holder_ready(0));
    for (int round = 0; round < 2; round++) {
        // Its wait interrupted, as by a save that ended.
        ASSERT_EQ(::kill(holder, SIGCHLD), 0);
        p.d->clear_terminal();
        auto cont = p.d->resume(0);
        ASSERT_TRUE(cont) << p.d->error();
        EXPECT_EQ(p.d->watch(*cont, false, 30), 0);
        EXPECT_TRUE(has_line(p.d->terminal(), as_paused)) << p.d->terminal();
    }
}

TEST(SnapHolder, CommandsWaitForTheContinuationAndAKilledOneReads137) {
    Probe p;
    // The long sleep keeps a continuation running until the test kills it.
    p.run({"pause", p.ctl(), ";", "engine-exit", ";", "sleep", "60000"});
    ASSERT_EQ(p.d->snapshots().count(0), 1u);
    int holder = p.d->snapshots().at(0).holder_pid;
    auto first = p.d->resume(0);
    ASSERT_TRUE(first) << p.d->error();
    // Served in order once the running continuation has ended.
    ASSERT_TRUE(p.d->send(0, "resume"));
    ASSERT_TRUE(p.d->send(0, "quit"));
    // The resume above already took the first "resumed" event. A second one within this second
    // would mean two continuations running side by side.
    EXPECT_EQ(p.d->wait_event({"resumed", "0"}, 1), std::nullopt);
    EXPECT_TRUE(snapdrv::alive(holder));
    kill(*first, SIGKILL);
    auto ex = p.d->wait_event({"exit", std::to_string(*first)}, 10);
    ASSERT_TRUE(ex);
    // A death by signal is reported the way a shell does it: 128 + 9 for SIGKILL = 137.
    EXPECT_EQ((*ex)[2], "137");
    auto second = p.d->wait_event({"resumed", "0"}, 10);
    ASSERT_TRUE(second);
    int pid2 = atoi((*second)[2].c_str());
    EXPECT_TRUE(snapdrv::alive(pid2));
    // The queued quit is read after this continuation ends, so it too must be killed before the
    // holder can exit with 0.
    kill(pid2, SIGKILL);
    ex = p.d->wait_event({"exit", std::to_string(pid2)}, 10);
    ASSERT_TRUE(ex);
    EXPECT_EQ((*ex)[2], "137");
    EXPECT_EQ(p.d->wait_holder_exit(holder, 10), std::optional<int>(0));
}

TEST(SnapHolder, OnlyTheExactQuitLineEndsIt) {
    Probe p;
    p.run({"pause", p.ctl()});
    int holder = p.d->snapshots().at(0).holder_pid;
    ASSERT_TRUE(p.d->wait_holder_ready(0));
    // Near misses, an unknown command and an empty line must be passed over without ending the
    // holder or blocking the real quit that follows.
    for (const char* line : {"quit ", "QUIT", "quit now", "save 0 12 /nowhere", ""}) ASSERT_TRUE(p.d->send(0, line));
    EXPECT_EQ(p.d->wait_holder_exit(holder, 1), std::nullopt);
    ASSERT_TRUE(p.d->send(0, "quit"));
    EXPECT_EQ(p.d->wait_holder_exit(holder, 10), std::optional<int>(0));
}

TEST(SnapHolder, EndsAfterItsLifetimeOrWithItsControlFolder) {
    // Both wait for the holders' 30-second poll, so they run side by side.
    Probe ttl, gone, keep;
    Launch short_life;
    short_life.env = {{"QUORVEL_TTL", "1"}};
    Launch bad_ttl;
    // Read as the number 1, this would end the holder along with the one-second one, well before
    // the final check.
    bad_ttl.env = {{"QUORVEL_TTL", "1s"}};
    ttl.run({"pause", ttl.ctl()}, short_life);
    gone.run({"pause", gone.ctl()});
    keep.run({"pause", keep.ctl()}, bad_ttl);
    int h1 = ttl.d->snapshots().at(0).holder_pid, h2 = gone.d->snapshots().at(0).holder_pid,
        h3 = keep.d->snapshots().at(0).holder_pid;
    // Each holder must have finished setting up before the control folder is removed; otherwise
    // the test would catch a failed setup instead of the poll.
    for (Probe* p : {&ttl, &gone, &keep}) ASSERT_TRUE(p->d->wait_holder_ready(0));
    fs::remove_all(gone.ctl());
    // A lifetime of 1 second is noticed at the next 30-second poll, about 31 seconds in at worst,
    // so 45 is enough. The second holder's poll has been running meanwhile, hence the short wait
    // for it.
    EXPECT_EQ(ttl.d->wait_holder_exit(h1, 45), std::optional<int>(0));
    EXPECT_EQ(gone.d->wait_holder_exit(h2, 5), std::optional<int>(0));
    // "1s" is no lifetime: the default of eight hours holds.
    EXPECT_TRUE(snapdrv::alive(h3));
}

TEST(SnapPause, NoProgramMeansNoHolderEventOrWait) {
    struct Case {
        // The two ways the program can be gone: with nobody reading events a pause makes no holder
        // at all, while with only go unwritten the holder is made but the engine does not wait for
        // an answer.
        const char* what;
        bool close_all, close_go;
        bool holder;
    } cases[] = {{"no program reads ev", true, false, false}, {"no writer of go", false, true, true}};
    for (const Case& c : cases) {
        Probe p;
        if (c.close_all) p.d->close_all();
        if (c.close_go) p.d->close_go();
        Launch l;
        // Goes to a file because nothing serves the terminal here; the test reads it once the
        // process has ended.
        l.output = p.sb.path("probe.out");
        int pid = p.start({"pause", p.ctl(), ";", "pause", p.ctl()}, l);
        ASSERT_GT(pid, 0);
        // Waits without serving the pauses, so the process must get past both by itself. One stuck
        // at a pause would give no exit code within 20 seconds.
        std::optional<int> code = p.d->wait_holder_exit(pid, 20);
        EXPECT_EQ(code, std::optional<int>(0)) << c.what;
        // Holders set themselves up beside the engine, which may end first.
        auto settled = [&] {
            return exists(p.ctl() + "/cmd0") && exists(p.ctl() + "/cmd1") &&
                   snapdrv::holders_mentioning("QUORVEL_CTL=" + p.ctl()).size() == 2;
        };
        // Gives the holders up to 100 × 20 ms = 2 seconds to appear. Where none is expected the
        // loop is skipped and the checks below run at once.
        for (int i = 0; c.holder && !settled() && i < 100; i++) usleep(20000);
        EXPECT_EQ(exists(p.ctl() + "/cmd0"), c.holder) << c.what;
        EXPECT_EQ(exists(p.ctl() + "/cmd1"), c.holder) << c.what;
        // Two pauses must leave two holders, or none.
        EXPECT_EQ(snapdrv::holders_mentioning("QUORVEL_CTL=" + p.ctl()).size(), c.holder ? 2u : 0u) << c.what;
        EXPECT_EQ(p.sb.read("probe.out"), "pause ok\npause ok\n") << c.what;
    }
}

}  // namespace
