// Plain builds that are never wrongly "up to date" and blame the cached format only
// when it is to blame, with the real engines: the TeX options the format is made
// with, TeX left running after quorvel was killed, files saved during the -ini
// run, files that hide the ones TeX found elsewhere, search paths, errors fixed
// between builds, crashes, signals during the -ini run, an unusable cache folder,
// long job names and names that are not UTF-8.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "e2e_util.h"

namespace {

using e2e::describe;
using e2e::has_line;

// The preamble depends on a second file, local.sty, so a test can change what the preamble reads
// without touching doc.tex. BODY stands once in the text and marks the spot that doc() fills.
const char kDoc[] =
    "\\documentclass{article}\n\\usepackage{local}\n\\begin{document}\nWord \\localword{} BODY.\n\\end{document}\n";

// The body goes in as raw TeX, so callers can pass commands such as \input{part} or a whole busy()
// loop. With the default argument the text comes out as kDoc. The marker must stay in kDoc:
// without it find gives npos and replace throws.
std::string doc(const std::string& body = "BODY") {
    std::string d = kDoc;
    d.replace(d.find("BODY"), 4, body);
    return d;
}

// A loop that keeps TeX busy for about n / 5000000 seconds.
std::string busy(long n) {
    // The blank after the number ends it for TeX, which would otherwise go on expanding in search
    // of more digits. By the rate above, 5000000 gives about one second and 50000000 about ten. n
    // has to stay below 2^31, the limit of a TeX count register.
    return "\\newcount\\qvloop \\loop\\advance\\qvloop1 \\ifnum\\qvloop<" + std::to_string(n) + " \\repeat\n";
}

// The first process of the sandbox whose command line holds every one of the words;
// 0 when none shows up within timeout_s.
int wait_for_process(const e2e::Sandbox& sb, const std::vector<std::string>& words, int timeout_s = 60) {
    // 200 rounds of 5 ms make one second, so the default of 60 gives 12000 rounds. The time the
    // scans take comes on top, which makes the timeout a lower bound.
    for (int i = 0; i < timeout_s * 200; i++) {
        for (const auto& [pid, cmdline] : sb.processes()) {
            bool all = true;
            // Words match anywhere in the command line and in any order, also inside a longer
            // word: "doc" is found in "doc-quorvel.fmt" too. Callers therefore add a word that
            // only the wanted process has, such as "-fmt=" or "-ini".
            for (const std::string& w : words) all = all && cmdline.find(w) != std::string::npos;
            if (all) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether the process opens the file within timeout_s.
bool wait_for_open(int pid, const std::string& path, int timeout_s = 60) {
    // On Linux this folder holds one symbolic link per open descriptor, pointing at the file. The
    // comparison below is of path text, so the caller must pass the absolute path as the kernel
    // reports it.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < timeout_s * 200; i++) {
        std::error_code ec;
        // With ec, a folder that can't be opened gives an empty range instead of an exception. A
        // process that has already ended thus leads to more rounds and finally to false.
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code rec;
            // A descriptor can be closed between the listing and this call. read_symlink then sets
            // rec and returns an empty path, which doesn't equal the one looked for.
            if (std::filesystem::read_symlink(fd.path(), rec) == path) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// googletest makes a new fixture object for each test, so the sandbox, its files and its
// environment settings are not shared between tests. SetUp leaves a document that builds as it is;
// tests that need another one overwrite it.
class PlainFaults : public ::testing::Test {
protected:
    void SetUp() override {
        sb_.write("local.sty", "\\newcommand\\localword{LOCALONE}\n");
        sb_.write("doc.tex", doc());
    }
    e2e::Run build(std::vector<std::string> args) {
        // quorvel's own options go before the engine's name, ahead of the TeX command. The -v
        // matters to the checks that look for lines such as "preamble cached (" or "pass 1 (".
        // args is a copy, so the caller's list stays as it was.
        args.insert(args.begin(), {"--no-snapshots", "-v"});
        return sb_.quorvel(args);
    }
    e2e::Sandbox sb_;
};

TEST_F(PlainFaults, TheFormatIsMadeWithTheTeXOptionsOfTheCommand) {
    E2E_REQUIRE("pdflatex");
    // \edef expands \pdfshellescape while the preamble is read, so the number is fixed at the
    // moment the format is made. The MODE text in the PDF therefore tells which options the -ini
    // run had, not those of the pass that loaded the format.
    sb_.write("doc.tex",
              "\\documentclass{article}\n\\edef\\escmode{\\the\\pdfshellescape}\n\\begin{document}\nMODE\\escmode "
              "BODY.\n\\end{document}\n");
    struct Step {
        std::vector<std::string> options;
        const char* mode;  // \pdfshellescape as the preamble saw it
    } steps[] = {{{"-shell-escape"}, "MODE1"}, {{}, "MODE2"}, {{"-no-shell-escape"}, "MODE0"}, {{"-shell-escape"}, "MODE1"}};
    for (const Step& s : steps) {
        std::vector<std::string> args{"pdflatex"};
        args.insert(args.end(), s.options.begin(), s.options.end());
        args.push_back("doc");
        e2e::Run r = build(args);
        ASSERT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(has_line(r, "preamble cached (")) << describe(r);
        EXPECT_NE(sb_.pdf_text("doc.pdf").find(s.mode), std::string::npos) << s.mode << "\n" << sb_.pdf_text("doc.pdf");
    }
}

TEST_F(PlainFaults, APreambleThatRunsShellCommandsIsNotCached) {
    E2E_REQUIRE("pdflatex");
    sb_.write("doc.tex",
              "\\documentclass{article}\n\\immediate\\write18{echo GENERATED > gen.tex}\n\\begin{document}\n"
              "\\input{gen} BODY.\n\\end{document}\n");
    // -shell-escape is needed because the restricted mode runs only a short list of commands, and
    // echo is not among them. nonstopmode keeps TeX from waiting for an answer at an error.
    e2e::Run first = build({"pdflatex", "-shell-escape", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(first.code, 0) << describe(first);
    EXPECT_EQ(e2e::count_lines(first, "pdflatex can't cache this preamble"), 1) << describe(first);
    // Every run makes the file again, as pdflatex alone would.
    unlink(sb_.path("gen.tex").c_str());
    sb_.write("doc.tex", sb_.read("doc.tex").replace(sb_.read("doc.tex").find("BODY"), 4, "EDITED"));
    e2e::Run next = build({"pdflatex", "-shell-escape", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(next.code, 0) << describe(next);
    EXPECT_FALSE(has_line(next, "pdflatex can't cache")) << describe(next);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("GENERATED"), std::string::npos);
}

TEST_F(PlainFaults, TeXDiesWithAKilledBuildAndARewrittenOutputIsAChange) {
    E2E_REQUIRE("pdflatex");
    e2e::Run first = build({"pdflatex", "doc"});
    ASSERT_EQ(first.code, 0) << describe(first);

    // A pass that runs long, and quorvel killed outright meanwhile.
    sb_.write("doc.tex", doc(busy(50000000)));
    int q = sb_.start_quorvel({"--no-snapshots", "pdflatex", "doc"});
    // quorvel's own command line also holds "doc"; "-fmt=" is what keeps it from being taken for
    // TeX.
    int tex = wait_for_process(sb_, {"-fmt=", "doc"});
    ASSERT_GT(tex, 0);
    // SIGKILL can't be caught, so quorvel gets no chance to stop its child now. Whatever ends TeX
    // must have been arranged before this point. The exit code expected next is 128 + 9 = 137.
    kill(q, SIGKILL);
    EXPECT_EQ(sb_.finish(q).code, 137);
    EXPECT_TRUE(e2e::wait_gone(tex, 10)) << "pdflatex outlived the build";

    sb_.write("doc.tex", doc("AGAIN"));
    e2e::Run rebuilt = build({"pdflatex", "doc"});
    ASSERT_EQ(rebuilt.code, 0) << describe(rebuilt);
    // This settles the starting point: with the build known to be up to date, the rewritten PDF is
    // the only thing that can make the later one run.
    EXPECT_TRUE(has_line(build({"pdflatex", "doc"}), "nothing changed"));
    // The PDF written over behind quorvel's back is not taken for the output.
    sb_.write("doc.pdf", "not what these sources give");
    e2e::Run after = build({"pdflatex", "doc"});
    ASSERT_EQ(after.code, 0) << describe(after);
    EXPECT_FALSE(has_line(after, "nothing changed")) << describe(after);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("AGAIN"), std::string::npos);
}

TEST_F(PlainFaults, APreambleFileSavedWhileTheFormatIsMadeIsAChange) {
    E2E_REQUIRE("pdflatex");
    // About one second of looping in local.sty holds the -ini run inside the file long enough for
    // the test to swap it.
    sb_.write("local.sty", busy(5000000) + "\\newcommand\\localword{OLDWORD}\n");
    int q = sb_.start_quorvel({"--no-snapshots", "pdflatex", "doc"});
    int ini = wait_for_process(sb_, {"-ini", "mylatexformat.ltx"});
    ASSERT_GT(ini, 0);
    // Saved while the -ini run, busy, has the old file open (and read).
    ASSERT_TRUE(wait_for_open(ini, sb_.path("local.sty")));
    sb_.write("local.sty.new", "\\newcommand\\localword{NEWWORD}\n");
    // A rename puts a new file under the name, while the descriptor TeX holds still leads to the
    // old one. Writing local.sty in place could instead change the text under TeX while it reads.
    ASSERT_EQ(rename(sb_.path("local.sty.new").c_str(), sb_.path("local.sty").c_str()), 0);
    e2e::Run first = sb_.finish(q);
    ASSERT_EQ(first.code, 0) << describe(first);
    // The first build may show either word, so only its exit code is checked. The rule under test
    // is about this one: the format made from the old text must not pass for current, even though
    // the new file was there before the first build ended.
    e2e::Run next = build({"pdflatex", "doc"});
    ASSERT_EQ(next.code, 0) << describe(next);
    EXPECT_FALSE(has_line(next, "nothing changed")) << describe(next);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("NEWWORD"), std::string::npos) << sb_.pdf_text("doc.pdf");
}

class PlainSearch : public ::testing::TestWithParam<const char*> {
protected:
    e2e::Run build() { return sb_.quorvel({"--no-snapshots", "-v", GetParam(), "doc"}); }
    e2e::Sandbox sb_;
};

TEST_P(PlainSearch, AFileThatNowHidesOneFoundElsewhereAndANewSearchPathAreChanges) {
    E2E_REQUIRE(GetParam());
    sb_.write("doc.tex",
              "\\documentclass{article}\n\\usepackage{xspace}\n\\usepackage{local}\n\\begin{document}\nA\\xspace "
              "\\localword.\n\\end{document}\n");
    sb_.write("styles/local.sty", "\\newcommand\\localword{FROMSTYLES}\n");
    sb_.write("elsewhere/local.sty", "\\newcommand\\localword{FROMELSEWHERE}\n");
    // In a TeX search path "//" includes subfolders, and the empty entry after the last colon
    // stands for the default path. That default is how xspace.sty is still found, first in the
    // document folder and then in the system's trees.
    sb_.setenv("TEXINPUTS", "./styles//:");
    ASSERT_EQ(build().code, 0);
    ASSERT_TRUE(has_line(build(), "nothing changed"));

    // The system's xspace.sty, now hidden by one in the document folder.
    sb_.write("xspace.sty", "\\ProvidesPackage{xspace}\\newcommand\\xspace{ SHADOWED }\n");
    // None of the files TeX read last time has changed. The new file counts because it comes
    // earlier on the search path than the one that was read.
    e2e::Run shadowed = build();
    ASSERT_EQ(shadowed.code, 0) << describe(shadowed);
    EXPECT_FALSE(has_line(shadowed, "nothing changed")) << describe(shadowed);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("SHADOWED"), std::string::npos) << sb_.pdf_text("doc.pdf");
    ASSERT_TRUE(has_line(build(), "nothing changed"));

    // Another search path.
    sb_.setenv("TEXINPUTS", "./elsewhere//:");
    // Here the files are all as before and only the environment differs, so comparing file
    // contents alone would not notice it.
    e2e::Run moved = build();
    ASSERT_EQ(moved.code, 0) << describe(moved);
    EXPECT_FALSE(has_line(moved, "nothing changed")) << describe(moved);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("FROMELSEWHERE"), std::string::npos) << sb_.pdf_text("doc.pdf");

    // Another home: the xspace.sty of its ~/texmf comes before the system's.
    std::filesystem::remove(sb_.path("xspace.sty"));
    ASSERT_EQ(build().code, 0);
    ASSERT_TRUE(has_line(build(), "nothing changed"));
    sb_.write("home/texmf/tex/latex/xspace.sty", "\\ProvidesPackage{xspace}\\newcommand\\xspace{ FROMHOME }\n");
    sb_.setenv("HOME", sb_.path("home"));
    e2e::Run home = build();
    ASSERT_EQ(home.code, 0) << describe(home);
    EXPECT_FALSE(has_line(home, "nothing changed")) << describe(home);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("FROMHOME"), std::string::npos) << sb_.pdf_text("doc.pdf");
}

INSTANTIATE_TEST_SUITE_P(Engines, PlainSearch, ::testing::Values("pdflatex", "lualatex"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(PlainFaults, AnErrorFixedOutsideWhatTeXReadAndACutFormatAreNotBlamedOnTheFormat) {
    E2E_REQUIRE("pdflatex");
    e2e::Run first = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(first.code, 0) << describe(first);
    // A file the body asks for is missing: TeX fails with the format in use.
    sb_.write("doc.tex", doc("\\input{part}"));
    e2e::Run missing = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    // The edit touches only the body, so the format is still used and the run fails for a reason
    // of its own. The build can't tell that yet: it only announces a next build without the
    // format.
    EXPECT_NE(missing.code, 0) << describe(missing);
    EXPECT_TRUE(has_line(missing, "TeX stopped with an error; the next build goes without the cached preamble"))
        << describe(missing);
    // Added: the next build succeeds and the format stays in use.
    sb_.write("part.tex", "PARTTEXT");
    // This build goes without the format and succeeds, which by itself would look as if the format
    // had been at fault. part.tex, new since the failure, is the other explanation, so no blame
    // may be laid.
    e2e::Run added = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(added.code, 0) << describe(added);
    EXPECT_FALSE(has_line(added, "pdflatex breaks with this preamble cached")) << describe(added);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("PARTTEXT"), std::string::npos);
    // Another body edit gives the build a reason to run, and its "pass 1" line then shows that the
    // format is in use again.
    sb_.write("doc.tex", doc("\\input{part} EDITED"));
    e2e::Run edited = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(edited.code, 0) << describe(edited);
    EXPECT_TRUE(has_line(edited, "pass 1 (plain run with cached preamble, ")) << describe(edited);

    // A format file cut short is made again, not blamed.
    const std::string fmt = sb_.doc_cache() + "/doc-quorvel.fmt";
    // The assertion also proves that the path is right, because truncate fails on a file that
    // doesn't exist. A LaTeX format is far larger than 4096 bytes, so this really cuts it.
    ASSERT_EQ(truncate(fmt.c_str(), 4096), 0);
    sb_.write("doc.tex", doc("\\input{part} AGAIN"));
    e2e::Run cut = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(cut.code, 0) << describe(cut);
    // The three checks belong together: the format is made anew, the preamble gets no blame for
    // the damage, and the pass of this same build already uses the new format.
    EXPECT_TRUE(has_line(cut, "preamble cached (")) << describe(cut);
    EXPECT_FALSE(has_line(cut, "pdflatex breaks")) << describe(cut);
    EXPECT_TRUE(has_line(cut, "pass 1 (plain run with cached preamble, ")) << describe(cut);
}

TEST_F(PlainFaults, AFileALookUpThatFailedWouldNowFindIsAChange) {
    E2E_REQUIRE("pdflatex");
    // Looked for in vain, in the preamble and in the body: the recorder file names neither.
    sb_.write("doc.tex",
              "\\documentclass{article}\n\\def\\cfg{DEFAULT}\n\\InputIfFileExists{cfg.tex}{}{}\n"
              "\\begin{document}\nWord \\cfg{} \\IfFileExists{extra.tex}{\\input{extra}}{NOEXTRA}.\n\\end{document}\n");
    ASSERT_EQ(build({"pdflatex", "-interaction=nonstopmode", "doc"}).code, 0);
    EXPECT_TRUE(has_line(build({"pdflatex", "-interaction=nonstopmode", "doc"}), "nothing changed"));
    // A file no look-up of TeX's finds changes nothing.
    sb_.write("notes.txt", "notes");
    EXPECT_TRUE(has_line(build({"pdflatex", "-interaction=nonstopmode", "doc"}), "nothing changed"));

    sb_.write("extra.tex", "EXTRA");
    e2e::Run body = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(body.code, 0) << describe(body);
    EXPECT_FALSE(has_line(body, "nothing changed")) << describe(body);
    // DEFAULT next to EXTRA shows that the body's look-up now succeeds while the preamble's
    // setting is untouched.
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("DEFAULT EXTRA"), std::string::npos) << sb_.pdf_text("doc.pdf");

    // The cached preamble is made again.
    sb_.write("cfg.tex", "\\def\\cfg{CUSTOM}");
    e2e::Run preamble = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(preamble.code, 0) << describe(preamble);
    EXPECT_TRUE(has_line(preamble, "preamble cached (")) << describe(preamble);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("CUSTOM EXTRA"), std::string::npos) << sb_.pdf_text("doc.pdf");
}

TEST_F(PlainFaults, AFileThePreambleLookedForAndThePassesWroteIsAChange) {
    E2E_REQUIRE("pdflatex");
    // Counts kept for the next run: the cached preamble never reads them, a bare run does.
    sb_.write("doc.tex",
              "\\documentclass{article}\n\\InputIfFileExists{counts.tex}{}{\\def\\seen{none}}\n"
              "\\begin{document}\nSeen: \\seen.\n\\newwrite\\counts\\immediate\\openout\\counts=counts.tex\n"
              "\\immediate\\write\\counts{\\string\\def\\string\\seen{3}}\\immediate\\closeout\\counts\n"
              "\\end{document}\n");
    e2e::Run first = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    ASSERT_EQ(first.code, 0) << describe(first);
    ASSERT_TRUE(has_line(first, "preamble cached (")) << describe(first);
    // The format looked for it in vain, and the first pass wrote it: from the next
    // pass on the build goes without the format, as the preamble reads what the
    // document writes.
    EXPECT_TRUE(has_line(first, "pdflatex can't cache this preamble (see ")) << describe(first);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("Seen: 3."), std::string::npos) << sb_.pdf_text("doc.pdf");
    const std::string log = read_text(sb_.doc_cache() + "/doc-quorvel.log").value_or("");
    EXPECT_NE(log.find("quorvel: the preamble reads counts.tex, which the document writes."), std::string::npos);
    e2e::Run next = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    EXPECT_TRUE(has_line(next, "nothing changed")) << describe(next);
    // An edit by hand is a change.
    sb_.write("counts.tex", "\\def\\seen{by hand}");
    e2e::Run edited = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    EXPECT_FALSE(has_line(edited, "nothing changed")) << describe(edited);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("Seen: 3."), std::string::npos) << sb_.pdf_text("doc.pdf");
}

TEST_F(PlainFaults, APreambleThatBreaksTheFormatsOwnCodeIsBuiltAtOnceWithoutIt) {
    E2E_REQUIRE("pdflatex");
    if (sb_.run({"kpsewhich", "glossaries.sty"}).out.empty()) GTEST_SKIP() << "glossaries not installed";
    // mylatexformat opens the glossary's file when a run starts, under a name it can
    // no longer make: TeX stops in that code, which a run without the format never runs.
    const std::string text =
        "\\documentclass{article}\n\\usepackage{glossaries}\n\\makeglossaries\n"
        "\\newglossaryentry{t}{name=tex,description={a system}}\n\\begin{document}\nWord \\gls{t}.\n"
        "\\printglossaries\n\\end{document}\n";
    sb_.write("doc.tex", text);
    sb_.write("bare/doc.tex", text);
    e2e::Run first = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    // The failure with the format is made good within the same build: it must still end with 0,
    // after a run without the format.
    ASSERT_EQ(first.code, 0) << describe(first);
    EXPECT_TRUE(has_line(first, "pdflatex breaks with this preamble cached; built without, from now on."))
        << describe(first);
    // Two bare runs, so that the second reads what the first wrote. Comparing doc.glo and doc.ist
    // as well as the PDF text shows that the broken attempt left no trace in the glossary's files.
    ASSERT_EQ(sb_.run({"sh", "-c", "cd bare && pdflatex -interaction=nonstopmode doc && pdflatex -interaction=nonstopmode doc"}).code, 0);
    EXPECT_EQ(sb_.pdf_text("doc.pdf"), sb_.pdf_text("bare/doc.pdf"));
    EXPECT_EQ(sb_.read("doc.glo"), sb_.read("bare/doc.glo"));
    EXPECT_EQ(sb_.read("doc.ist"), sb_.read("bare/doc.ist"));
    // The result made without the format counts as current, so the failed attempt is not repeated
    // at each build.
    e2e::Run again = build({"pdflatex", "-interaction=nonstopmode", "doc"});
    EXPECT_TRUE(has_line(again, "nothing changed; the output is up to date.")) << describe(again);
}

// A pdflatex that crashes: the real engine behind a script that kills itself with
// SIGSEGV when it is given the cached format (or, for crash_ini, the -ini run).
class PlainCrash : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The real path has to be found before PATH is changed below. Afterwards the name would
        // lead to the script, which would then start itself over and over.
        std::string real = sb_.run({"sh", "-c", "command -v pdflatex"}).out;
        real = real.substr(0, real.find('\n'));
        const bool ini = GetParam();
        // The script looks through its arguments. With ini false, a call with -ini goes straight
        // to the real engine and one with -fmt= dies; with ini true the -ini call dies already. A
        // call with neither falls out of the loop to the last line and runs normally. kill on $$
        // makes it a real death by signal, not just a failing exit code.
        sb_.write("bin/pdftex", "#!/bin/sh\n"
                                "for a; do case \"$a\" in -ini) " +
                                    std::string(ini ? "kill -SEGV $$" : "exec " + real + " \"$@\"") +
                                    ";; -fmt=*) kill -SEGV $$;; esac; done\n"
                                    "exec " + real + " \"$@\"\n");
        chmod(sb_.path("bin/pdftex").c_str(), 0755);
        // Both engine names lead to the script, so it steps in whichever of them is started.
        symlink("pdftex", sb_.path("bin/pdflatex").c_str());
        sb_.setenv("PATH", sb_.path("bin") + ":" + getenv("PATH"));
        sb_.write("local.sty", "\\newcommand\\localword{LOCALONE}\n");
        sb_.write("doc.tex", doc());
    }
    e2e::Run build() { return sb_.quorvel({"--no-snapshots", "-v", "pdflatex", "-interaction=nonstopmode", "doc"}); }
    e2e::Sandbox sb_;
};

TEST_P(PlainCrash, ACrashCountsAgainstTheFormatOnce) {
    E2E_REQUIRE("pdflatex");
    const bool ini = GetParam();
    e2e::Run first = build();
    ASSERT_EQ(first.code, 0) << describe(first);
    // Exactly one of the two messages is expected, depending on where the crash came. If the -ini
    // run dies there is no format for a pass to break with, so the second message must not appear.
    EXPECT_EQ(has_line(first, "pdflatex can't cache this preamble"), ini) << describe(first);
    EXPECT_EQ(has_line(first, "pdflatex breaks with this preamble cached; built without, from now on."), !ini)
        << describe(first);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("LOCALONE"), std::string::npos);
    // A body edit leaves the preamble as it was, so the verdict on it must hold: the pass is a
    // plain one without the format, and neither message comes again.
    sb_.write("doc.tex", doc("EDITED"));
    e2e::Run next = build();
    ASSERT_EQ(next.code, 0) << describe(next);
    // Makes sure quorvel printed something at all; with no lines of its own the two checks for
    // absent messages would pass without meaning anything.
    EXPECT_TRUE(e2e::own_lines(next).size() >= 1u);
    EXPECT_FALSE(has_line(next, "pdflatex can't cache")) << describe(next);
    EXPECT_FALSE(has_line(next, "pdflatex breaks")) << describe(next);
    EXPECT_TRUE(has_line(next, "pass 1 (plain run, ")) << describe(next);
}

INSTANTIATE_TEST_SUITE_P(Where, PlainCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ini" : "pass"; });

// The code expected is 128 plus the signal's number, as shells report it: SIGTERM 128 + 15 = 143,
// SIGHUP 128 + 1 = 129, SIGINT 128 + 2 = 130.
struct Stop {
    int sig;
    bool to_group;  // as a terminal sends it
    int code;
};

// Without this googletest would describe a failing parameter by its raw bytes.
void PrintTo(const Stop& s, std::ostream* os) { *os << "signal " << s.sig; }

class PlainIniStopped : public ::testing::TestWithParam<Stop> {
protected:
    e2e::Sandbox sb_;
};

TEST_P(PlainIniStopped, TheIniRunEndsWithQuorvel) {
    E2E_REQUIRE("pdflatex");
    sb_.write("local.sty", busy(50000000) + "\\newcommand\\localword{LOCALONE}\n");
    sb_.write("doc.tex", doc());
    int q = sb_.start_quorvel({"--no-snapshots", "pdflatex", "doc"});
    int ini = wait_for_process(sb_, {"-ini", "mylatexformat.ltx"});
    ASSERT_GT(ini, 0);
    // A negative pid addresses the process group with that number, so this relies on quorvel
    // leading a group of its own. When only quorvel gets the signal, the -ini run doesn't hear of
    // it and has to be ended through quorvel.
    kill(GetParam().to_group ? -q : q, GetParam().sig);
    EXPECT_EQ(sb_.finish(q).code, GetParam().code);
    EXPECT_TRUE(e2e::wait_gone(ini, 10)) << "the -ini run outlived quorvel";
}

INSTANTIATE_TEST_SUITE_P(Signals, PlainIniStopped,
                         ::testing::Values(Stop{SIGTERM, false, 143}, Stop{SIGHUP, false, 129},
                                           Stop{SIGINT, true, 130}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return "signal" + std::to_string(i.param.sig); });

TEST_F(PlainFaults, ACacheFolderThatCannotBeUsedIsSaidOnce) {
    E2E_REQUIRE("pdflatex");
    sb_.write("not-a-folder", "x");
    sb_.setenv("XDG_CACHE_HOME", sb_.path("not-a-folder"));
    // Snapshots live in the cache too: the default build says the same.
    for (int i = 0; i < 2; i++) {
        e2e::Run r = i == 0 ? build({"pdflatex", "doc"}) : sb_.quorvel({"pdflatex", "doc"});
        ASSERT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(e2e::count_lines(r, "can't use the cache folder " + sb_.path("not-a-folder") +
                                              " (it is not a folder); building without it."),
                  1)
            << describe(r);
        EXPECT_FALSE(has_line(r, "pdflatex can't cache")) << describe(r);
        EXPECT_NE(sb_.pdf_text("doc.pdf").find("LOCALONE"), std::string::npos);
    }
}

TEST_F(PlainFaults, ALongJobNameStillGetsItsCache) {
    E2E_REQUIRE("pdflatex");
    // Common Linux file systems allow 255 bytes in a name. 250 plus ".pdf" is 254, so TeX can
    // write its own files, but a name built like doc-quorvel.fmt would need 250 + 12 = 262.
    const std::string job(250, 'j');
    e2e::Run first = build({"pdflatex", "-jobname=" + job, "doc"});
    ASSERT_EQ(first.code, 0) << describe(first);
    EXPECT_TRUE(has_line(first, "preamble cached (")) << describe(first);
    EXPECT_TRUE(has_line(build({"pdflatex", "-jobname=" + job, "doc"}), "nothing changed"));
}

TEST_F(PlainFaults, ANameThatIsNotUtf8SaysWhyItRunsAsTyped) {
    E2E_REQUIRE("pdflatex");
    // The byte 0xFF occurs nowhere in valid UTF-8. A hex escape takes in all hex digits that
    // follow, so the "." here, and the "/" after \xfe below, are what end it.
    sb_.write("\xff.tex", doc());
    e2e::Run file = sb_.quorvel({"--no-snapshots", "pdflatex", "\xff"});
    ASSERT_EQ(file.code, 0) << describe(file);
    // The whole list is compared, so the note must be there once and be the only line quorvel
    // adds.
    EXPECT_EQ(e2e::own_lines(file), (std::vector<std::string>{
        "the main file's name is not valid UTF-8; running TeX once as typed, without quorvel's cache."}));
    EXPECT_TRUE(sb_.exists("\xff.pdf"));

    sb_.write("\xfe/doc.tex", doc());
    sb_.write("\xfe/local.sty", "\\newcommand\\localword{LOCALONE}\n");
    // The shell changes into the folder before quorvel starts; octal 376 is the byte 0xFE that
    // names it. exec puts quorvel in the shell's place, so the exit code checked is quorvel's own.
    e2e::Run folder = sb_.run({"sh", "-c", std::string("cd \"$(printf '\\376')\" && exec ") + QUORVEL_BIN +
                                               " --no-snapshots pdflatex doc"});
    ASSERT_EQ(folder.code, 0) << describe(folder);
    EXPECT_EQ(e2e::own_lines(folder), (std::vector<std::string>{
        "the current folder's path is not valid UTF-8; running TeX once as typed, without quorvel's cache."}));
    EXPECT_TRUE(sb_.exists("\xfe/doc.pdf"));
}

}  // namespace
