// The build records, the main file relative to the document folder, "--force"
// and the job names "--clean" looks at.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/clean.h"
#include "cli/run_tex.h"
#include "common/cache.h"
#include "messages/messages.h"

namespace fs = std::filesystem;

namespace {

// The expected results follow from the text of the two paths, compared folder by folder, since the
// test creates none of them. For /a/x.tex seen from /a/b/c the shared part is /a, so c and b each
// cost one "..", which gives ../../x.tex.
TEST(RelativeMainArg, Table) {
    struct Case {
        std::string file, dir, want;
    };
    const Case cases[] = {
        {"/home/u/doc/thesis.tex", "/home/u/doc", "thesis.tex"},
        {"/home/u/doc/ch/a.tex", "/home/u/doc", "ch/a.tex"},
        {"/home/u/b/x.tex", "/home/u/a", "../b/x.tex"},
        {"/x.tex", "/", "x.tex"},
        {"/a/x.tex", "/a/b/c", "../../x.tex"},
        {"/home/u/docs/x.tex", "/home/u/doc", "../docs/x.tex"},  // a name prefix is no folder
        {"/other/x.tex", "/home/u", "../../other/x.tex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " from " + c.dir);
        EXPECT_EQ(relative_main_arg(c.file, c.dir), c.want);
    }
}

// Fills the record by hand, so that the build tests don't depend on the command line analysis.
// argv and raw_argv start out equal, and a test that needs them to differ changes raw_argv
// afterwards. main_name is simply a copy of tex_line, even when that line is TeX code.
TexCommand command(std::vector<std::string> argv, std::string tex_line, std::string main_file,
                   std::optional<std::string> job = {}) {
    TexCommand t;
    t.argv = argv;
    t.raw_argv = argv;
    t.tex_line = tex_line;
    t.job_name = job;
    t.main_name = tex_line;
    t.main_file = main_file;
    return t;
}

TEST(BuildRecords, PlainBuildFields) {
    TexCommand t = command({"/usr/bin/pdflatex", "-shell-escape", "thesis"}, "thesis",
                           "/home/u/doc/thesis.tex");
    t.raw_argv[1] = "-shell-escape\xFF";  // what is executed stays the bytes typed
    // The context holds a pointer to t, so t has to outlive it. The last two values are verbose
    // and single, in that order; they differ here so that a swap would show in the checks below.
    BuildContext ctx{&t, EngineFamily::Pdftex, "/home/u/doc", "thesis", "/c/docs/thesis-0123", true,
                     false};
    PlainBuild b = make_plain_build(ctx);
    EXPECT_EQ(b.command, t.argv);
    EXPECT_EQ(b.raw_args, t.raw_argv);
    // Only the last part of argv[0] is kept, so /usr/bin/pdflatex and pdflatex give the same name.
    EXPECT_EQ(b.command_name, "pdflatex");
    EXPECT_EQ(b.main_file, "/home/u/doc/thesis.tex");
    EXPECT_EQ(b.doc_dir, "/home/u/doc");
    EXPECT_EQ(b.main_arg, "thesis.tex");
    EXPECT_EQ(b.job_name, "thesis");
    EXPECT_EQ(b.cache_dir, "/c/docs/thesis-0123");
    // The files the build keeps for itself lie in the cache folder and are named after the job, so
    // two jobs that shared a folder would still not share these files.
    EXPECT_EQ(b.state_path, "/c/docs/thesis-0123/thesis-fallback.json");
    EXPECT_EQ(b.format_job, "thesis-quorvel");
    EXPECT_EQ(b.format_path, "/c/docs/thesis-0123/thesis-quorvel.fmt");
    EXPECT_EQ(b.engine_family, EngineFamily::Pdftex);
    EXPECT_TRUE(b.verbose);
    EXPECT_FALSE(b.single);
    EXPECT_TRUE(b.format_allowed);
}

TEST(BuildRecords, JobNamesNeverLeaveTheCacheFolder) {
    // One name climbs out of the folder, one is absolute, one asks for a subfolder and one holds a
    // blank. Joined to the cache folder unchanged, the first three would put files elsewhere.
    for (std::string job : {"../x", "/x", "a/b", "my thesis"}) {
        SCOPED_TRACE(job);
        TexCommand t = command({"xelatex", "-jobname=" + job, "t"}, "t", "/d/t.tex", job);
        BuildContext ctx{&t, EngineFamily::Xetex, "/d", job, "/c/docs/j-1", false, true};
        PlainBuild p = make_plain_build(ctx);
        SnapshotBuild s = make_snapshot_build(ctx, "/c/docs/j-1/j-snap", "/c/lib.so");
        for (const std::string& path : {p.state_path, p.format_path, s.wrapper_path}) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // prefix /c/docs/j-1/ is 12 characters long, and the next check searches from there
            // for a further slash: the file must lie directly in the cache folder, not below it.
            EXPECT_EQ(path.rfind("/c/docs/j-1/", 0), 0u) << path;
            EXPECT_EQ(path.find('/', 12), std::string::npos) << path;
        }
        EXPECT_EQ(p.job_name, job);  // the job name itself is kept for TeX's own files
        EXPECT_EQ(s.job_name, job);
    }
}

TEST(BuildRecords, FormatAllowed) {
    struct Case {
        EngineFamily family;
        std::string tex_line;
        bool allowed;
    };
    // Two conditions must both hold: the family is not Luatex, and the line is a plain name.
    // Blanks before the backslash don't turn TeX code into a name, as the fifth row shows.
    const Case cases[] = {
        {EngineFamily::Pdftex, "thesis", true},
        {EngineFamily::Xetex, "thesis", true},
        {EngineFamily::Luatex, "thesis", false},
        {EngineFamily::Pdftex, "\\input{thesis}", false},
        {EngineFamily::Xetex, "  \\input{thesis}", false},
        {EngineFamily::Luatex, "\\input{thesis}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tex_line);
        TexCommand t = command({"tex", c.tex_line}, c.tex_line, "/d/thesis.tex");
        BuildContext ctx{&t, c.family, "/d", "thesis", "/c/x", false, false};
        EXPECT_EQ(make_plain_build(ctx).format_allowed, c.allowed);
        EXPECT_EQ(make_plain_build(ctx).engine_family, c.family);
    }
}

// The main file lies in ch/ and the job is called out, so that each path shows which of the two it
// is built from.
TEST(BuildRecords, SnapshotBuildFields) {
    TexCommand t = command({"lualatex", "-jobname=out", "ch/thesis"}, "ch/thesis",
                           "/home/u/doc/ch/thesis.tex", "out");
    BuildContext ctx{&t, EngineFamily::Luatex, "/home/u/doc", "out", "/c/docs/out-1", false, true};
    SnapshotBuild s = make_snapshot_build(ctx, "/c/docs/out-1/out-snap", "/c/libquorvelsnap-ab.so");
    EXPECT_EQ(s.engine_family, EngineFamily::Luatex);
    EXPECT_EQ(s.command, t.argv);
    EXPECT_EQ(s.raw_args, t.raw_argv);
    EXPECT_EQ(s.command_name, "lualatex");
    EXPECT_EQ(s.main_file, "/home/u/doc/ch/thesis.tex");
    EXPECT_EQ(s.doc_dir, "/home/u/doc");
    EXPECT_EQ(s.job_name, "out");
    EXPECT_EQ(s.cache_dir, "/c/docs/out-1");
    EXPECT_EQ(s.control_dir, "/c/docs/out-1/out-snap");
    EXPECT_EQ(s.wrapper_path, "/c/docs/out-1/out.quorvel.tex");
    EXPECT_EQ(s.pause_path, "/c/docs/out-1/out-snap/quorvelpause");
    // The recorder file is expected in the document folder under the job name, neither beside the
    // main file in ch/ nor in the cache.
    EXPECT_EQ(s.recorder_path, "/home/u/doc/out.fls");
    EXPECT_EQ(s.state_path, "/c/docs/out-1/out-snap/state.json");
    EXPECT_EQ(s.library_path, "/c/libquorvelsnap-ab.so");
    // ck000 is the name of snapshot 0, so a fresh record already points at the image of the first
    // snapshot.
    EXPECT_EQ(s.image_path, "/c/docs/out-1/out-snap/ck000.img");
    // A new record carries no resume state: both optionals are unset, and the descriptor is -1
    // because 0 would be a valid one.
    EXPECT_FALSE(s.resumed_from);
    EXPECT_FALSE(s.reason);
    EXPECT_EQ(s.go_fd, -1);
    EXPECT_FALSE(s.verbose);
    EXPECT_TRUE(s.single);
    EXPECT_FALSE(s.restore_from_disk);
}

TEST(WipeDocumentCache, KeepsLockAndFolders) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-unit-XXXXXX";
    std::string root = mkdtemp(tmpl);
    const char* old = getenv("XDG_CACHE_HOME");
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned. An unset variable is kept apart from an empty one, so that the end of the
    // test can restore either.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);

    std::string doc = root + "/doc";
    fs::create_directories(doc);
    std::string cache = doc_cache_dir(doc, "thesis");
    std::string ctl = control_dir(doc, "thesis");
    fs::create_directories(ctl);
    fs::create_directories(cache + "/other");
    fs::create_directories(root + "/outside");
    std::ofstream(root + "/outside/keep") << "x";
    // An ofstream creates no folders and fails silently, so the folders for other/inner and the
    // control folder have to exist before this loop.
    for (std::string f : {"lock", "thesis-fallback.json", "thesis-quorvel.fmt", "other/inner",
                          "thesis-snap/state.json"})
        std::ofstream(cache + "/" + f) << "x";
    // The two links cover both kinds of target. The one to a folder is expected to stay and the
    // one to a file to go, while what they point at remains in both cases.
    fs::create_symlink(root + "/outside", cache + "/dirlink");
    fs::create_symlink(root + "/outside/keep", cache + "/filelink");

    wipe_document_cache(doc, "thesis", cache);

    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename());
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dirlink", "lock", "other"}));
    EXPECT_TRUE(fs::exists(cache + "/other/inner"));
    EXPECT_TRUE(fs::exists(root + "/outside/keep"));  // a link is removed, never its target

    if (saved) setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root);
}

TEST(RunTexCommand, InnerRunWithoutMainFile) {
    // An inner run hands a command without a main file back to its caller,
    // which runs it as it was; nothing is run here.
    char tmpl[] = "/tmp/quorvel-unit-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string old = fs::current_path();
    // Working in a new, empty folder rules out that a local file happens to match the name below.
    fs::current_path(root);
    set_inner(true);
    CliOptions o;
    o.args = o.raw_args = {"pdflatex", "no-such-document-xyz"};
    RunResult r = run_tex_command(o);
    // The inner flag and the working folder belong to the whole process. Both are put back before
    // the first ASSERT, which would leave the function on failure and pass the changed state on to
    // later tests.
    set_inner(false);
    fs::current_path(old);
    fs::remove_all(root);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error()->message, "no main file");
    // The code is 0 although the result is an error, so a caller has to ask is_error() and can't
    // go by the code alone.
    EXPECT_EQ(r.code(), 0);
}

TEST(CleanCandidates, WordForms) {
    struct Case {
        std::string name;
        std::optional<std::string> document;
        std::vector<std::string> want;
    };
    // When a document is known, its name without the last extension is the only candidate, and the
    // typed name doesn't matter: x with /abs/my.notes.tex gives my.notes. Without one, the last
    // part of the name is tried with and without its extension, and listed once if both are equal.
    // The leading dot of .latexmkrc starts no extension.
    const Case cases[] = {
        {"thesis", "thesis.tex", {"thesis"}},
        {"thesis.tex", "thesis.tex", {"thesis"}},
        {"chapters/thesis", "chapters/thesis.tex", {"thesis"}},
        {"x", "/abs/my.notes.tex", {"my.notes"}},
        {"thesis", {}, {"thesis"}},
        {"thesis.tex", {}, {"thesis", "thesis.tex"}},
        {"paper.ltx", {}, {"paper", "paper.ltx"}},
        {"dir/paper.ltx", {}, {"paper", "paper.ltx"}},
        {".latexmkrc", {}, {".latexmkrc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes a pointer, where null stands for "no document found".
        EXPECT_EQ(clean_candidates(c.name, c.document ? &*c.document : nullptr), c.want);
    }
}

}  // namespace
