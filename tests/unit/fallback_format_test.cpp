#include "files_test_util.h"
#include "fallback/format.h"
#include "fallback/format_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/fingerprint.h"
#include "messages/messages.h"
#include "sha256/sha256.h"

namespace {

std::vector<std::string> keys(const JsonValue& obj) {
    std::vector<std::string> k;
    for (const JsonMember& m : obj.members) k.push_back(m.key);
    return k;
}

// A document folder with a main file and a local package, a cache folder, the
// plain build's record, and a stand-in for the -ini run that behaves like TeX
// (writes the format, its log and its recorder file into the output folder).
class FormatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        doc_ = root_ + "/doc";
        cache_ = root_ + "/cache";
        std::filesystem::create_directories(doc_);
        std::filesystem::create_directories(cache_);
        write("local.sty", "\\def\\x{1}");
        original_ = preamble_ + "\\begin{document}\nx\n\\end{document}\n";
        write("thesis.tex", original_);
        // The engine the command runs; a stand-in, since the -ini run is faked.
        std::filesystem::create_directories(root_ + "/bin");
        ASSERT_TRUE(write_file(root_ + "/bin/pdftex", "#!/bin/sh\n"));
        chmod((root_ + "/bin/pdftex").c_str(), 0755);
        b_.command = {"pdflatex", "thesis"};
        b_.raw_args = {root_ + "/bin/pdftex", "thesis"};
        b_.command_name = "pdflatex";
        b_.main_file = doc_ + "/thesis.tex";
        b_.doc_dir = doc_;
        b_.main_arg = "thesis.tex";
        b_.job_name = "thesis";
        b_.cache_dir = cache_;
        b_.state_path = cache_ + "/thesis-fallback.json";
        b_.format_job = "thesis-quorvel";
        b_.format_path = cache_ + "/thesis-quorvel.fmt";
        b_.engine_family = EngineFamily::Pdftex;
        b_.format_allowed = true;
        take_messages();
    }
    void TearDown() override {
        take_messages();
    }

    void write(const std::string& name, const std::string& text) { ASSERT_TRUE(write_file(doc_ + "/" + name, text)); }

    // What the fake -ini run does.
    struct Fake {
        int code = 0;                    // what it ends with
        bool dump = true;                // it writes a format (also before a late kill)
        bool reads_main = true;          // the probe read the main file
        std::vector<std::string> flags;  // flag files the probe opened
        bool pdf = false;                // it wrote a PDF
        std::string log = "log";
        std::string searches;            // its kpathsea search lines (standard error)
        std::function<void()> during;    // done while it runs
    };
    // A stand-in for the -ini run that behaves like TeX: it reads the probe (and
    // through it the main file) and writes the format, its log and its recorder
    // file into the output folder.
    static Fake exits(int code, bool dump = true) {
        Fake f;
        f.code = code;
        f.dump = dump;
        return f;
    }
    IniRunner runner() { return runner(Fake()); }
    IniRunner runner(Fake f) {
        return [this, f](const IniRun& run) {
            runs_.push_back(run);
            std::string out, job;
            for (const std::string& a : run.argv) {
                if (a.rfind("-output-directory=", 0) == 0) out = a.substr(18);
                if (a.rfind("-jobname=", 0) == 0) job = a.substr(9);
            }
            const std::string probe = run.argv.back();
            probe_texts_.push_back(read_text(out + "/" + probe).value_or(""));
            std::string stem = probe.substr(0, probe.size() - 4);
            std::string fls = "PWD " + doc_ + "\nINPUT " + out + "/" + probe + "\n";
            if (f.reads_main) fls += "INPUT thesis.tex\n";
            fls += "INPUT ./local.sty\nINPUT /usr/share/texmf/article.cls\nINPUT " + out + "/" + job + ".aux\n";
            for (const std::string& flag : f.flags) {
                EXPECT_TRUE(path_exists(out + "/" + stem + "-" + flag + ".tex")) << flag;
                fls += "INPUT " + out + "/" + stem + "-" + flag + ".tex\n";
            }
            fls += "OUTPUT " + out + "/" + job + ".fmt\n";
            if (f.during) f.during();
            if (!run.stderr_path.empty()) write_file(run.stderr_path, f.searches);
            write_file(out + "/" + job + ".log", f.log);
            write_file(out + "/" + job + ".fls", fls);
            if (f.pdf) write_file(out + "/" + job + ".pdf", "%PDF");
            if (f.dump) write_file(out + "/" + job + ".fmt", "format " + std::to_string(runs_.size()));
            return f.code;
        };
    }

    // One build's format step: it starts now.
    FormatPlan plan(const IniRunner& r) {
        ctx_.build_start = wall_clock_ns();
        return plan_cached_format(b_, state_, preamble_, ctx_, r);
    }

    TempDir tmp_;  // removed with everything in it after TearDown

    std::string root_, doc_, cache_, original_;
    std::string preamble_ = "\\documentclass{article}\n\\usepackage{local}\n";
    PlainBuild b_;
    PlainState state_;
    FormatContext ctx_{0, {}, {}, "2026-01-02"};
    std::vector<IniRun> runs_;
    std::vector<std::string> probe_texts_;
};

TEST_F(FormatFixture, FirstBuildMakesTheFormatAndTheNextReusesIt) {
    FormatPlan p = plan(runner());
    EXPECT_TRUE(p.use_format);
    EXPECT_FALSE(p.recheck);
    EXPECT_EQ(p.key, sha256_hex(preamble_) + "pdflatex");
    EXPECT_EQ(p.fmt_argument, "-fmt=" + cache_ + "/thesis-quorvel");
    ASSERT_EQ(runs_.size(), 1u);
    const IniRun& r = runs_[0];
    EXPECT_EQ(r.cwd, doc_);
    ASSERT_EQ(r.argv.size(), 9u);
    EXPECT_EQ(r.exe, root_ + "/bin/pdftex");
    EXPECT_EQ(r.argv[0], r.exe);
    std::vector<std::string> tail(r.argv.begin() + 1, r.argv.end());
    std::string tmp = r.argv[5].substr(18);
    const std::string probe = "quorvel-probe-" + tmp.substr(tmp.size() - 6) + ".tex";
    // The document's job name, which \jobname in the preamble gives; kpathsea tells what the run looks for.
    EXPECT_EQ(r.stderr_path, tmp + "/kpathsea-searches");
    EXPECT_EQ(tail, (std::vector<std::string>{"-ini", "-recorder", "-kpathsea-debug=32", "-jobname=thesis",
                                              "-output-directory=" + tmp, "&pdflatex", "mylatexformat.ltx",
                                              probe}));
    // The probe reads the main file, named between quotes.
    EXPECT_NE(probe_texts_.at(0).find("\\detokenize{thesis.tex}"), std::string::npos);
    // Dumped elsewhere and moved into place; the work folder is gone.
    EXPECT_EQ(tmp.rfind(cache_ + "/", 0), 0u);
    EXPECT_FALSE(path_exists(tmp));
    EXPECT_EQ(read_text(b_.format_path), "format 1");
    EXPECT_TRUE(path_exists(cache_ + "/thesis-quorvel.log"));
    EXPECT_TRUE(path_exists(cache_ + "/thesis-quorvel.fls"));

    EXPECT_EQ(keys(plain_state_json(state_)),
              (std::vector<std::string>{"fmt_engine", "fmt_mode", "fmt_pre", "fmt_files", "fmt_options", "fmt_env",
                                        "fmt_file", "fmt_date", "fmt_listing"}));
    EXPECT_EQ(state_.fmt_mode.get(), "default interaction");
    EXPECT_EQ(state_.fmt_engine.get(), "pdflatex");
    StringMap files = state_.fmt_files.value_or({});
    // Everything the run read except the main file and its own output folder, and
    // what would hide the files it found elsewhere.
    EXPECT_EQ(files, (StringMap{{doc_ + "/local.sty", content_hash(doc_ + "/local.sty")},
                                {"/usr/share/texmf/article.cls", "missing"},
                                {doc_ + "/article.cls", "missing"}}));
    EXPECT_TRUE(take_messages().empty());  // "preamble cached" only with --verbose

    FormatPlan again = plan(runner());
    EXPECT_TRUE(again.use_format);
    EXPECT_EQ(runs_.size(), 1u);
}

TEST(FormatSearches, TheNamesKpathseaSaysTexLookedFor) {
    const std::string debug =
        "kdebug:start search(xname=ls-R)\n"
        "kdebug:kpse_find_file: searching for article.cls of type tex (from texmf.cnf)\n"
        "kdebug:kpse_find_file: searching for doc.cnt of type tex (from texmf.cnf)\n"
        "kdebug:kpse_find_file: searching for my notes of type tex (from texmf.cnf)\n"
        "kdebug:kpse_find_file: searching for /abs/x.sty of type tex (from texmf.cnf)\n"
        "kdebug:kpse_find_file: searching for ec-lmr10 of type tfm (from texmf.cnf)\n"
        "kdebug:kpse_find_file: searching for nothing\n"
        "kdebug:kpse_find_file: searching for sub/local.def of type tex (from texmf.cnf)";
    EXPECT_EQ(searched_file_names(debug),
              (std::vector<std::string>{"article.cls", "doc.cnt.tex", "doc.cnt", "my notes.tex", "my notes",
                                        "ec-lmr10", "sub/local.def"}));
    EXPECT_TRUE(searched_file_names("").empty());
}

// A file the preamble looked for in vain that the document writes (counts kept
// for the next run): the format holds its first reading, so it is given up.
TEST_F(FormatFixture, AFileThePreambleLookedForAndAPassWroteMakesTheFormatStale) {
    Fake f;
    f.searches = "kdebug:kpse_find_file: searching for thesis.cnt of type tex (from texmf.cnf)\n";
    FormatPlan p = plan(runner(f));
    ASSERT_TRUE(p.use_format);
    const std::string cnt = doc_ + "/thesis.cnt";
    EXPECT_EQ(state_.fmt_files.value_or({}).at(cnt), "missing");
    RecorderFiles pass;
    pass.outputs = {cnt, doc_ + "/thesis.aux"};
    EXPECT_FALSE(format_input_rewritten(state_, pass, doc_));  // not written yet
    write("thesis.cnt", "3");
    EXPECT_EQ(format_input_rewritten(state_, pass, doc_), cnt);
    // What a pass did not write is the next build's business.
    EXPECT_FALSE(format_input_rewritten(state_, RecorderFiles{}, doc_));

    give_up_format(p, b_, state_, cnt);
    EXPECT_EQ(state_.fmt_failed.get(), p.key);
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"pdflatex can't cache this preamble (see " + cache_ +
                                                         "/thesis-quorvel.log); building without it."}));
    EXPECT_NE(read_text(cache_ + "/thesis-quorvel.log").value_or("").find(
                  "quorvel: the preamble reads thesis.cnt, which the document writes."),
              std::string::npos);
    EXPECT_FALSE(plan(runner()).use_format);  // not tried again for this preamble
}

TEST_F(FormatFixture, VerboseReportsTheCachedPreamble) {
    b_.verbose = true;
    plan(runner());
    std::vector<std::string> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rfind("preamble cached (", 0), 0u);
}

TEST_F(FormatFixture, EachChangeOfWhatTheFormatDependsOnRebuildsIt) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"preamble", [this] { preamble_ += "\\usepackage{x}\n"; }},
        {"format file deleted", [this] { unlink(b_.format_path.c_str()); }},
        {"fmt_mode", [this] { state_.fmt_mode.set("batch"); }},
        {"command", [this] { b_.command_name = "xelatex"; }},
        {"local package", [this] { write("local.sty", "\\def\\x{2}"); }},
    };
    for (const Case& c : cases) {
        state_ = PlainState{};
        plan(runner());
        size_t before = runs_.size();
        c.change();
        FormatPlan p = plan(runner());
        EXPECT_EQ(runs_.size(), before + 1) << c.what;
        EXPECT_TRUE(p.use_format) << c.what;
        EXPECT_EQ(state_.fmt_engine.get(), b_.command_name) << c.what;
        b_.command_name = "pdflatex";
        preamble_ = "\\documentclass{article}\n\\usepackage{local}\n";
    }
}

TEST_F(FormatFixture, NoFormatWhereItIsNotAllowed) {
    struct Case {
        const char* what;
        std::function<void(PlainBuild&)> change;
    };
    const Case cases[] = {
        {"not allowed", [](PlainBuild& b) { b.format_allowed = false; }},
        // TeX could not be told the main file's name.
        {"a quote in the name", [](PlainBuild& b) { b.main_arg = "a\"b.tex"; }},
        // TeX cannot load a format by a longer name.
        {"a long format path", [](PlainBuild& b) { b.format_job = std::string(256, 'f'); }},
    };
    for (const Case& c : cases) {
        PlainBuild saved = b_;
        c.change(b_);
        FormatPlan p = plan(runner());
        EXPECT_FALSE(p.use_format) << c.what;
        EXPECT_TRUE(runs_.empty()) << c.what;
        EXPECT_TRUE(plain_state_json(state_).members.empty()) << c.what;
        b_ = saved;
    }
}

TEST_F(FormatFixture, AFailedIniRunIsNotTriedAgainForThatPreamble) {
    ASSERT_TRUE(write_file(b_.format_path, "older format"));
    FormatPlan p = plan(runner(exits(1, false)));
    EXPECT_FALSE(p.use_format);
    std::vector<std::string> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "pdflatex can't cache this preamble (see " + cache_ + "/thesis-quorvel.log); building without it.");
    EXPECT_TRUE(path_exists(cache_ + "/thesis-quorvel.log"));  // the log it names is there
    EXPECT_EQ(state_.fmt_failed.get(), p.key);
    EXPECT_EQ(read_text(b_.format_path), "older format");  // not removed

    FormatPlan next = plan(runner());
    EXPECT_FALSE(next.use_format);
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_TRUE(take_messages().empty());

    // A new preamble escapes the mark.
    preamble_ += "%\n";
    EXPECT_TRUE(plan(runner()).use_format);
}

TEST_F(FormatFixture, AnIniRunStoppedByTheUserLeavesNoVerdictButACrashDoes) {
    struct Case {
        int code;
        bool verdict;
    };
    for (Case c : {Case{137, false}, Case{130, false}, Case{143, false}, Case{139, true}, Case{134, true}}) {
        SCOPED_TRACE(c.code);
        state_ = PlainState{};
        runs_.clear();
        unlink(b_.format_path.c_str());
        // Killed after it began dumping: no format is put in place either way.
        FormatPlan p = plan(runner(exits(c.code)));
        EXPECT_FALSE(p.use_format);
        EXPECT_FALSE(path_exists(b_.format_path));
        EXPECT_EQ(state_.fmt_failed.has(), c.verdict);
        EXPECT_FALSE(state_.fmt_pre.has());
        take_messages();
        EXPECT_EQ(plan(runner()).use_format, !c.verdict);
        EXPECT_EQ(runs_.size(), c.verdict ? 1u : 2u);
    }
}

TEST_F(FormatFixture, ASuspectFormatIsRecheckedAndGivenUp) {
    plan(runner());
    std::string recorder = doc_ + "/thesis.fls";
    ASSERT_TRUE(write_file(recorder, "PWD " + doc_ + "\nINPUT " + cache_ + "/thesis-quorvel.fmt\nINPUT thesis.tex\n"));
    FormatPlan used = plan(runner());
    mark_format_suspect(used, b_, state_, recorder);
    EXPECT_EQ(take_messages(), (std::vector<std::string>{
        "TeX stopped with an error; the next build goes without the cached preamble, in case it is the cause."}));
    const JsonValue* suspect = json_get(plain_state_json(state_), "fmt_suspect");
    ASSERT_TRUE(suspect);
    EXPECT_EQ(keys(*suspect), (std::vector<std::string>{"key", "read"}));
    // What the pass read, and what the format read for it.
    EXPECT_EQ(json_string_map(json_get(*suspect, "read")).size(), 5u);

    // Nothing the failed pass depended on has changed: the passes go without the
    // format first, then with it again to see.
    PlainState saved = state_;
    FormatPlan re = plan(runner());
    EXPECT_TRUE(re.recheck);
    EXPECT_FALSE(re.use_format);
    EXPECT_FALSE(state_.fmt_suspect.has());
    EXPECT_EQ(runs_.size(), 1u);
    mark_format_failed(re, b_, state_);
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{"pdflatex breaks with this preamble cached; built without, from now on."}));
    EXPECT_EQ(state_.fmt_failed.get(), re.key);
    FormatPlan after = plan(runner());
    EXPECT_FALSE(after.use_format);
    EXPECT_FALSE(after.recheck);

    // The user edited the document in between: no verdict, the format comes back.
    state_ = saved;
    write("thesis.tex", "changed");
    FormatPlan edited = plan(runner());
    EXPECT_FALSE(edited.recheck);
    EXPECT_FALSE(edited.use_format);
    EXPECT_TRUE(plan(runner()).use_format);

    // A package the format read was changed (fixed, say): no verdict either.
    state_ = saved;
    write("thesis.tex", original_);
    FormatPlan again = plan(runner());
    ASSERT_TRUE(again.recheck);
    mark_format_suspect(again, b_, state_, recorder);
    take_messages();
    write("local.sty", "\\def\\x{fixed}");
    FormatPlan fixed = plan(runner());
    EXPECT_FALSE(fixed.recheck);
    EXPECT_FALSE(fixed.use_format);

    // A format file cut short since is not blamed, and is made again.
    state_ = saved;
    write("local.sty", "\\def\\x{1}");
    size_t before = runs_.size();
    ASSERT_TRUE(write_file(b_.format_path, "form"));
    FormatPlan cut = plan(runner());
    EXPECT_FALSE(cut.recheck);
    EXPECT_FALSE(state_.fmt_failed.has());
    EXPECT_TRUE(plan(runner()).use_format);
    EXPECT_EQ(runs_.size(), before + 1);

    // A mark for another preamble is simply dropped.
    state_ = saved;
    preamble_ += "%\n";
    FormatPlan other = plan(runner());
    EXPECT_FALSE(other.recheck);
    EXPECT_TRUE(other.use_format);
    EXPECT_FALSE(state_.fmt_suspect.has());
}

TEST(FormatSuspect, OnlyTexsOwnFailureCastsDoubt) {
    struct Case {
        int status;
        bool want;
    };
    for (Case c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{126, true}, Case{127, false},
                   Case{128, false}, Case{129, false}, Case{130, false}, Case{137, false}, Case{143, false},
                   Case{134, true}, Case{135, true}, Case{139, true}, Case{300, false}}) {
        EXPECT_EQ(is_tex_failure(c.status), c.want) << c.status;
    }
}

// The format must be made by the engine the user's command runs, not by the
// first engine of that name on PATH.
class EngineLookup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        for (const char* d : {"/first", "/tl/bin", "/links", "/scripts"}) std::filesystem::create_directories(root_ + d);
        for (const char* f : {"/first/pdftex", "/first/xetex", "/tl/bin/pdftex", "/tl/bin/xetex", "/scripts/mytex",
                              "/scripts/pdftex"})
            make_exe(root_ + f);
        std::filesystem::create_symlink(root_ + "/tl/bin/pdftex", root_ + "/links/pdflatex");
        std::filesystem::create_symlink(root_ + "/tl/bin/xetex", root_ + "/links/xelatex");
        const char* p = getenv("PATH");
        old_path_ = p ? p : "";
        setenv("PATH", (root_ + "/first:" + root_ + "/links:" + root_ + "/scripts").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
    }
    static void make_exe(const std::string& path) {
        write_file(path, "#!/bin/sh\n");
        chmod(path.c_str(), 0755);
    }
    TempDir tmp_;  // removed with everything in it after TearDown
    std::string root_, old_path_;
};

TEST_F(EngineLookup, TheEngineBesideTheCommandsRealExecutable) {
    EXPECT_EQ(format_engine_path("pdflatex", EngineFamily::Pdftex), root_ + "/tl/bin/pdftex");
    EXPECT_EQ(format_engine_path("xelatex", EngineFamily::Xetex), root_ + "/tl/bin/xetex");
    EXPECT_EQ(format_engine_path(root_ + "/links/pdflatex", EngineFamily::Pdftex), root_ + "/tl/bin/pdftex");
    EXPECT_EQ(format_engine_path("mytex", EngineFamily::Pdftex), root_ + "/scripts/pdftex");
    EXPECT_EQ(format_engine_path("mytex", EngineFamily::Xetex), std::nullopt);
    EXPECT_EQ(format_engine_path("no-such-tex", EngineFamily::Pdftex), std::nullopt);
}

}  // namespace

namespace {

TEST(FormatProbe, NamesTeXCanBeHandedBetweenQuotes) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"thesis.tex", true}, {"my thesis.tex", true}, {"r\xC3\xA9sum\xC3\xA9.tex", true}, {"../up/a.tex", true},
        {"a~b$c&d_e.tex", true}, {"", false}, {"a\"b.tex", false}, {"a{b.tex", false}, {"a}b.tex", false},
        {"a\\b.tex", false}, {"a%b.tex", false}, {"a#b.tex", false}, {"a^^41.tex", false}, {"a\tb.tex", false},
        {"two  blanks.tex", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quotable_for_tex(c.name), c.ok) << c.name;
    std::string probe = probe_text("my thesis.tex", "quorvel-probe-abc");
    EXPECT_NE(probe.find("\\def\\QV@main{\"\\detokenize{my thesis.tex}\" }"), std::string::npos);
    EXPECT_NE(probe.find("\\@@input\"quorvel-probe-abc-#1.tex\" "), std::string::npos);
}

TEST(FormatProbe, RaisedFlagsAndTheirExplanation) {
    std::vector<std::string> inputs{"/d/thesis.tex", "/t/p-pdffontattr.tex", "/t/p-page.tex", "/t/p-nothing.tex",
                                    "/u/p-rpcode.tex"};
    EXPECT_EQ(raised_flags(inputs, "/t", "p"), (std::vector<std::string>{"pdffontattr", "page"}));
    EXPECT_EQ(flags_explained({"pdffontattr", "pdf"}),
              "quorvel: the preamble uses \\pdffontattr, objects written to the PDF at once (\\immediate\\pdfobj, "
              "\\pdfximage...), which a format file would not keep; it is read again by every run instead.");
}

TEST(FormatProbe, ErrorsInsideTheFormatsOwnCode) {
    struct Case {
        const char* log;
        bool blamed;
    } cases[] = {
        {"(./doc.tex\n! Extra \\fi.\n\\MYLATEX@opens ...@out\\endcsname }\\fi \n\nl.3 \\begin{document}\n", true},
        // The document's own error; a later mention of the macro is no error context.
        {"! Undefined control sequence.\nl.5 \\foo\n\nSee \n\\MYLATEX@opens\n", false},
        {"\\MYLATEX@opens ->\\immediate \\openout\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(log_blames_format(c.log), c.blamed) << c.log;
}

TEST(FormatProbe, ShellCommandsThatRan) {
    struct Case {
        const char* log;
        bool ran;
    } cases[] = {
        {"x\nrunsystem(echo hi > made.txt)...executed.\n", true},
        {"runsystem(kpsewhich article.cls)...executed safely (allowed).\n", true},
        {"runsystem(echo hi)...disabled (restricted).\nrunsystem(ls)...disabled.\n", false},
        {"runsystem(a very long command that TeX cut at the end of the li\nne)...exec\nuted.\n", true},
        {"runsystem(rm x)...disabled.\nthen text that says executed.\n", false},
        {"(|echo piped) [1]\n", true},
        {"(./thesis.tex) no shell here\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(log_shows_shell_commands(c.log), c.ran) << c.log;
}

}  // namespace
