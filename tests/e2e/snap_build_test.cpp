// Snapshot builds through the built program with the real engines, on one
// small thesis of five \include'd chapters with cross-references, a table of
// contents, hyperref and a bibliography.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"
#include "snap_driver.h"

namespace fs = std::filesystem;

namespace {

const char kThesis[] =
    "\\documentclass{report}\n"
    "\\usepackage{xspace}\n"
    "\\usepackage{local}\n"
    "\\usepackage{hyperref}\n"
    "\\newcounter{shared}\n"
    "\\begin{document}\n"
    "\\tableofcontents\n"
    "\\include{ch1}\n"
    "\\include{ch2}\n"
    "\\include{ch3}\n"
    "\\include{ch4}\n"
    "\\include{ch5}\n"
    "\\bibliographystyle{plain}\n"
    "\\bibliography{refs}\n"
    "\\end{document}\n";

const std::map<std::string, std::string> kChapters = {
    {"ch1.tex", "\\chapter{One}\\label{ch:one}\nOpening words; the last chapter is~\\ref{ch:five} on "
                "page~\\pageref{ch:five}.\n"},
    {"ch2.tex", "\\chapter{Two}\\label{ch:two}\nSecond chapter.\n"
                "\\gdef\\fromtwo{MACRO-OF-TWO}\\setcounter{shared}{42}\n"
                "\\section{Kept}\\label{sec:kept}\nA section to refer to.\n"},
    {"ch3.tex", "\\chapter{Three}\nThird chapter, after~\\cite{knuth}.\n"},
    {"ch4.tex", "\\chapter{Four}\\label{ch:four}\nFourth chapter WORDFOUR.\n"},
    {"ch5.tex", "\\chapter{Five}\\label{ch:five}\nFifth chapter: \\fromtwo, counter \\theshared, "
                "section~\\ref{sec:kept}, WORDFIVE.\n"
                "\\IfFileExists{slow.flag}{\\count255=0 \\loop\\advance\\count255 by 1 "
                "\\ifnum\\count255<200000000 \\repeat}{}\n"},
};

using e2e::Engine;

using e2e::dump;

using e2e::count_lines;
using e2e::has_line;

// The thesis in a sandbox of its own, built with one engine.
class Thesis : public e2e::DocBuild {
public:
    explicit Thesis(std::string engine) : DocBuild(std::move(engine), "thesis") {
        sb().write("thesis.tex", kThesis);
        for (auto& [name, text] : kChapters) sb().write(name, text);
        sb().write("local.sty", "\\newcommand\\localword{LOCAL}\n");
        sb().write("refs.bib", "@book{knuth, author = {Donald Knuth}, title = {The TeXbook}, year = {1984}}\n");
        // These tests are about the snapshots in memory; the preamble's disk image,
        // which a child of holder 0 saves in the background, has tests of its own.
        sb().setenv("QUORVEL_SAVE_LIMIT", "0");
    }
};

// Engines of this sandbox that are not holders (running TeX).
std::vector<int> engines_of(Thesis& t) {
    std::vector<int> out;
    for (int pid : snapdrv::processes_mentioning("QUORVEL_CTL=" + t.control()))
        if (snapdrv::proc_comm(pid).rfind("quorvel-snap-", 0) != 0) out.push_back(pid);
    return out;
}

// Waits until the running build has an engine in a pass ("live" names it).
bool wait_for_engine(Thesis& t) {
    for (int i = 0; i < 1000; i++) {
        if (fs::exists(t.control() + "/live") && !engines_of(t).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The summary compares the build with plain runs. Which way it comes out
// depends on the machine's load: the estimate is TeX's own time, the build's
// is the clock's.
bool compares_with_plain_runs(const e2e::Run& r) {
    for (const std::string& line : e2e::own_lines(r))
        if (line.find("jumped from ~") != std::string::npos || line.find(", not faster than ") != std::string::npos)
            return true;
    return false;
}

class SnapBuild : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override { E2E_REQUIRE(GetParam().name); }
};

TEST_P(SnapBuild, FirstBuildKeepsHoldersAndAnUnchangedThesisIsUpToDate) {
    Thesis t(GetParam().name);
    e2e::Run first = t.build({"-v"});
    ASSERT_EQ(first.code, 0) << dump(first);
    EXPECT_TRUE(has_line(first, "pass 1 (full run, ")) << dump(first);
    // The table of contents and the references need a second pass, from the preamble snapshot.
    EXPECT_TRUE(has_line(first, "pass 2 (resumed from the preamble snapshot, ")) << dump(first);
    EXPECT_TRUE(compares_with_plain_runs(first)) << dump(first);
    EXPECT_TRUE(has_line(first, "6 snapshots in memory, ")) << dump(first);
    std::map<int, int> holders = t.holders();
    ASSERT_EQ(holders.size(), 6u);
    EXPECT_EQ(holders.begin()->first, 0);
    EXPECT_EQ(holders.rbegin()->first, 5);
    std::string text = t.sb().pdf_text("thesis.pdf");
    EXPECT_NE(text.find("the last chapter is 5 on page"), std::string::npos) << text;
    EXPECT_NE(text.find("MACRO-OF-TWO, counter 42, section 2.1, WORDFIVE"), std::string::npos) << text;

    e2e::Run again = t.build();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(e2e::own_lines(again), (std::vector<std::string>{"nothing changed; the output is up to date."}))
        << dump(again);
    EXPECT_EQ(again.out.find("This is "), std::string::npos) << "an engine ran: " << again.out;
    EXPECT_EQ(t.holders(), holders);

    // An output that is not the one the last build made is made again.
    t.sb().write("thesis.pdf", "not this build's");
    e2e::Run remade = t.build({"-v"});
    ASSERT_EQ(remade.code, 0) << dump(remade);
    EXPECT_TRUE(has_line(remade, "pass 1 (resumed from the preamble snapshot, ")) << dump(remade);
    EXPECT_EQ(t.sb().pdf_text("thesis.pdf"), text);

    // A thesis whose references have settled already builds in one pass.
    Thesis settled(GetParam().name);
    for (int i = 0; i < 3; i++) settled.sb().run({GetParam().name, "-interaction=nonstopmode", "thesis"}, 120);
    e2e::Run one = settled.build();
    ASSERT_EQ(one.code, 0) << dump(one);
    std::string summary = e2e::own_lines(one).back();
    EXPECT_EQ(summary.rfind("first build (", 0), 0u) << dump(one);
    EXPECT_TRUE(summary.ends_with("s); later builds start from its snapshots.")) << dump(one);
}

TEST_P(SnapBuild, AnEditResumesBeforeItsChapterAndGivesWhatAPlainBuildGives) {
    Thesis t(GetParam().name);
    ASSERT_EQ(t.build().code, 0);

    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR-EDITED");
    e2e::Run four = t.build({"-v"});
    ASSERT_EQ(four.code, 0) << dump(four);
    EXPECT_EQ(e2e::own_lines(four)[0], "changed since the last build: ch4.tex (changed).") << dump(four);
    EXPECT_TRUE(has_line(four, "pass 1 (resumed before ch4.tex, ")) << dump(four);
    EXPECT_EQ(count_lines(four, "pass "), 1) << dump(four);
    EXPECT_TRUE(compares_with_plain_runs(four)) << dump(four);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFOUR-EDITED"), std::string::npos);

    // Chapter 5 uses a macro, a counter and a label of chapter 2: the snapshot
    // carries TeX's whole state, not only its files.
    t.edit("ch5.tex", "WORDFIVE", "WORDFIVE-EDITED");
    e2e::Run five = t.build({"-v"});
    ASSERT_EQ(five.code, 0) << dump(five);
    EXPECT_TRUE(has_line(five, "pass 1 (resumed before ch5.tex, ")) << dump(five);
    std::string text = t.sb().pdf_text("thesis.pdf");
    EXPECT_NE(text.find("MACRO-OF-TWO, counter 42, section 2.1, WORDFIVE-EDITED"), std::string::npos) << text;

    // A bare engine run of the same sources (their references settled) gives the
    // same bytes, XeTeX's XDV and PDF alike.
    std::string resumed = t.sb().read("thesis.pdf");
    std::string resumed_xdv = t.sb().read("thesis.xdv");
    std::string resumed_text = t.sb().pdf_text("thesis.pdf");
    ASSERT_FALSE(resumed.empty());
    ASSERT_EQ(t.sb().run({GetParam().name, "-interaction=nonstopmode", "thesis"}).code, 0);
    EXPECT_TRUE(t.sb().read("thesis.pdf") == resumed) << "the PDF differs from a bare run's";
    if (GetParam().xdv) {
        ASSERT_EQ(t.sb().run({GetParam().name, "-no-pdf", "-interaction=nonstopmode", "thesis"}).code, 0);
        EXPECT_TRUE(t.sb().read("thesis.xdv") == resumed_xdv) << "the XDV differs from a bare run's";
    }

    // So does a plain build, in its text and pages. (Its bytes differ for pdfTeX:
    // the preamble cached as a format gives fonts other resource numbers.)
    e2e::Run plain = t.sb().quorvel(t.args({"--no-snapshots"}));
    ASSERT_EQ(plain.code, 0) << dump(plain);
    EXPECT_EQ(t.sb().pdf_text("thesis.pdf"), resumed_text);
}

TEST(SnapSignals, CtrlCDuringAPassEndsTheBuildWith130AndNoEngineLeft) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    t.sb().write("slow.flag", "");  // chapter 5 now takes a long time
    int pid = t.sb().start_quorvel(t.args());
    ASSERT_TRUE(wait_for_engine(t));
    ::kill(pid, SIGINT);
    e2e::Run r = t.sb().finish(pid, 60);
    EXPECT_EQ(r.code, 130) << dump(r);
    EXPECT_NE(r.out.find("Interruption"), std::string::npos) << dump(r);
    EXPECT_TRUE(engines_of(t).empty());

    // The next build takes up where the interrupted one stopped.
    fs::remove(t.sb().path("slow.flag"));
    e2e::Run next = t.build({"-v"});
    EXPECT_EQ(next.code, 0) << dump(next);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFIVE"), std::string::npos);

    // Ctrl-\ (the next try when TeX does not answer Ctrl-C) ends the engine with the
    // build: it runs in a session of its own and would spin on unseen.
    t.edit("ch5.tex", "WORDFIVE", "WORDFIVE-QUIT");
    t.sb().write("slow.flag", "");
    pid = t.sb().start_quorvel(t.args());
    ASSERT_TRUE(wait_for_engine(t));
    std::vector<int> engine = engines_of(t);
    ::kill(pid, SIGQUIT);
    e2e::Run quit = t.sb().finish(pid, 60);
    EXPECT_EQ(quit.code, 128 + SIGQUIT) << dump(quit);
    for (int p : engine) EXPECT_TRUE(e2e::wait_gone(p, 10)) << "the engine still runs";
}

// The summary line of a build.
std::string summary(const e2e::Run& r) {
    std::vector<std::string> lines = e2e::own_lines(r);
    return lines.empty() ? "" : lines.back();
}

TEST(SnapReasons, FreshBuildsSayWhy) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> tex;  // TeX options of the build
        std::string reason;
    } cases[] = {
        {"preamble", [&] { t.edit("thesis.tex", "\\newcounter{shared}", "\\newcounter{shared}% a note"); }, {},
         "the preamble changed"},
        {"option", [] {}, {"-synctex=1"}, "the TeX command changed"},
        {"package", [&] { t.edit("local.sty", "LOCAL", "LOCAL2"); }, {"-synctex=1"},
         "local.sty, loaded in the preamble, changed"},
        {"search path", [&] { t.sb().setenv("TEXINPUTS", ".:" + t.sb().path("styles") + ":"); }, {"-synctex=1"},
         "TEXINPUTS changed"},
        // Another home, whose ~/texmf holds another xspace.sty.
        {"home",
         [&] {
             t.sb().write("home/texmf/tex/latex/xspace.sty", "\\ProvidesPackage{xspace}\\def\\xspace{ HOMEX}\n");
             t.sb().setenv("HOME", t.sb().path("home"));
         },
         {"-synctex=1"}, "HOME changed"},
        // A file that now shadows the system's copy: TeX looked for it here in vain before.
        {"shadowing", [&] { t.sb().write("xspace.sty", "\\ProvidesPackage{xspace}\\def\\xspace{ SHADOW}\n"); },
         {"-synctex=1"}, "xspace.sty appeared, and the preamble reads it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        e2e::Run r = t.build({}, c.tex);
        ASSERT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(summary(r).rfind(c.reason + "; full run, no time saved (", 0), 0u) << dump(r);
    }
    // The shadowing file is the one read now.
    EXPECT_EQ(t.sb().read("thesis.fls").find("tools/xspace.sty"), std::string::npos);

    // A bibliography made by hand: the body reads it, so the build resumes from the preamble snapshot.
    ASSERT_EQ(t.sb().run({"bibtex", "thesis"}).code, 0);
    e2e::Run bib = t.build({"-v"}, {"-synctex=1"});
    ASSERT_EQ(bib.code, 0) << dump(bib);
    EXPECT_TRUE(has_line(bib, "changed since the last build: thesis.bbl (appeared)")) << dump(bib);
    EXPECT_TRUE(has_line(bib, "pass 1 (resumed from the preamble snapshot, ")) << dump(bib);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("The TeXbook"), std::string::npos);
}

TEST(SnapReferences, ALabelMovedOntoAnotherPageSettlesFromThePreambleSnapshot) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    std::string before = t.sb().pdf_text("thesis.pdf");
    t.edit("ch4.tex", "WORDFOUR.", "WORDFOUR.\\clearpage\\null\\clearpage\\null");
    e2e::Run r = t.build({"-v"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 1 (resumed before ch4.tex, ")) << dump(r);
    EXPECT_TRUE(has_line(r, "references changed; rerunning from the preamble snapshot.")) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 2 (resumed from the preamble snapshot, ")) << dump(r);
    EXPECT_EQ(count_lines(r, "pass "), 2) << dump(r);
    EXPECT_TRUE(compares_with_plain_runs(r)) << dump(r);
    // Chapter 1 refers to the page of chapter 5, two pages later now.
    auto page_of_five = [](const std::string& text) {
        size_t at = text.find("the last chapter is 5 on page ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 30));
    };
    EXPECT_EQ(page_of_five(t.sb().pdf_text("thesis.pdf")), page_of_five(before) + 2);
    EXPECT_EQ(t.build().code, 0);
}

TEST(SnapReferences, AFileTexWritesAndReadsBackOutsideTheUsualOnesSettlesToo) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    // "notes.xyz" is read at the start of the body and written again after it.
    sb.write("notes.tex",
             "\\documentclass{article}\n\\newwrite\\notes\n\\begin{document}\n"
             "\\InputIfFileExists{\\jobname.xyz}{}{}\n"
             "\\immediate\\openout\\notes=\\jobname.xyz\n\\immediate\\write\\notes{Saved note.}\n"
             "\\immediate\\closeout\\notes\nBody.\n\\end{document}\n");
    e2e::Run r = sb.quorvel({"-v", "pdflatex", "-interaction=nonstopmode", "notes"});
    ASSERT_EQ(r.code, 0) << dump(r);
    // Written by pass 1, read by pass 2, found unchanged after pass 3.
    EXPECT_EQ(count_lines(r, "pass "), 3) << dump(r);
    EXPECT_FALSE(has_line(r, "references still changing")) << dump(r);
    EXPECT_NE(sb.pdf_text("notes.pdf").find("Saved note."), std::string::npos);
}

TEST(SnapHolders, HoldersKilledByHand) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    std::map<int, int> holders = t.holders();
    ASSERT_EQ(holders.size(), 6u);

    // Without holder 5 an edit of chapter 5 resumes from the snapshot before chapter 4.
    ::kill(holders[5], SIGKILL);
    ASSERT_TRUE(e2e::wait_gone(holders[5], 10));
    t.edit("ch5.tex", "WORDFIVE", "WORDFIVE-AGAIN");
    e2e::Run r = t.build({"-v"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 1 (resumed before ch4.tex, ")) << dump(r);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFIVE-AGAIN"), std::string::npos);
    EXPECT_EQ(t.holders().size(), 6u);

    // Without holder 0 nothing can be resumed: a full run, which says why.
    // Waited for: a holder that is still dying looks alive to the next build.
    const int holder0 = t.holders().at(0);
    ::kill(holder0, SIGKILL);
    ASSERT_TRUE(e2e::wait_gone(holder0, 10));
    t.edit("ch5.tex", "WORDFIVE-AGAIN", "WORDFIVE");
    e2e::Run fresh = t.build();
    ASSERT_EQ(fresh.code, 0) << dump(fresh);
    EXPECT_EQ(summary(fresh).rfind("the snapshots had ended (a reboot, a logout, or 8h without a build); full run, "
                                   "no time saved (",
                                   0),
              0u)
        << dump(fresh);
    EXPECT_EQ(t.holders().size(), 6u);
}

TEST(SnapSignals, AKilledBuildIsTakenUpByTheNextOne) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    // A fresh pass, then a pass resumed from chapter 2 on, which passes pauses of its
    // own; then one killed before it could name its engine in "live".
    struct Case {
        const char* name;
        std::function<void()> change;
        bool named;
    } cases[] = {
        {"fresh pass", [&] { t.edit("thesis.tex", "\\newcounter{shared}", "\\newcounter{shared}%\n"); }, true},
        {"resumed pass", [&] { t.edit("ch2.tex", "Second chapter.", "Second chapter, edited."); }, true},
        {"engine not named", [&] { t.edit("ch2.tex", "Second chapter, edited.", "Second chapter."); }, false},
    };
    for (const auto& [name, change, named] : cases) {
        SCOPED_TRACE(name);
        change();
        t.sb().write("slow.flag", "");
        int before = t.holders()[5];
        int pid = t.sb().start_quorvel(t.args({"-v"}));
        ASSERT_TRUE(wait_for_engine(t));
        // The run is in chapter 5 once it has left a new holder before it, and in
        // its long loop (writing nothing, so no closed pipe ends it) soon after.
        for (int i = 0; i < 1000 && t.holders()[5] == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<int> engine = engines_of(t);
        ::kill(pid, SIGKILL);
        t.sb().finish(pid, 60);
        fs::remove(t.sb().path("slow.flag"));
        if (!named) fs::remove(t.control() + "/live");

        e2e::Run next = t.build({"-v"});
        ASSERT_EQ(next.code, 0) << dump(next);
        if (named) {
            EXPECT_EQ(e2e::own_lines(next)[0], "the last build was interrupted; building again.") << dump(next);
        }
        for (int p : engine) EXPECT_FALSE(snapdrv::alive(p)) << "the engine of the killed build still runs";
        EXPECT_TRUE(engines_of(t).empty());
        // The killed run's holders were never recorded; none of them is left.
        EXPECT_EQ(snapdrv::holders_mentioning("QUORVEL_CTL=" + t.control()).size(), 6u);
        EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("MACRO-OF-TWO, counter 42, section 2.1, WORDFIVE"),
                  std::string::npos)
            << dump(next);
        EXPECT_EQ(t.build().code, 0);
    }
}

TEST(SnapErrors, ATexErrorInAResumedPassGivesTexsCodeAndTheNextBuildResumesAgain) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR \\undefinedcommand");
    e2e::Run bad = t.build({"-v"});
    EXPECT_EQ(bad.code, 1) << dump(bad);
    EXPECT_NE(bad.out.find("Undefined control sequence"), std::string::npos);
    EXPECT_FALSE(has_line(bad, "jumped from")) << dump(bad);

    t.edit("ch4.tex", "WORDFOUR \\undefinedcommand", "WORDFOUR FIXED");
    e2e::Run good = t.build({"-v"});
    ASSERT_EQ(good.code, 0) << dump(good);
    EXPECT_TRUE(has_line(good, "pass 1 (resumed before ch4.tex, ")) << dump(good);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFOUR FIXED"), std::string::npos);
}

// TeX goes on after an error in nonstopmode and writes its pages; XeTeX turns
// them into the PDF all the same, fresh or resumed.
TEST_P(SnapBuild, ATexErrorStillGivesThePdfABareRunGives) {
    Thesis t(GetParam().name);
    ASSERT_EQ(t.build().code, 0);
    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR \\undefinedcommand RESUMEDERROR");
    e2e::Run resumed = t.build({"-v"});
    EXPECT_EQ(resumed.code, 1) << dump(resumed);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("RESUMEDERROR"), std::string::npos) << dump(resumed);

    t.edit("thesis.tex", "\\usepackage{xspace}", "\\usepackage{xspace}\\usepackage{url}");
    t.edit("ch4.tex", "RESUMEDERROR", "FRESHERROR");
    e2e::Run fresh = t.build({"-v"});
    EXPECT_EQ(fresh.code, 1) << dump(fresh);
    std::string text = t.sb().pdf_text("thesis.pdf");
    EXPECT_NE(text.find("FRESHERROR"), std::string::npos) << dump(fresh);
    e2e::Run bare = t.sb().run({GetParam().name, "-interaction=nonstopmode", "thesis"});
    EXPECT_EQ(bare.code, 1);
    EXPECT_EQ(t.sb().pdf_text("thesis.pdf"), text);
}

TEST(SnapCommandLine, WhenSnapshotsCannotServeAndTheOptionsAroundThem) {
    E2E_REQUIRE("pdflatex");
    Thesis t("pdflatex");
    e2e::Sandbox& sb = t.sb();

    // --no-snapshots: no holders, no message.
    e2e::Run plain = t.build({"--no-snapshots"});
    ASSERT_EQ(plain.code, 0) << dump(plain);
    EXPECT_FALSE(has_line(plain, "snapshots unavailable")) << dump(plain);
    EXPECT_TRUE(t.holders().empty());

    // A main file without \begin{document} builds plainly, saying why only with -v.
    sb.write("outer.tex", "\\documentclass{article}\n\\input{inner}\n");
    sb.write("inner.tex", "\\begin{document}\nInner text.\n\\end{document}\n");
    e2e::Run quiet = sb.quorvel({"pdflatex", "-interaction=nonstopmode", "outer"});
    ASSERT_EQ(quiet.code, 0) << dump(quiet);
    EXPECT_FALSE(has_line(quiet, "snapshots unavailable")) << dump(quiet);
    EXPECT_TRUE(has_line(quiet, "done (")) << dump(quiet);
    sb.write("inner.tex", "\\begin{document}\nInner text, edited.\n\\end{document}\n");
    e2e::Run loud = sb.quorvel({"-v", "pdflatex", "-interaction=nonstopmode", "outer"});
    EXPECT_EQ(e2e::own_lines(loud)[0],
              "snapshots unavailable (no \\begin{document} found in outer.tex); building without them.")
        << dump(loud);

    // No engine of that name.
    e2e::Run none = sb.quorvel({"nosuchlatex", "thesis"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "quorvel: nosuchlatex was not found on your PATH.\n");
    // An engine that cannot be started: the build says so and runs the command plainly.
    sb.write("bin/pdftex", "");
    ::chmod(sb.path("bin/pdftex").c_str(), 0755);
    sb.setenv("PATH", sb.path("bin") + ":" + std::getenv("PATH"));
    e2e::Run broken = sb.quorvel({"pdftex", "thesis"});
    EXPECT_EQ(e2e::own_lines(broken)[0],
              "snapshots unavailable (pdftex was not found on your PATH.); building without them.")
        << dump(broken);
    sb.setenv("PATH", std::getenv("PATH"));

    // --single: one pass, the references left for the next run.
    fs::remove(sb.path("thesis.aux"));
    e2e::Run single = t.build({"-s", "-v"});
    ASSERT_EQ(single.code, 0) << dump(single);
    EXPECT_EQ(count_lines(single, "pass "), 1) << dump(single);
    EXPECT_EQ(summary(single), "references changed; the next run updates them.") << dump(single);
    ASSERT_EQ(t.build().code, 0);

    // --force: the snapshots are stopped and the build starts from scratch.
    std::map<int, int> before = t.holders();
    ASSERT_EQ(before.size(), 6u);
    e2e::Run forced = t.build({"-f"});
    ASSERT_EQ(forced.code, 0) << dump(forced);
    EXPECT_EQ(summary(forced).rfind("first build (", 0), 0u) << dump(forced);
    for (auto [n, pid] : before) EXPECT_FALSE(snapdrv::alive(pid)) << "holder " << n;
    EXPECT_EQ(t.holders().size(), 6u);

    // --clean stops them and removes the cache.
    e2e::Run clean = sb.quorvel({"--clean", "thesis"});
    EXPECT_EQ(clean.code, 0);
    EXPECT_EQ(e2e::own_lines(clean), (std::vector<std::string>{"removed the cache for thesis and stopped 6 snapshots."}))
        << dump(clean);
    EXPECT_TRUE(t.holders().empty());
}

TEST(SnapCommandLine, PathsTheSnapshotsCannotUseBuildPlainly) {
    E2E_REQUIRE("pdflatex");
    // A cache folder whose path TeX would read otherwise than it is written.
    {
        Thesis t("pdflatex");
        std::string odd = t.sb().cache() + "/50%";
        t.sb().setenv("XDG_CACHE_HOME", odd);
        e2e::Run r = t.build();
        EXPECT_EQ(r.code, 0) << dump(r);
        std::vector<std::string> lines = e2e::own_lines(r);
        ASSERT_FALSE(lines.empty()) << dump(r);
        EXPECT_EQ(lines[0].rfind("snapshots unavailable (TeX cannot read the path of quorvel's cache folder " + odd +
                                     "/quorvel/docs/thesis-",
                                 0),
                  0u)
            << dump(r);
        EXPECT_TRUE(lines[0].ends_with("; set XDG_CACHE_HOME to a path without %, #, braces, backslashes, quotes or "
                                       "doubled blanks); building without them."))
            << lines[0];
        EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFIVE"), std::string::npos);
    }
    // A wrapper that cannot be written: no snapshot may be resumed with the old one.
    Thesis t("pdflatex");
    ASSERT_EQ(t.build().code, 0);
    std::string wrapper = fs::path(t.control()).parent_path() / "thesis.quorvel.tex";
    ASSERT_TRUE(fs::remove(wrapper));
    fs::create_directories(wrapper);
    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR-PLAIN");
    e2e::Run r = t.build({"-v"});
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(e2e::own_lines(r)[0],
              wrapper + " in quorvel's cache is a folder, not a regular file of yours; quorvel does not use it.")
        << dump(r);
    EXPECT_EQ(e2e::own_lines(r)[1],
              "snapshots unavailable (the file " + wrapper + " could not be written); building without them.")
        << dump(r);
    EXPECT_FALSE(has_line(r, "pass 1 (resumed")) << dump(r);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFOUR-PLAIN"), std::string::npos);
}

TEST_P(SnapBuild, SynctexFileAfterAResumeIsWholeAndNamesTheEditedChapter) {
    Thesis t(GetParam().name);
    ASSERT_EQ(t.build({}, {"-synctex=1"}).code, 0);
    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR-SYNC");
    e2e::Run r = t.build({"-v"}, {"-synctex=1"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 1 (resumed before ch4.tex, ")) << dump(r);
    e2e::Run gz = t.sb().run({"gzip", "-dc", "thesis.synctex.gz"});
    ASSERT_EQ(gz.code, 0) << gz.err;
    EXPECT_NE(gz.out.find("ch4.tex"), std::string::npos);
    EXPECT_NE(gz.out.find("Postamble:"), std::string::npos);

    // A removed SyncTeX file is written again, as a bare run would; then the build is up to date.
    std::string whole = t.sb().read("thesis.synctex.gz");
    ASSERT_TRUE(fs::remove(t.sb().path("thesis.synctex.gz")));
    e2e::Run again = t.build({"-v"}, {"-synctex=1"});
    ASSERT_EQ(again.code, 0) << dump(again);
    EXPECT_FALSE(has_line(again, "nothing changed; the output is up to date.")) << dump(again);
    EXPECT_EQ(t.sb().read("thesis.synctex.gz").size(), whole.size());
    EXPECT_EQ(t.sb().run({"gzip", "-t", "thesis.synctex.gz"}).code, 0);
    EXPECT_TRUE(has_line(t.build({}, {"-synctex=1"}), "nothing changed; the output is up to date."));
}

TEST_P(SnapBuild, FirstBuildOfSettledChaptersInSubfoldersIsOnePass) {
    // Built before without quorvel (or after --clean): the .aux files of the
    // chapters, in subfolders, already hold what the run writes again.
    e2e::DocBuild d(GetParam().name, "book");
    d.sb().write("book.tex",
                 "\\documentclass{report}\n\\begin{document}\n\\include{chapters/one}\n"
                 "\\include{\"more chapters/two\"}\n\\end{document}\n");
    fs::create_directories(d.sb().path("chapters"));
    fs::create_directories(d.sb().path("more chapters"));
    d.sb().write("chapters/one.tex", "\\chapter{One}\\label{one}\nSee~\\ref{two}.\n");
    d.sb().write("more chapters/two.tex", "\\chapter{Two}\\label{two}\nSee~\\ref{one}.\n");
    std::vector<std::string> bare{GetParam().name, "-interaction=nonstopmode", "book"};
    for (int i = 0; i < 2; i++) ASSERT_EQ(d.sb().run(bare).code, 0);
    e2e::Run first = d.build({"-v"});
    ASSERT_EQ(first.code, 0) << dump(first);
    EXPECT_EQ(count_lines(first, "pass "), 1) << dump(first);
    EXPECT_TRUE(has_line(first, "first build (")) << dump(first);
}

TEST_P(SnapBuild, ClosedStandardStreamsLeaveTheEngineItsFiles) {
    // Run from a service or a script with standard input and output closed: the
    // files TeX opens must not take their numbers, where its terminal output or a
    // resumed engine's standard input would land on them.
    Thesis t(GetParam().name);
    auto closed = [&t] {
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" <&- >&-", QUORVEL_BIN};
        for (const std::string& a : t.args()) argv.push_back(a);
        return t.sb().run(argv, 120);
    };
    e2e::Run first = closed();
    ASSERT_EQ(first.code, 0) << dump(first);
    t.edit("ch4.tex", "WORDFOUR", "WORDFOUR-CLOSED");
    e2e::Run resumed = closed();
    ASSERT_EQ(resumed.code, 0) << dump(resumed);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFOUR-CLOSED"), std::string::npos);
    // The holders it left serve an ordinary build.
    EXPECT_TRUE(has_line(t.build(), "nothing changed; the output is up to date."));
    t.edit("ch5.tex", "WORDFIVE", "WORDFIVE-AFTER");
    e2e::Run after = t.build({"-v"});
    ASSERT_EQ(after.code, 0) << dump(after);
    EXPECT_TRUE(has_line(after, "pass 1 (resumed before ch5.tex, ")) << dump(after);
    EXPECT_NE(t.sb().pdf_text("thesis.pdf").find("WORDFIVE-AFTER"), std::string::npos);
}

// LaTeX looks an \\include'd file up (opens and closes it) before the pause in
// front of it, and \\includeonly looks the listed files up in the preamble: an
// edit of a chapter still resumes before that chapter, chapters in subfolders
// too, and gives what a bare run gives.
TEST_P(SnapBuild, AnEditResumesBeforeItsOwnChapterWithSubfoldersAndIncludeonly) {
    for (bool only : {false, true}) {
        SCOPED_TRACE(only ? "with \\includeonly" : "without \\includeonly");
        e2e::DocBuild d(GetParam().name, "book");
        std::string chapters;
        for (int i = 1; i <= 4; i++) {
            std::string name = "chapters/ch" + std::to_string(i);
            d.sb().write(name + ".tex", "\\chapter{C" + std::to_string(i) + "}\\label{c" + std::to_string(i) +
                                            "} WORD" + std::to_string(i) + " see~\\ref{c1}.\n");
            chapters += "\\include{" + name + "}\n";
        }
        d.sb().write("book.tex", std::string("\\documentclass{report}\n") +
                                     (only ? "\\includeonly{chapters/ch1,chapters/ch3,chapters/ch4}\n" : "") +
                                     "\\begin{document}\n" + chapters + "\\end{document}\n");
        ASSERT_EQ(d.build().code, 0);
        for (int k : {only ? 3 : 2, 4, 1}) {
            std::string file = "chapters/ch" + std::to_string(k) + ".tex", word = "WORD" + std::to_string(k);
            d.edit(file, word + " ", word + "-EDITED ");
            e2e::Run r = d.build({"-v"});
            ASSERT_EQ(r.code, 0) << dump(r);
            EXPECT_TRUE(has_line(r, "pass 1 (resumed before ch" + std::to_string(k) + ".tex, ")) << dump(r);
            EXPECT_EQ(count_lines(r, "pass "), 1) << dump(r);
        }
        const char* out = GetParam().xdv ? "book.xdv" : "book.pdf";
        std::string built = d.sb().read(out), text = d.sb().pdf_text("book.pdf");
        std::vector<std::string> bare{GetParam().name, "-interaction=nonstopmode", "book"};
        if (GetParam().xdv) bare.insert(bare.begin() + 1, "-no-pdf");
        ASSERT_EQ(d.sb().run(bare).code, 0);
        if (GetParam().xdv) {
            ASSERT_EQ(d.sb().run({"xdvipdfmx", "-q", "book.xdv"}).code, 0);
        }
        EXPECT_EQ(d.sb().pdf_text("book.pdf"), text);
        EXPECT_TRUE(d.sb().read(out) == built) << out << " differs from a bare run's";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapBuild,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         e2e::engine_name);

}  // namespace
