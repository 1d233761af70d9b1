// Snapshot builds through the built program with the real engines, on one
// small thesis of five \include'd chapters with cross-references, a table of
// contents, hyperref and a bibliography.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    {"ch3.tex", "\\chapter{Three}\nThird chapter, after~\\cite{knuth}.\n"
                "\\IfFileExists{slow.flag}{\\count255=0 \\loop\\advance\\count255 by 1 "
                "\\ifnum\\count255<200000000 \\repeat}{}\n"},
    {"ch4.tex", "\\chapter{Four}\\label{ch:four}\nFourth chapter WORDFOUR.\n"},
    {"ch5.tex", "\\chapter{Five}\\label{ch:five}\nFifth chapter: \\fromtwo, counter \\theshared, "
                "section~\\ref{sec:kept}, WORDFIVE.\n"},
};

struct Engine {
    const char* name;
    bool xdv;  // XeTeX: the engine writes an XDV, xdvipdfmx the PDF
};
std::string name_of(const testing::TestParamInfo<Engine>& info) { return info.param.name; }
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

std::string dump(const e2e::Run& r) { return "code " + std::to_string(r.code) + "\n" + r.out + r.err; }

using e2e::count_lines;
using e2e::has_line;

// The thesis in a sandbox of its own, built with one engine.
class Thesis {
public:
    explicit Thesis(std::string engine) : engine_(std::move(engine)) {
        sb_ = std::make_unique<e2e::Sandbox>();
        sb().write("thesis.tex", kThesis);
        for (auto& [name, text] : kChapters) sb().write(name, text);
        sb().write("local.sty", "\\newcommand\\localword{LOCAL}\n");
        sb().write("refs.bib", "@book{knuth, author = {Donald Knuth}, title = {The TeXbook}, year = {1984}}\n");
        // A fixed clock makes PDFs comparable byte for byte.
        sb().setenv("SOURCE_DATE_EPOCH", "1700000000");
        sb().setenv("FORCE_SOURCE_DATE", "1");
    }
    ~Thesis() {
        // Every process of the test (holders included) ends with it.
        std::string root = sb().cache();
        sb_.reset();
        std::vector<int> left;
        for (int i = 0; i < 100; i++) {
            left = snapdrv::processes_mentioning(root);
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes left";
    }

    e2e::Sandbox& sb() { return *sb_; }

    // quorvel [options] ENGINE -interaction=nonstopmode [tex options] thesis
    e2e::Run build(const std::vector<std::string>& options = {}, const std::vector<std::string>& tex = {}) {
        return sb().quorvel(args(options, tex), 300);
    }
    std::vector<std::string> args(const std::vector<std::string>& options = {},
                                  const std::vector<std::string>& tex = {}) const {
        std::vector<std::string> a = options;
        a.push_back(engine_);
        a.push_back("-interaction=nonstopmode");
        a.insert(a.end(), tex.begin(), tex.end());
        a.push_back("thesis");
        return a;
    }

    void edit(const std::string& file, const std::string& from, const std::string& to) {
        std::string text = sb().read(file);
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        sb().write(file, text);
    }

    // The control folder of the thesis's snapshots.
    std::string control() {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(sb().cache() + "/quorvel/docs", ec))
            return (e.path() / "thesis-snap").string();
        return "";
    }

    // Pause number -> pid of every live holder of this thesis.
    std::map<int, int> holders() {
        std::map<int, int> out;
        for (int pid : snapdrv::holders_mentioning("QUORVEL_CTL=" + control()))
            out[std::stoi(snapdrv::proc_comm(pid).substr(13))] = pid;
        return out;
    }

    const std::string engine_;

private:
    std::unique_ptr<e2e::Sandbox> sb_;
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
    EXPECT_TRUE(has_line(first, "jumped from ~")) << dump(first);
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
    EXPECT_TRUE(has_line(four, "jumped from ~")) << dump(four);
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
    // same bytes; XeTeX's are compared in its XDV, as xdvipdfmx has a part in the PDF.
    const char* out = GetParam().xdv ? "thesis.xdv" : "thesis.pdf";
    std::string resumed = t.sb().read(out);
    std::string resumed_text = t.sb().pdf_text("thesis.pdf");
    ASSERT_FALSE(resumed.empty());
    std::vector<std::string> bare{GetParam().name, "-interaction=nonstopmode", "thesis"};
    if (GetParam().xdv) bare.insert(bare.begin() + 1, "-no-pdf");
    ASSERT_EQ(t.sb().run(bare).code, 0);
    EXPECT_TRUE(t.sb().read(out) == resumed) << out << " differs from a bare run's";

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
    t.sb().write("slow.flag", "");  // chapter 3 now takes a long time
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
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapBuild,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         name_of);

}  // namespace
