// quorvel in front of other build programs (latexmk, make, a shell script) with
// the real engines: every TeX run they start becomes an inner run that reports
// back, the runs that failed show their lines, and one summary line ends it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "json/json.h"

namespace fs = std::filesystem;

namespace {

// A document of three \include'd chapters with a bibliography through bibtex.
void write_thesis(const e2e::Sandbox& sb) {
    sb.write("thesis.tex",
             "\\documentclass{report}\n\\begin{document}\n\\tableofcontents\n"
             "\\include{one}\n\\include{two}\n\\include{three}\n"
             "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n");
    sb.write("one.tex", "\\chapter{One}\\label{one}\nFirst chapter, after \\cite{knuth}.\n");
    sb.write("two.tex", "\\chapter{Two}\nSecond chapter, see chapter~\\ref{one}.\n");
    sb.write("three.tex", "\\chapter{Three}\nThe last chapter says WORD.\n");
    sb.write("refs.bib",
             "@book{knuth, author = {Donald E. Knuth}, title = {The TeXbook}, publisher = "
             "{Addison-Wesley}, year = {1984}}\n");
}

void edit_last_chapter(const e2e::Sandbox& sb, const std::string& word) {
    sb.write("three.tex", "\\chapter{Three}\nThe last chapter says " + word + ".\n");
}

using e2e::dump;

// The end of the summary line of a run of `command`: what follows "took 1.2s and ".
std::string summary(const e2e::Run& r, const std::string& command) {
    std::vector<std::string> lines = e2e::own_lines(r);
    if (lines.empty()) return "(no summary)";
    const std::string& last = lines.back();
    const std::string head = command + " took ";
    size_t and_pos = last.find("s and ");
    if (last.rfind(head, 0) != 0 || and_pos == std::string::npos) return "(not a summary: " + last + ")";
    return last.substr(and_pos + 6);
}

int count_substr(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) n++;
    return n;
}

// Files named runs-* left in the cache root.
int leftover_reports(const e2e::Sandbox& sb) {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(sb.cache() + "/quorvel", ec))
        if (e.path().filename().string().rfind("runs-", 0) == 0) n++;
    return n;
}

bool wait_for_file(const e2e::Sandbox& sb, const std::string& name, int seconds) {
    for (int i = 0; i < seconds * 50; i++) {
        if (sb.exists(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct LatexmkCase {
    const char* option;  // latexmk's engine option
    const char* engine;
};

void PrintTo(const LatexmkCase& c, std::ostream* os) { *os << "latexmk " << c.option; }

class Latexmk : public ::testing::TestWithParam<LatexmkCase> {};

TEST_P(Latexmk, BuildsAsAloneAndRebuildsAnEditInOneRun) {
    E2E_REQUIRE("latexmk");
    E2E_REQUIRE(GetParam().engine);
    const std::vector<std::string> cmd{"latexmk", GetParam().option, "-interaction=nonstopmode", "thesis"};
    e2e::Sandbox alone, sb;
    write_thesis(alone);
    write_thesis(sb);
    e2e::Run bare = alone.run(cmd, 300);
    ASSERT_EQ(bare.code, 0) << dump(bare);

    std::vector<std::string> args{"latexmk"};
    args.insert(args.end(), cmd.begin() + 1, cmd.end());
    e2e::Run first = sb.quorvel(args, 300);
    ASSERT_EQ(first.code, 0) << dump(first);
    // latexmk ran bibtex and its reruns itself, every TeX run went through quorvel.
    EXPECT_NE(first.out.find("Running 'bibtex"), std::string::npos) << first.out;
    const int tex_runs = count_substr(first.out, "Running '" + std::string(GetParam().engine));
    ASSERT_GE(tex_runs, 2) << first.out;
    const std::string n = std::to_string(tex_runs);
    // The first run starts TeX afresh, the reruns resume its snapshots.
    EXPECT_EQ(summary(first, "latexmk"),
              "ran TeX " + n + " times: 1 full run, " + std::to_string(tex_runs - 1) + " from snapshots.")
        << dump(first);
    EXPECT_EQ(sb.pdf_text("thesis.pdf"), alone.pdf_text("thesis.pdf"));
    EXPECT_NE(sb.pdf_text("thesis.pdf").find("The TeXbook"), std::string::npos);

    edit_last_chapter(sb, "CHANGED");
    e2e::Run edit = sb.quorvel(args, 300);
    ASSERT_EQ(edit.code, 0) << dump(edit);
    EXPECT_EQ(summary(edit, "latexmk"), "ran TeX 1 time: 1 from snapshots.") << dump(edit);
    EXPECT_NE(sb.pdf_text("thesis.pdf").find("CHANGED"), std::string::npos);

    e2e::Run again = sb.quorvel(args, 300);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(summary(again, "latexmk"), "ran no TeX compilation.") << dump(again);
    EXPECT_EQ(leftover_reports(sb), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Latexmk,
                         ::testing::Values(LatexmkCase{"-pdf", "pdflatex"}, LatexmkCase{"-pdflua", "lualatex"},
                                           LatexmkCase{"-pdfxe", "xelatex"}),
                         [](const auto& info) { return std::string(info.param.engine); });

TEST(OtherProgram, LatexmkSeesARunWhereNothingChanged) {
    E2E_REQUIRE("latexmk");
    // latexmk takes a TeX run whose log and recorder file are older than the run
    // for a failed one; a bare run rewrites them even when nothing changed.
    for (bool snapshots : {true, false}) {
        SCOPED_TRACE(snapshots ? "with snapshots" : "--no-snapshots");
        e2e::Sandbox sb;
        write_thesis(sb);
        // With biblatex, "latexmk -g" runs biber first and then TeX.
        sb.write("thesis.tex",
                 "\\documentclass{report}\n\\usepackage[backend=biber]{biblatex}\n\\addbibresource{refs.bib}\n"
                 "\\begin{document}\n\\include{one}\n\\include{two}\n\\printbibliography\n\\end{document}\n");
        std::vector<std::string> args{"latexmk", "-pdf", "-interaction=nonstopmode", "thesis"};
        if (!snapshots) args.insert(args.begin(), "--no-snapshots");
        ASSERT_EQ(sb.quorvel(args, 300).code, 0);
        const std::string text = sb.pdf_text("thesis.pdf");
        // As if the last build were an hour ago (latexmk allows two seconds of slack).
        for (const char* name : {"thesis.log", "thesis.fls"})
            fs::last_write_time(sb.path(name), fs::last_write_time(sb.path(name)) - std::chrono::hours(1));

        std::vector<std::string> forced = args;
        forced.insert(forced.end() - 1, "-g");
        e2e::Run g = sb.quorvel(forced, 300);
        EXPECT_EQ(g.code, 0) << dump(g);
        // Its last TeX run finds nothing changed. Under load latexmk's first build
        // sometimes stops one run before the .aux files settle; the run left to do
        // then comes first.
        const std::string forced_summary = summary(g, "latexmk");
        EXPECT_TRUE(forced_summary == "ran TeX 1 time: 1 skipped (nothing changed)." ||
                    forced_summary == (snapshots ? "ran TeX 2 times: 1 from snapshots, 1 skipped (nothing changed)."
                                                 : "ran TeX 2 times: 1 skipped (nothing changed), 1 without snapshots."))
            << dump(g);

        // latexmk -c removes the log, the recorder file and the .aux files, but not the PDF.
        ASSERT_EQ(sb.run({"latexmk", "-c", "thesis"}, 120).code, 0);
        ASSERT_FALSE(sb.exists("thesis.log"));
        e2e::Run cleaned = sb.quorvel(args, 300);
        EXPECT_EQ(cleaned.code, 0) << dump(cleaned);
        // TeX runs again; a last run latexmk asks for once biblatex's files have
        // settled (it happens under load) may then find nothing changed.
        const std::string cleaned_summary = summary(cleaned, "latexmk");
        EXPECT_NE(cleaned_summary.rfind("ran TeX 1 time: 1 skipped", 0), 0u) << dump(cleaned);
        EXPECT_TRUE(cleaned_summary.find("full run") != std::string::npos ||
                    cleaned_summary.find("without snapshots") != std::string::npos)
            << dump(cleaned);
        EXPECT_TRUE(sb.exists("thesis.log"));
        EXPECT_TRUE(sb.exists("one.aux"));
        EXPECT_EQ(sb.pdf_text("thesis.pdf"), text);
    }
}

TEST(OtherProgram, LatexmkRuleWithTexCodeBuildsWithSnapshots) {
    E2E_REQUIRE("latexmk");
    // latexmk puts the file into the TeX code in double quotes: \input{"my paper.tex"}.
    const std::vector<std::string> cmd{
        "latexmk", "-pdf", "-pdflatex=pdflatex %O '\\PassOptionsToClass{a5paper}{article}\\input{%S}'",
        "my paper"};
    const std::string doc = "\\documentclass{article}\n\\begin{document}\nA paper says WORD.\n\\end{document}\n";
    e2e::Sandbox sb;
    sb.write("my paper.tex", doc);
    e2e::Run first = sb.quorvel(cmd, 300);
    ASSERT_EQ(first.code, 0) << dump(first);
    EXPECT_EQ(summary(first, "latexmk"), "ran TeX 1 time: 1 full run.") << dump(first);
    sb.write("my paper.tex", doc.substr(0, doc.find("WORD")) + "CHANGED.\n\\end{document}\n");
    e2e::Run edit = sb.quorvel(cmd, 300);
    ASSERT_EQ(edit.code, 0) << dump(edit);
    EXPECT_EQ(summary(edit, "latexmk"), "ran TeX 1 time: 1 from snapshots.") << dump(edit);
    EXPECT_NE(sb.pdf_text("my paper.pdf").find("CHANGED"), std::string::npos);
}

TEST(OtherProgram, TexErrorInsideLatexmkShowsTheFailedRun) {
    E2E_REQUIRE("latexmk");
    struct Case {
        std::vector<std::string> options;
        const char* tail;  // a failed run counts by what it was
        bool own_lines;    // plain runs leave a message of their own (the cached preamble)
    } cases[] = {
        {{}, "ran TeX 1 time: 1 full run.", false},
        {{"--no-snapshots"}, "ran TeX 1 time: 1 without snapshots.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        e2e::Sandbox sb;
        write_thesis(sb);
        sb.write("two.tex", "\\chapter{Two}\n\\undefinedcommand\n");
        std::vector<std::string> args = c.options;
        for (const char* a : {"latexmk", "-pdf", "-interaction=nonstopmode", "thesis"}) args.push_back(a);
        e2e::Run r = sb.quorvel(args, 300);
        // latexmk's own answer to a failed TeX run.
        EXPECT_EQ(r.code, 12) << dump(r);
        // TeX's own lines reach the terminal through the inner run.
        EXPECT_NE(r.out.find("Undefined control sequence"), std::string::npos) << dump(r);
        bool shown = false;
        for (const std::string& l : e2e::own_lines(r)) shown = shown || l.rfind("pdflatex thesis.tex: ", 0) == 0;
        EXPECT_EQ(shown, c.own_lines) << r.out;
        EXPECT_EQ(summary(r, "latexmk"), c.tail) << dump(r);
    }
}

TEST(OtherProgram, MakeCallingTexThroughShAndByFullPath) {
    E2E_REQUIRE("make");
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox probe;
    e2e::Run which = probe.run({"sh", "-c", "command -v pdflatex"});
    const std::string pdflatex = which.out.substr(0, which.out.find('\n'));
    ASSERT_EQ(pdflatex.rfind('/', 0), 0u) << which.out;
    for (std::string recipe : {std::string("sh -c 'pdflatex -interaction=nonstopmode thesis'"),
                               pdflatex + " -interaction=nonstopmode thesis"}) {
        SCOPED_TRACE(recipe);
        e2e::Sandbox sb;
        write_thesis(sb);
        sb.write("Makefile", "thesis.pdf: thesis.tex\n\t" + recipe + "\n");
        e2e::Run r = sb.quorvel({"make"}, 300);
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(summary(r, "make"), "ran TeX 1 time: 1 full run.") << dump(r);
        EXPECT_TRUE(sb.exists("thesis.pdf"));
        // A successful run shows its lines only with -v, which reaches the inner run too.
        EXPECT_EQ(e2e::own_lines(r).size(), 1u) << r.out;
        sb.write("thesis.tex", sb.read("thesis.tex") + "%edited\n");
        // --no-snapshots reaches the inner run too.
        e2e::Run verbose = sb.quorvel({"-v", "--no-snapshots", "make"}, 300);
        EXPECT_EQ(summary(verbose, "make"), "ran TeX 1 time: 1 without snapshots.") << dump(verbose);
        bool shown = false;
        for (const std::string& l : e2e::own_lines(verbose)) shown = shown || l.rfind("pdflatex thesis: ", 0) == 0;
        EXPECT_TRUE(shown) << verbose.out;
    }
}

TEST(OtherProgram, ShellScriptRunningLualatexTwice) {
    E2E_REQUIRE("lualatex");
    e2e::Sandbox sb;
    write_thesis(sb);
    sb.write("build.sh", "lualatex -interaction=nonstopmode thesis\nlualatex -interaction=nonstopmode thesis\n");
    e2e::Run r = sb.quorvel({"sh", "build.sh"}, 300);
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(summary(r, "sh"), "ran TeX 2 times: 1 full run, 1 from snapshots.") << dump(r);
    EXPECT_NE(sb.pdf_text("thesis.pdf").find("Second chapter, see chapter 1."), std::string::npos);
}

TEST(OtherProgram, AReportReplacedByALinkIsNotRead) {
    e2e::Sandbox sb;
    sb.write("planted", "{\"run\": \"x\", \"action\": \"fresh\", \"code\": 1, \"lines\": [\"planted\"]}\n");
    e2e::Run r = sb.quorvel({"sh", "-c", "rm \"$QUORVEL_REPORT\" && ln -s \"$PWD/planted\" \"$QUORVEL_REPORT\""});
    EXPECT_EQ(r.code, 0) << dump(r);
    // The link is named, and its target's lines are not shown.
    ASSERT_EQ(e2e::own_lines(r).size(), 2u) << dump(r);
    EXPECT_NE(e2e::own_lines(r)[0].find(" in quorvel's cache is a symbolic link, not a regular file of yours;"),
              std::string::npos)
        << dump(r);
    EXPECT_EQ(summary(r, "sh"), "ran no TeX compilation.") << dump(r);
    EXPECT_EQ(leftover_reports(sb), 0);
    EXPECT_TRUE(sb.exists("planted"));
}

TEST(OtherProgram, NoTexForceAndAProgramThatCannotStart) {
    e2e::Sandbox sb;
    e2e::Run none = sb.quorvel({"sh", "-c", "echo hello; exit 3"});
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(none.out.rfind("hello\n", 0), 0u) << none.out;
    EXPECT_EQ(summary(none, "sh"), "ran no TeX compilation.") << dump(none);
    EXPECT_EQ(leftover_reports(sb), 0);

    for (const char* f : {"-f", "--force"}) {
        e2e::Run force = sb.quorvel({f, "sh", "-c", "touch ran"});
        EXPECT_EQ(force.code, 2);
        EXPECT_EQ(force.err,
                  "quorvel: --force works only with a TeX command, not with sh; use quorvel --clean on the "
                  "document first.\n");
        EXPECT_FALSE(sb.exists("ran"));
    }

    // Found on PATH but not startable.
    sb.write("bin/notexec", "#!/nonexistent/interpreter\n");
    chmod(sb.path("bin/notexec").c_str(), 0755);
    e2e::Run broken = sb.quorvel({"./bin/notexec"});
    EXPECT_EQ(broken.code, 127) << dump(broken);
    EXPECT_EQ(summary(broken, "notexec"), "ran no TeX compilation.");
}

TEST(OtherProgram, CtrlCEndsTheProgramButNotTheSummary) {
    E2E_REQUIRE("latexmk");
    // A TeX run long enough to be interrupted.
    const std::string slow =
        "\\documentclass{article}\n\\begin{document}\n"
        "\\newcount\\n \\loop\\advance\\n1 \\ifnum\\n<300000000 \\repeat\nSlow\n\\end{document}\n";
    struct Case {
        std::vector<std::string> args;
        const char* command;
        const char* started;  // appears once the program is where it is interrupted
        int code;             // what the program itself answers to the Ctrl-C
        const char* tail;
    } cases[] = {
        // latexmk waits out its TeX run, sees it fail and says so.
        {{"latexmk", "-pdf", "-interaction=nonstopmode", "slow"}, "latexmk", "slow.log", 12,
         "ran TeX 1 time: 1 full run."},
        // A shell that is interrupted itself after a finished TeX run.
        {{"sh", "-c", "pdflatex -interaction=nonstopmode fast && touch started && sleep 60"}, "sh", "started",
         130, "ran TeX 1 time: 1 full run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        e2e::Sandbox sb;
        sb.write("slow.tex", slow);
        sb.write("fast.tex", "\\documentclass{article}\n\\begin{document}\nFast\n\\end{document}\n");
        int pid = sb.start_quorvel(c.args);
        ASSERT_TRUE(wait_for_file(sb, c.started, 120));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // As the terminal does: to the whole foreground process group.
        kill(-pid, SIGINT);
        e2e::Run r = sb.finish(pid, 120);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, c.code) << dump(r);
        EXPECT_EQ(summary(r, c.command), c.tail) << dump(r);
        EXPECT_EQ(leftover_reports(sb), 0);
    }
}

TEST(OtherProgram, TermAndHangUpEndTheProgramToo) {
    // A kill request or a hang-up aimed at quorvel alone: the program must not run
    // on without it, nor its report stay behind in the cache.
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        e2e::Sandbox sb;
        sb.write("fast.tex", "\\documentclass{article}\n\\begin{document}\nFast\n\\end{document}\n");
        int pid = sb.start_quorvel(
            {"sh", "-c",
             "pdflatex -interaction=nonstopmode fast && touch started && exec sleep 60 >/dev/null 2>&1"});
        ASSERT_TRUE(wait_for_file(sb, "started", 120));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        e2e::Run r = sb.finish(pid, 30);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, 128 + sig) << dump(r);
        EXPECT_EQ(summary(r, "sh"), "ran TeX 1 time: 1 full run.") << dump(r);
        EXPECT_EQ(leftover_reports(sb), 0);
        std::vector<std::string> left;
        for (const auto& [p, cmdline] : sb.processes())
            if (cmdline.rfind("sleep", 0) == 0) left.push_back(cmdline);
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(OtherProgram, TheReportOfAKilledRunIsRemovedByTheNext) {
    // SIGKILL leaves quorvel no time to remove its report; the next run does, and
    // leaves the report of a run that is still going.
    e2e::Sandbox sb;
    int killed = sb.start_quorvel({"sh", "-c", "touch started; exec sleep 60"});
    ASSERT_TRUE(wait_for_file(sb, "started", 60));
    ASSERT_EQ(leftover_reports(sb), 1);
    kill(killed, SIGKILL);
    // The program runs on without quorvel, holding its output open.
    ASSERT_TRUE(e2e::wait_gone(killed, 30));
    for (const auto& [p, cmdline] : sb.processes()) kill(p, SIGKILL);
    sb.finish(killed, 30);
    ASSERT_EQ(leftover_reports(sb), 1);

    int running = sb.start_quorvel({"sh", "-c", "touch running; exec sleep 60"});
    ASSERT_TRUE(wait_for_file(sb, "running", 60));
    e2e::Run next = sb.quorvel({"true"});
    EXPECT_EQ(next.code, 0) << dump(next);
    EXPECT_EQ(leftover_reports(sb), 1) << "only the running one's";
    kill(running, SIGTERM);
    EXPECT_EQ(sb.finish(running, 30).code, 128 + SIGTERM);
    EXPECT_EQ(leftover_reports(sb), 0);
}

TEST(OtherProgram, ParallelMakeReportsEveryRunOnItsOwnLine) {
    E2E_REQUIRE("make");
    e2e::Sandbox sb;
    std::string makefile = "all: a.pdf b.pdf c.pdf d.pdf\n\tcp \"$$QUORVEL_REPORT\" report.copy\n";
    for (std::string name : {"a", "b", "c", "d"}) {
        sb.write(name + ".tex", "\\documentclass{article}\n\\begin{document}\nDocument " + name +
                                    "\n\\end{document}\n");
        makefile += name + ".pdf: " + name + ".tex\n\tpdflatex -interaction=nonstopmode " + name + "\n";
    }
    sb.write("Makefile", makefile);
    e2e::Run r = sb.quorvel({"make", "-j4"}, 300);
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(summary(r, "make"), "ran TeX 4 times: 4 full runs.") << dump(r);
    std::string report = sb.read("report.copy");
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < report.size()) {
        size_t lf = report.find('\n', i);
        ASSERT_NE(lf, std::string::npos) << "a line without its end: " << report;
        auto v = json_parse_document(report.substr(i, lf - i));
        ASSERT_TRUE(v && v->is_object()) << report.substr(i, lf - i);
        const JsonValue* run = json_get(*v, "run");
        ASSERT_TRUE(run && run->is_string());
        runs.push_back(run->text);
        i = lf + 1;
    }
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"pdflatex a", "pdflatex b", "pdflatex c", "pdflatex d"}));
    EXPECT_EQ(leftover_reports(sb), 0);
}

TEST(OtherProgram, StartsTheInnerRunCannotBuildRunAsTheyWere) {
    E2E_REQUIRE("make");
    E2E_REQUIRE("pdftex");
    e2e::Sandbox sb;
    // Not an engine, though named like one.
    sb.write("bin/pdflatex", "#!/bin/sh\necho \"not TeX: $*\"\n");
    chmod(sb.path("bin/pdflatex").c_str(), 0755);
    sb.write("Makefile",
             "all:\n"
             "\tpdftex -ini -jobname=tiny '\\dump'\n"
             "\t-pdflatex -interaction=nonstopmode nosuchfile\n"
             "\t./bin/pdflatex thesis\n"
             "\t-./bin/nothing/pdflatex thesis\n");
    e2e::Run r = sb.quorvel({"make"}, 300);
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(sb.exists("tiny.fmt"));
    EXPECT_NE(r.out.find("nosuchfile"), std::string::npos);  // TeX's own complaint
    EXPECT_NE(r.out.find("not TeX: thesis"), std::string::npos);
    EXPECT_EQ(summary(r, "make"),
              "ran TeX 2 times: 2 as is (the TeX option -ini is not supported yet; no main file).")
        << dump(r);
}

TEST(OtherProgram, AnInnerRunNeverStartsItselfAgain) {
    E2E_REQUIRE("make");
    e2e::Sandbox sb;
    write_thesis(sb);
    // quorvel itself inside the program builds on its own; a TeX run started by
    // an inner run's engine (a shell escape) stays a plain TeX run.
    sb.write("sub.tex", "\\documentclass{article}\n\\begin{document}\nSub\n\\end{document}\n");
    sb.write("esc.tex",
             "\\documentclass{article}\n\\begin{document}\n"
             "\\immediate\\write18{pdflatex -interaction=nonstopmode sub}\nEscape\n\\end{document}\n");
    sb.write("Makefile", std::string("all:\n\t") + QUORVEL_BIN +
                             " pdflatex -interaction=nonstopmode thesis\n"
                             "\tpdflatex -shell-escape -interaction=nonstopmode esc\n");
    e2e::Run r = sb.quorvel({"make"}, 300);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(sb.exists("thesis.pdf"));
    EXPECT_TRUE(sb.exists("sub.pdf"));
    EXPECT_EQ(summary(r, "make"), "ran TeX 1 time: 1 full run.") << dump(r);
}

TEST(OtherProgram, AnExecutablePathThatCannotTravelRunsTheProgramUnwrapped) {
    E2E_REQUIRE("make");
    for (std::string folder : {std::string("q\xFFv"), std::string("q\x1Fv")}) {
        SCOPED_TRACE(folder);
        e2e::Sandbox sb;
        write_thesis(sb);
        fs::create_directories(sb.path(folder));
        const std::string copy = sb.path(folder + "/quorvel");
        fs::copy_file(QUORVEL_BIN, copy);
        sb.write("Makefile", "thesis.pdf: thesis.tex\n\tpdflatex -interaction=nonstopmode thesis\n");
        e2e::Run r = sb.run({copy, "make"}, 300);
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(e2e::own_lines(r),
                  (std::vector<std::string>{
                      "can't reach make's TeX runs (quorvel's cache is not writable); running it without quorvel."}));
        EXPECT_TRUE(sb.exists("thesis.pdf"));
    }
}

}  // namespace
