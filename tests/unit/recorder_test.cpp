/*
 * Checks how the files a TeX run read and wrote are worked out from what it leaves behind: the
 * .fls recorder, the .aux file and the preload library's records. The tests lay out small files in
 * a temporary folder or pass text directly, then compare the answer, often from a table of cases.
 * Recorder lines become ordered entries, then inputs and outputs, and these decide which feedback
 * files matter between two passes. Others find generated files and \begin{document} lines, or sort
 * seen records by segment and send them through JSON and back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/cache.h"
#include "common/engine_records.h"
#include "common/files.h"
#include "common/preamble.h"
#include "common/recorder.h"
#include "common/watch.h"
#include "files_test_util.h"

namespace {

TEST(Recorder, GoneRunFiles) {
    // What a build program or the next run relies on: the recorder file and the
    // log; not what it wrote, read back or not (those are inputs of the build,
    // and the run may have removed them itself), nor files elsewhere.
    const char* const fls =
        "PWD {dir}\nINPUT job.tex\nINPUT job.aux\nOUTPUT job.aux\nOUTPUT job.log\nOUTPUT job.pdf\n"
        "OUTPUT job.idx\nOUTPUT /nonexistent/texmf/test.tmp\nINPUT sub/ch.aux\nOUTPUT sub/ch.aux\n";
    struct Case {
        std::vector<std::string> removed;
        std::string gone;  // "" for none
    } cases[] = {
        {{}, ""},
        {{"job.pdf", "job.idx"}, ""},
        {{"job.aux", "sub/ch.aux"}, ""},
        {{"job.log"}, "job.log"},
        {{"job.fls"}, "job.fls"},
    };
    for (const Case& c : cases) {
        TempDir t;
        mkdir(t.path("sub").c_str(), 0755);
        std::string text = fls;
        // The mark {dir} is five characters long. Its place is taken by the temporary folder, so
        // the relative names below the PWD line resolve there.
        text.replace(text.find("{dir}"), 5, t.path());
        t.write("job.fls", text);
        for (const char* name : {"job.tex", "job.aux", "job.log", "job.pdf", "job.idx", "sub/ch.aux"}) t.write(name, "x");
        for (const std::string& name : c.removed) unlink(t.path(name).c_str());
        std::optional<std::string> gone = gone_run_file(t.path(), "job");
        // No gone file and an empty expectation both come out as "", so one comparison serves
        // both. With job.log removed, the answer is its full path.
        EXPECT_EQ(gone.value_or(""), c.gone.empty() ? "" : t.path(c.gone)) << c.gone;
    }
}

TEST(Recorder, ParseLines) {
    TempDir t;
    // A PWD line holds for the relative names after it, up to the next one: b.tex is /a/b.tex at
    // first and /c/b.tex later. Trailing blanks and carriage returns are dropped, so ../d.tex
    // under "PWD /c \r\n" becomes /d.tex. A bare INPUT and a lower-case input give no entry. The
    // last line has no newline and still counts.
    const std::string fls = t.write("job.fls",
                                    "PWD /a\n"
                                    "INPUT b.tex\n"
                                    "PWD /c \r\n"
                                    "INPUT ../d.tex\r\n"
                                    "INPUT  /abs/x.sty \n"
                                    "INPUT\n"
                                    "INPUT \n"
                                    "input x\n"
                                    "OUTPUT job.pdf\n"
                                    "INPUT b.tex\n"
                                    "INPUT /a/b.tex\n"
                                    "OUTPUT job.aux\n"
                                    "INPUT job.aux");
    const auto entries = parse_recorder(fls, "/base");
    std::vector<std::pair<bool, std::string>> got;
    for (const auto& e : entries) got.emplace_back(e.is_output, e.path);
    EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, "/a/b.tex"},
                                                               {false, "/d.tex"},
                                                               {false, "/abs/x.sty"},
                                                               {true, "/c/job.pdf"},
                                                               {false, "/c/b.tex"},
                                                               {false, "/a/b.tex"},
                                                               {true, "/c/job.aux"},
                                                               {false, "/c/job.aux"}}));

    const RecorderFiles files = read_recorder(fls, "/base");
    // Six input entries become five: the second /a/b.tex is dropped and the first keeps its place.
    // A file both written and read, like job.aux, is listed on both sides.
    EXPECT_EQ(files.inputs, (std::vector<std::string>{"/a/b.tex", "/d.tex", "/abs/x.sty", "/c/b.tex", "/c/job.aux"}));
    EXPECT_EQ(files.outputs, (PathSet{"/c/job.aux", "/c/job.pdf"}));

    // Without PWD lines relative paths are taken from base_dir; a missing file gives nothing.
    const std::string plain = t.write("p.fls", "INPUT ./x/../y.tex\n");
    EXPECT_EQ(read_recorder(plain, "/base").inputs, std::vector<std::string>{"/base/y.tex"});
    EXPECT_TRUE(parse_recorder(t / "none.fls", "/base").empty());
}

TEST(Recorder, MainOutput) {
    struct Case {
        const char* outputs;
        bool xdv_becomes_pdf;
        const char* answer;
    } cases[] = {
        {"OUTPUT job.pdf\nOUTPUT job.xdv\n", false, "job.pdf"},
        {"OUTPUT job.xdv\n", false, "job.xdv"},
        {"OUTPUT job.xdv\n", true, "job.pdf"},
        {"OUTPUT job.dvi\nOUTPUT job.xdv\n", true, "job.dvi"},
        {"OUTPUT other.dvi\n", false, "job.pdf"},
        {nullptr, false, "job.pdf"},
    };
    // An .xdv alone is the answer unless xdv_becomes_pdf is set; then job.pdf is named although
    // the recorder does not list it. With the flag set, a job.dvi still wins over job.xdv. An
    // output of another name, such as other.dvi, is passed over and leaves the default job.pdf.
    for (const auto& c : cases) {
        TempDir t;
        if (c.outputs) t.write("job.fls", std::string("PWD ") + t.path() + "\n" + c.outputs);
        EXPECT_EQ(main_output_path(t.path(), "job", c.xdv_becomes_pdf), t / c.answer)
            << (c.outputs ? c.outputs : "<no recorder>");
    }
}

TEST(Recorder, TrackedInputs) {
    ScopedEnv x("XDG_CACHE_HOME", "/tmp/qcache//x");
    struct Case {
        std::string name;
        bool tracked;
    } cases[] = {
        {"thesis.synctex.gz", false}, {"a.fmt", false},  {"job.log", false}, {"job.pdf", false},
        {"job.fls", false},           {"x.synctex", false}, {"x.dvi", false}, {"x.xdv", false},
        {"a.aux", true},              {"chap.tex", true}, {"/tmp/qcache/x/quorvel/lib.so", false},
        {"/tmp/qcache/x/quorvel-other/a.tex", true}, {"/tmp/qcache/x/quorvel", true},
    };
    // The doubled slash in XDG_CACHE_HOME does not matter: lib.so under /tmp/qcache/x/quorvel is
    // still recognised as a cache file. The match ends at a folder boundary, so
    // quorvel-other/a.tex stays tracked.
    for (const auto& c : cases) EXPECT_EQ(is_tracked_input(c.name), c.tracked) << c.name;
}

TEST(Recorder, RemoveInput) {
    TempDir t;
    const std::string drop = "/ctl/pause";
    struct Case {
        std::string before, after;
    } cases[] = {
        {"PWD /d\nINPUT /ctl/pause\nINPUT a.tex\nINPUT /ctl/pause\n", "PWD /d\nINPUT a.tex\n"},
        {"INPUT a.tex\nINPUT /ctl/pause", "INPUT a.tex"},
        {"INPUT /ctl/pause\n", ""},
        {"INPUT /ctl/pause2\nINPUT  /ctl/pause\n", "INPUT /ctl/pause2\nINPUT  /ctl/pause\n"},
    };
    // The line must match whole, with one blank, so /ctl/pause2 and the line with two blanks stay.
    // If the removed line is last and has no newline, the newline before it goes too: "INPUT
    // a.tex\nINPUT /ctl/pause" ends as "INPUT a.tex".
    for (const auto& c : cases) {
        const std::string p = t.write("job.fls", c.before);
        remove_recorder_input(p, drop);
        EXPECT_EQ(read_file_bytes(p), c.after) << c.before;
    }
    // A file without the line is not rewritten at all.
    const std::string p = t.write("keep.fls", "INPUT a.tex\n");
    struct stat before, after;
    stat(p.c_str(), &before);
    // Gives a possible rewrite a later time stamp, since file times can be coarser than two calls
    // in a row.
    usleep(10000);
    remove_recorder_input(p, drop);
    stat(p.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // A missing file is not created.
    remove_recorder_input(t / "none.fls", drop);
    EXPECT_FALSE(path_exists(t / "none.fls"));
}

TEST(Watch, FeedbackFiles) {
    TempDir t;
    t.write("chap1.aux", "");
    t.write(".hidden.aux", "");
    t.write("job.toc", "");
    t.write("job.aux", "");
    t.write("job.log", "");
    const std::string dir = t.path() + "/.";  // a spelled-out folder: .aux entries are normalised
    // The passed list adds to what the folder holds: /x/job.bbl and rel.out come back as spelled,
    // though neither is in the folder. A .log is left out from both sources.
    const PathSet got = feedback_files(dir, "job", std::vector<std::string>{"/x/job.bbl", "/x/job.log", "rel.out"});
    EXPECT_EQ(got, (PathSet{"/x/job.bbl", "rel.out", dir + "/job.aux", dir + "/job.toc"}));
    // Another .aux of the folder is no file of this job's.
    EXPECT_EQ(feedback_files(t.path(), "job", PathSet{}), (PathSet{t / "job.aux", t / "job.toc"}));
    EXPECT_TRUE(feedback_files(t / "none", "job", PathSet{}).empty());
}

TEST(Watch, FeedbackSettledOnWhatThePassReadOrWrote) {
    RecorderFiles pass;
    pass.inputs = {"/d/a.tex", "/d/a.aux", "/d/ch1.aux"};
    pass.outputs = {"/d/a.aux", "/d/ch1.aux", "/d/a.toc"};
    // Fingerprints by path. The pass neither read nor wrote b.aux, so its change from 3 to 9
    // leaves the pass settled. It did write a.toc, which has no fingerprint here, so its
    // appearance afterwards counts as a change.
    const FingerprintMap before{{"/d/a.aux", "1"}, {"/d/ch1.aux", "2"}, {"/d/b.aux", "3"}};
    struct Case {
        const char* what;
        FingerprintMap after;
        bool settled;
    } cases[] = {
        {"all the same", before, true},
        {"another document's .aux changed", {{"/d/a.aux", "1"}, {"/d/ch1.aux", "2"}, {"/d/b.aux", "9"}}, true},
        {"another document's .aux gone", {{"/d/a.aux", "1"}, {"/d/ch1.aux", "2"}}, true},
        {"its own .aux changed", {{"/d/a.aux", "5"}, {"/d/ch1.aux", "2"}, {"/d/b.aux", "3"}}, false},
        {"a chapter's .aux changed", {{"/d/a.aux", "1"}, {"/d/ch1.aux", "6"}, {"/d/b.aux", "3"}}, false},
        {"a file it wrote appeared", {{"/d/a.aux", "1"}, {"/d/ch1.aux", "2"}, {"/d/b.aux", "3"}, {"/d/a.toc", "7"}},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(feedback_settled(before, c.after, pass), c.settled) << c.what;
}

TEST(Watch, GeneratedFiles) {
    struct Case {
        // The third group of \@newglossary names the suffix to look for: {sym}{slg}{sls}{slo}
        // finds job.sls, not job.slo. The fourth group may be missing, but a blank between groups
        // or a nested brace voids the entry.
        const char* aux;    // content of job.aux (nullptr: none)
        // Further suffixes, parted by commas; blanks and a leading dot are dropped, so ".glo2,
        // xyz" adds glo2 and xyz as "pre". A suffix known otherwise keeps its kind: bbl stays
        // "body", and so does gen when the .aux names it.
        const char* watch;  // QUORVEL_WATCH (nullptr: unset)
        // Created empty, so the name alone decides. The stem is followed by the suffix or by a
        // dash: job-1.bbl and job-.bbl match, jobx.bbl does not.
        std::vector<std::string> files;
        GeneratedFiles expected;  // names relative to the folder
    } cases[] = {
        {nullptr, nullptr, {"job.bbl", "job-1.bbl", "job-.bbl", "jobx.bbl", "job.glstex", "other.bbl", "job.sls"},
         {{"job.bbl", "body"}, {"job-1.bbl", "body"}, {"job-.bbl", "body"}, {"job.glstex", "pre"}}},
        {"\\@newglossary{sym}{slg}{sls}{slo}\n", nullptr, {"job.sls", "job-1.sls", "job.slo"},
         {{"job.sls", "body"}, {"job-1.sls", "body"}}},
        {"\\@newglossary{acronym}{alg}{acr}{acn}\n", nullptr, {"job.acr", "job.acn"}, {{"job.acr", "body"}}},
        {"\\@newglossary{a}{b} {c}\\@newglossary{a}{b{x}}{c}{d}", nullptr, {"job.c", "job.d", "job.x}"}, {}},
        {"\\@newglossary{a}{b}{c}", ".glo2, xyz", {"job.c", "job.glo2", "job.xyz"},
         {{"job.c", "body"}, {"job.glo2", "pre"}, {"job.xyz", "pre"}}},
        {nullptr, "bbl", {"job.bbl"}, {{"job.bbl", "body"}}},
        {"\\@newglossary{m}{l}{gen}{i}", "gen", {"job.gen"}, {{"job.gen", "body"}}},
        {nullptr, "\xFF" "abc", {"job.abc"}, {}},
        {nullptr, "..., .", {"job."}, {}},
        // Stems of the extra files are looked for too; "main.tex" gives "main".
        {nullptr, nullptr, {"main.ind", "main-x.ind"}, {{"main.ind", "body"}, {"main-x.ind", "body"}}},
    };
    for (const auto& c : cases) {
        TempDir t;
        if (c.aux) t.write("job.aux", c.aux);
        for (const auto& f : c.files) t.write(f, "");
        ScopedEnv w("QUORVEL_WATCH", c.watch);
        GeneratedFiles expected;
        for (const auto& [name, kind] : c.expected) expected[t / name] = kind;
        EXPECT_EQ(find_generated_files(t.path(), "job", {"/elsewhere/main.tex"}), expected)
            << (c.aux ? c.aux : "") << " / " << (c.watch ? c.watch : "");
    }
}

TEST(Watch, GeneratedFileKind) {
    // job.bbl is entered as "pre", against the usual "body" of its suffix, to show that a known
    // path wins. Other paths go by suffix, with "pre" for .foo or no suffix; a bare "bbl" counts
    // as the suffix itself.
    const GeneratedFiles known{{"/d/job.sls", "body"}, {"/d/job.bbl", "pre"}};
    struct Case {
        const char *path, *kind;
    } cases[] = {
        {"/d/job.sls", "body"}, {"/d/job.bbl", "pre"}, {"/d/x.bbl", "body"}, {"/d/x.ind", "body"},
        {"/d/x.gls", "body"},   {"/d/x.acr", "body"},  {"/d/x.nls", "body"}, {"/d/x.glstex", "pre"},
        {"/d/x.foo", "pre"},    {"bbl", "body"},       {"/d/x", "pre"},
    };
    for (const auto& c : cases) EXPECT_EQ(generated_file_kind(known, c.path), c.kind) << c.path;
}

TEST(Preamble, FindBeginDocument) {
    struct Case {
        std::string text;
        // Offset of the backslash, and the offset just past the line's newline or at the end of
        // the text. In the first case the command starts at 24 and is 16 characters long, its
        // newline is at 40, so the pair is 24 and 41.
        std::optional<std::pair<size_t, size_t>> found;
    } cases[] = {
        {"\\documentclass{article}\n\\begin{document}\nx\n", std::make_pair(24, 41)},
        {"\\begin {document}", std::make_pair(0, 17)},
        {"\\begin\t\r\f {document}\n", std::make_pair(0, 21)},
        {"% \\begin{document}\n", std::nullopt},
        {"50\\% done \\begin{document}\n", std::nullopt},
        {"\\begin{Document}\n", std::nullopt},
        {"\\begin{docu%ment}\n", std::nullopt},
        {"\\begin\n{document}\n", std::nullopt},
        {"a\\begin{document}%c\n\\begin{document}\n", std::make_pair(1, 20)},
        {"x\n  \\begin{document}", std::make_pair(4, 20)},
        {"", std::nullopt},
    };
    // A percent sign earlier on the line hides the command, even the escaped one in 50\%; one
    // after it just falls inside the range. Blanks may stand before the brace, a line break may
    // not.
    for (const auto& c : cases) EXPECT_EQ(find_begin_document(c.text), c.found) << c.text;
}

// Conditionals are not followed, so the line inside \iffalse is listed too. Two commands on one
// line give a single pair: 32 characters and the newline take it from 49 to 82.
TEST(Preamble, EveryBeginDocumentLineInOrder) {
    using Lines = std::vector<std::pair<size_t, size_t>>;
    // One in \iffalse, one commented out, two on one line, the real one last.
    EXPECT_EQ(begin_document_lines("\\iffalse\n\\begin{document}\n\\fi\n% \\begin{document}\n"
                                   "\\begin{document}\\begin{document}\nx\n"),
              (Lines{{9, 26}, {49, 82}}));
    EXPECT_EQ(begin_document_lines("no document\n"), Lines{});
}

}  // namespace

// The preload library's "seen" records: one line per fact, a cut last line and
// malformed lines passed over; paths taken from the document folder.
TEST(SeenRecords, LinesAndTheirSegments) {
    // Tabs part the kind, the segment number and the rest. Eight lines are well formed; the last
    // would be too, but without its newline it may have been cut short, so it is dropped.
    std::string text =
        "read\t0\t/usr/share/fonts/a.otf\n"
        "lookup\t2\tchapters/ch1.tex\n"
        "read\t3\t./chapters/ch1.tex\n"
        "env\t1\tX\t0123456789abcdef\n"
        "env\t1\tY\t-\n"
        "pipe\t3\tcat data.txt\n"
        "output\t3\t0123456789abcdef:4:1:0\tcat\tdata.txt\n"
        "stat\t0\t./fonts/local.otf\n"
        "output\t3\tnot-a-reading\tcat data.txt\n"
        "read\tx\tbad.tex\n"
        "what\t1\tbad.tex\n"
        "env\t1\tNOVALUE\n"
        "read\t1\t\n"
        "read\t1\tcut.tex";
    std::vector<SeenRecord> records = parse_seen_records(text);
    ASSERT_EQ(records.size(), 8u);
    EngineRecords r;
    // The callback names the segments: 0 becomes "pre", 3 becomes "3". Relative paths are joined
    // to /doc and normalised, so the lookup of chapters/ch1.tex and the read of ./chapters/ch1.tex
    // end as the same path.
    add_engine_records(r, records, "/doc", [](int64_t c) { return c == 0 ? std::string("pre") : std::to_string(c); });
    using Pairs = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.reads, (Pairs{{"pre", "/usr/share/fonts/a.otf"}, {"3", "/doc/chapters/ch1.tex"}}));
    EXPECT_EQ(r.lookups, (Pairs{{"2", "/doc/chapters/ch1.tex"}}));
    EXPECT_EQ(r.pipes, (Pairs{{"3", "cat data.txt"}}));
    // The command comes last: it may hold a tab.
    EXPECT_EQ(r.outputs, (std::set<std::tuple<std::string, std::string, std::string>>{
                             {"3", "cat\tdata.txt", "0123456789abcdef:4:1:0"}}));
    EXPECT_EQ(r.stats, (Pairs{{"pre", "/doc/fonts/local.otf"}}));
    EXPECT_EQ(r.env, (StringMap{{"X", "0123456789abcdef"}, {"Y", "-"}}));
    // Stored and read back whole.
    JsonValue stored = engine_records_json(r);
    EXPECT_EQ(engine_records_from_json(&stored), r);
}

TEST(SeenRecords, WhatTexReadOfAPipe) {
    // Digest, byte count, a 0 or 1 for having read to the end, and status, parted by colons. The
    // status comes back as written, and -1 is accepted while -2 is not.
    std::optional<PipeReading> r = parse_pipe_reading("0123456789abcdef:42:1:768");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, "0123456789abcdef");
    EXPECT_EQ(r->bytes, 42);
    EXPECT_TRUE(r->to_end);
    EXPECT_EQ(r->status, 768);
    EXPECT_TRUE(parse_pipe_reading("0123456789abcdef:0:0:-1"));
    // The digest must be 16 lower-case hex digits, so upper case or 15 digits fail. So do three or
    // five parts, a flag of 2, and a count that is negative, empty or as large as 99999999999.
    for (const char* bad : {"", "0123456789abcdef:1:1", "0123456789abcdef:1:1:0:0", "0123456789ABCDEF:1:1:0",
                            "0123456789abcde:1:1:0", "0123456789abcdef:-1:1:0", "0123456789abcdef:1:2:0",
                            "0123456789abcdef:1:1:-2", "0123456789abcdef:99999999999:1:0", "0123456789abcdef::1:0"})
        EXPECT_FALSE(parse_pipe_reading(bad)) << bad;
    // The digest the library keeps: FNV-1a over the bytes, with zero bytes too.
    EXPECT_EQ(fnv_hex(fnv1a(FNV_OFFSET, "")), "cbf29ce484222325");
    // The length 3 is needed: a view made from the bare literal would end at the zero byte, and
    // both sides would be just "a".
    EXPECT_NE(fnv1a(FNV_OFFSET, std::string_view("a\0b", 3)), fnv1a(FNV_OFFSET, std::string_view("a\0c", 3)));
}

TEST(SeenRecords, DigestsOfVariables) {
    EXPECT_EQ(env_digest(nullptr), "-");
    EXPECT_EQ(env_digest(""), "cbf29ce484222325");  // FNV-1a of nothing, as the library writes it
    EXPECT_NE(env_digest("a"), env_digest("b"));
    EXPECT_EQ(first_env_change({{"A", env_digest("1")}, {"B", "-"}}, {{"A", env_digest("1")}, {"B", "-"}}),
              std::nullopt);
    // B goes from unset to set but empty. The two have different digests, so this is a change.
    EXPECT_EQ(first_env_change({{"A", env_digest("1")}, {"B", "-"}}, {{"A", env_digest("1")}, {"B", env_digest("")}}),
              "B");
}

TEST(SeenRecords, TheWholeEnvironmentLeavesOutTheSession) {
    const char* term = std::getenv("TERM");
    // Copied, because the setenv calls below may invalidate the text getenv returned.
    const std::string old_term = term ? term : "";
    ::setenv("QUORVEL_TEST_DOC_VAR", "1", 1);
    ::setenv("TERM", "xterm-test", 1);
    ::setenv("SSH_TTY", "/dev/pts/9", 1);
    StringMap env;
    add_whole_environment(env);
    EXPECT_EQ(env.count("QUORVEL_TEST_DOC_VAR"), 0u);  // quorvel's own
    EXPECT_EQ(env.count("TERM"), 0u);
    EXPECT_EQ(env.count("SSH_TTY"), 0u);
    ::setenv("THESIS_DRAFT", "yes", 1);
    add_whole_environment(env);
    EXPECT_EQ(env["THESIS_DRAFT"], env_digest("yes"));
    ::unsetenv("QUORVEL_TEST_DOC_VAR");
    ::unsetenv("SSH_TTY");
    ::unsetenv("THESIS_DRAFT");
    if (term) ::setenv("TERM", old_term.c_str(), 1);
    else ::unsetenv("TERM");
    EXPECT_FALSE(is_session_variable("TEXINPUTS"));
    // TERM is left out as a session variable, but a longer name that begins with it is not.
    EXPECT_FALSE(is_session_variable("TERMINAL"));
    EXPECT_TRUE(is_session_variable("XDG_SESSION_ID"));
}
