// Which files a build counts as its inputs: the files TeX writes and reads back
// (counts kept for the next run, multibib's .aux, a chapter's .aux), those the
// build removes itself (minted's), and the .aux of other documents, which TeX
// only reads. Each build gives what the engine alone gives on the same sources,
// run until its files settle (text, and the PDF byte for byte), and "nothing
// changed" only when nothing did.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"

namespace {

using e2e::dump;
using e2e::has_line;

const char kUpToDate[] = "nothing changed; the output is up to date.";

// An engine, with snapshots or plain runs.
struct Mode {
    const char* engine;
    bool plain;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.engine << (m.plain ? " plain" : " snapshots"); }
std::string mode_name(const testing::TestParamInfo<Mode>& i) {
    return std::string(i.param.engine) + (i.param.plain ? "_plain" : "_snapshots");
}

class Inputs : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        E2E_REQUIRE(GetParam().engine);
        d = std::make_unique<e2e::DocBuild>(GetParam().engine, "doc");
    }
    e2e::Run build(const std::vector<std::string>& tex = {}) {
        std::vector<std::string> options{"-v"};
        if (GetParam().plain) options.insert(options.begin(), "--no-snapshots");
        e2e::Run r = d->build(options, tex);
        EXPECT_EQ(r.code, 0) << dump(r);
        return r;
    }
    // The engine alone on a copy of the files in bare/: the script's TEX stands
    // for one run of it; by default four in a row, by which a settled document
    // has settled.
    void bare(const std::vector<std::string>& files, const std::vector<std::string>& tex = {},
              std::string script = "TEX && TEX && TEX && TEX") {
        std::string cmd = "rm -rf bare && mkdir bare && cp -r";
        for (const std::string& f : files) cmd += " '" + f + "'";
        std::string run = std::string(GetParam().engine) + " -interaction=nonstopmode";
        for (const std::string& t : tex) run += " " + t;
        run += " doc >/dev/null";
        for (size_t at; (at = script.find("TEX")) != std::string::npos;) script.replace(at, 3, run);
        e2e::Run r = d->sb().run({"sh", "-c", cmd + " bare/ && cd bare && " + script});
        ASSERT_EQ(r.code, 0) << dump(r);
    }
    void same_as_bare(const char* when) {
        const std::string text = d->sb().pdf_text("doc.pdf");
        EXPECT_FALSE(text.empty()) << when;
        EXPECT_EQ(text, d->sb().pdf_text("bare/doc.pdf")) << when;
        // LuaTeX makes the file identifier from the output's whole path, which bare/ changes.
        EXPECT_TRUE(e2e::without_id(d->sb().read("doc.pdf")) == e2e::without_id(d->sb().read("bare/doc.pdf")))
            << when << ": the PDFs differ";
    }
    std::string text() { return d->sb().pdf_text("doc.pdf"); }
    std::unique_ptr<e2e::DocBuild> d;
};

// The preamble reads what the end of the body wrote: the number of sections.
const char kCounter[] =
    "\\documentclass{article}\n"
    "\\newread\\cntin\n\\openin\\cntin=\\jobname.cnt\n"
    "\\ifeof\\cntin \\def\\lastcount{0}\\else \\read\\cntin to \\lastcount \\fi\n\\closein\\cntin\n"
    "\\newwrite\\cntout\n"
    "\\AtEndDocument{\\immediate\\openout\\cntout=\\jobname.cnt\n"
    "  \\immediate\\write\\cntout{\\arabic{section}}\\immediate\\closeout\\cntout}\n"
    "\\begin{document}\nSections: \\lastcount.\n\\section{A}\\section{B}\\section{C}\n\\end{document}\n";

class Counts : public Inputs {};

TEST_P(Counts, AFileTheRunReadsAndWritesIsAnInput) {
    d->sb().write("doc.tex", kCounter);
    build();
    bare({"doc.tex"});
    same_as_bare("first build");
    EXPECT_NE(text().find("Sections: 3"), std::string::npos) << text();
    EXPECT_TRUE(has_line(build(), kUpToDate));

    // Edited by hand: a bare run reads it.
    d->sb().write("doc.cnt", "41\n");
    e2e::Run edited = build();
    EXPECT_FALSE(has_line(edited, "nothing changed")) << dump(edited);
    same_as_bare("after the counts were edited");
    EXPECT_TRUE(has_line(build(), kUpToDate));

    // One section more: the passes write another count, which the preamble reads.
    d->edit("doc.tex", "\\section{C}", "\\section{C}\\section{D}");
    e2e::Run more = build();
    if (!GetParam().plain) {
        EXPECT_TRUE(has_line(more, "doc.cnt changed, and the preamble reads it; rerunning in full.")) << dump(more);
    }
    bare({"doc.tex"});
    same_as_bare("after a section was added");
    EXPECT_NE(text().find("Sections: 4"), std::string::npos) << text();
    EXPECT_TRUE(has_line(build(), kUpToDate));
}

INSTANTIATE_TEST_SUITE_P(Modes, Counts,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false},
                                         Mode{"pdflatex", true}, Mode{"lualatex", true}),
                         mode_name);

// minted writes \jobname.pyg and removes it in the same pass: not an output
// that disappeared.
class Minted : public Inputs {};

TEST_P(Minted, AFileTheBuildRemovedItselfIsNoOutputThatDisappeared) {
    E2E_REQUIRE("pygmentize");
    if (d->sb().run({"kpsewhich", "minted.sty"}).out.empty()) GTEST_SKIP() << "minted not installed";
    const std::vector<std::string> escape{"-shell-escape"};
    d->sb().write("doc.tex",
                  "\\documentclass{article}\n\\usepackage{minted}\n\\begin{document}\nCode:\n"
                  "\\begin{minted}{python}\ndef f(x):\n    return x + 1\n\\end{minted}\nEnd.\n\\end{document}\n");
    build(escape);
    bare({"doc.tex"}, escape, "TEX && TEX");
    same_as_bare("first build");
    EXPECT_TRUE(has_line(build(escape), kUpToDate));

    d->edit("doc.tex", "End.", "The end.");
    e2e::Run edited = build(escape);
    EXPECT_FALSE(has_line(edited, "nothing changed")) << dump(edited);
    if (!GetParam().plain) {
        EXPECT_TRUE(has_line(edited, "pass 1 (resumed from the preamble snapshot, ")) << dump(edited);
    }
    bare({"doc.tex"}, escape, "TEX && TEX");
    same_as_bare("after a body edit");
    EXPECT_TRUE(has_line(build(escape), kUpToDate));
}

INSTANTIATE_TEST_SUITE_P(Modes, Minted, testing::Values(Mode{"pdflatex", false}, Mode{"pdflatex", true}), mode_name);

// Only the document's own .aux files are judged as files it writes: another
// .aux that it reads is an input like any other.
class OtherAux : public Inputs {};

TEST_P(OtherAux, AnotherFilesAuxThatTexReadsIsAnInput) {
    struct Case {
        const char* name;
        const char* main;
        const char* other;  // the other file, or the other document it is made from
        const char* edit_from;
        const char* edit_to;
        const char* shows;  // in the PDF after the edit
    } cases[] = {
        {"data.aux read in the body", "\\documentclass{article}\\begin{document}\\input{data.aux}\\end{document}\n",
         "Old text.\n", "Old", "New", "New text."},
        {"xr-hyper: another document's .aux, read in the preamble",
         "\\documentclass{article}\n\\usepackage{xr-hyper}\n\\usepackage{hyperref}\n\\externaldocument{other}\n"
         "\\begin{document}\nSee section~\\ref{far} of the other document.\n\\end{document}\n",
         "\\documentclass{article}\n\\begin{document}\n\\section{Near}\\label{far}\n\\end{document}\n",
         "\\section{Near}", "\\section{Near}\\section{Far}", "See section 2 of the other document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool xr = std::string(c.name).rfind("xr", 0) == 0;
        if (xr && d->sb().run({"kpsewhich", "xr-hyper.sty"}).out.empty()) GTEST_SKIP() << "xr-hyper not installed";
        d->sb().write("doc.tex", c.main);
        // The other document is built by its own pdflatex run.
        const std::string other = xr ? "other.tex" : "data.aux";
        auto make_other = [&] {
            if (xr) {
                ASSERT_EQ(d->sb().run({"pdflatex", "-interaction=nonstopmode", "other"}).code, 0);
            }
        };
        d->sb().write(other, c.other);
        make_other();
        const std::vector<std::string> files{"doc.tex", xr ? "other.aux" : "data.aux"};
        build();
        bare(files);
        same_as_bare("first build");
        EXPECT_TRUE(has_line(build(), kUpToDate));

        d->edit(other, c.edit_from, c.edit_to);
        make_other();
        e2e::Run changed = build();
        EXPECT_FALSE(has_line(changed, "nothing changed")) << dump(changed);
        bare(files);
        same_as_bare("after the other file changed");
        EXPECT_NE(text().find(c.shows), std::string::npos) << text();
        EXPECT_TRUE(has_line(build(), kUpToDate));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherAux,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false},
                                         Mode{"pdflatex", true}),
                         mode_name);

// multibib reads ltex.aux in the preamble and then writes it anew: after
// bibtex, the passes run until a preamble has read what they wrote.
class Multibib : public Inputs {};

TEST_P(Multibib, APreambleReadOfAFileThePassesWriteRunsInFull) {
    E2E_REQUIRE("bibtex");
    if (d->sb().run({"kpsewhich", "multibib.sty"}).out.empty()) GTEST_SKIP() << "multibib not installed";
    d->sb().write("refs.bib", "@book{lamport, author={Leslie Lamport}, title={LaTeX}, year=1994, publisher={AW}}\n");
    d->sb().write("doc.tex",
                  "\\documentclass{article}\n\\usepackage{multibib}\n\\newcites{ltex}{Other}\n\\begin{document}\n"
                  "Other \\citeltex{lamport}.\n\\bibliographystyleltex{plain}\n\\bibliographyltex{refs}\n"
                  "\\end{document}\n");
    build();
    ASSERT_EQ(d->sb().run({"bibtex", "ltex"}).code, 0);
    e2e::Run cited = build();
    EXPECT_FALSE(has_line(cited, "references still changing")) << dump(cited);
    EXPECT_NE(text().find("Other [1]."), std::string::npos) << text();
    bare({"doc.tex", "refs.bib"}, {}, "TEX && bibtex ltex >/dev/null && TEX && TEX");
    same_as_bare("after bibtex");
    EXPECT_TRUE(has_line(build(), kUpToDate));
}

INSTANTIATE_TEST_SUITE_P(Modes, Multibib, testing::Values(Mode{"pdflatex", false}, Mode{"pdflatex", true}),
                         mode_name);

// A chapter's .aux is read in the body (through the main .aux): once it is
// deleted, the build goes on from the preamble snapshot, not from scratch.
class ChapterAux : public Inputs {};

TEST_P(ChapterAux, ADeletedChapterAuxResumes) {
    d->sb().write("doc.tex",
                  "\\documentclass{report}\n\\begin{document}\n\\tableofcontents\nSee~\\ref{two}.\n"
                  "\\include{ch1}\n\\include{ch2}\n\\include{ch3}\n\\end{document}\n");
    d->sb().write("ch1.tex", "\\chapter{One}\\label{one}\nFirst, before~\\ref{three}.\n");
    d->sb().write("ch2.tex", "\\chapter{Two}\\label{two}\nSecond, after~\\ref{one}.\n");
    d->sb().write("ch3.tex", "\\chapter{Three}\\label{three}\nThird.\n");
    build();
    ASSERT_TRUE(d->sb().exists("ch2.aux"));
    ASSERT_EQ(::unlink(d->sb().path("ch2.aux").c_str()), 0);
    e2e::Run r = build();
    if (!GetParam().plain) {
        EXPECT_TRUE(has_line(r, "pass 1 (resumed from the preamble snapshot, ")) << dump(r);
        EXPECT_FALSE(has_line(r, "pass 1 (full run, ")) << dump(r);
    } else {
        EXPECT_FALSE(has_line(r, "nothing changed")) << dump(r);
    }
    EXPECT_TRUE(d->sb().exists("ch2.aux"));
    bare({"doc.tex", "ch1.tex", "ch2.tex", "ch3.tex"});
    same_as_bare("after ch2.aux was deleted");
    EXPECT_TRUE(has_line(build(), kUpToDate));
}

INSTANTIATE_TEST_SUITE_P(Modes, ChapterAux,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false},
                                         Mode{"pdflatex", true}),
                         mode_name);

// A file a look-up did not find (\\IfFileExists) is read once it appears; plain
// builds learn of such look-ups from the preload library as snapshot builds do,
// also where the first line of the main file chooses the format.
class LateLookups : public Inputs {
protected:
    void appears_and_is_read(const std::string& first_line) {
        d->sb().write("doc.tex", first_line +
                                     "\\documentclass{article}\n\\begin{document}\n"
                                     "\\IfFileExists{extra.dat}{\\input{extra.dat}}{No extra.}\n"
                                     "\\IfFileExists{sub/extra.tex}{\\input{sub/extra.tex}}{No sub.}\n\\end{document}\n");
        build();
        bare({"doc.tex"});
        same_as_bare("first build");
        EXPECT_NE(text().find("No extra."), std::string::npos) << text();
        EXPECT_TRUE(has_line(build(), kUpToDate));

        d->sb().write("extra.dat", "Extra here.\n");
        e2e::Run extra = build();
        EXPECT_FALSE(has_line(extra, "nothing changed")) << dump(extra);
        bare({"doc.tex", "extra.dat"});
        same_as_bare("after extra.dat appeared");
        EXPECT_NE(text().find("Extra here."), std::string::npos) << text();

        d->sb().write("sub/extra.tex", "Sub here.\n");
        e2e::Run sub = build();
        EXPECT_FALSE(has_line(sub, "nothing changed")) << dump(sub);
        bare({"doc.tex", "extra.dat", "sub"});
        same_as_bare("after sub/extra.tex appeared");
        EXPECT_NE(text().find("Sub here."), std::string::npos) << text();
        EXPECT_TRUE(has_line(build(), kUpToDate));
    }
};

TEST_P(LateLookups, AFileALookUpMissedIsReadOnceItAppears) { appears_and_is_read(""); }

TEST_P(LateLookups, TheSameWhereTheFirstLineChoosesTheFormat) {
    // That builds with plain runs, with or without --no-snapshots.
    appears_and_is_read(std::string("%&") + GetParam().engine + "\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, LateLookups,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false},
                                         Mode{"pdflatex", true}, Mode{"lualatex", true}, Mode{"xelatex", true}),
                         mode_name);

// A command whose output TeX read (\\input|"cmd") is run once more before the
// build decides: the same output again makes no build, another one a build of
// the part that read it; a command that gives something new at every call runs
// again every build.
class Pipes : public Inputs {
protected:
    const std::vector<std::string> escape{"-shell-escape"};
    void write_doc(const std::string& command) {
        d->sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\nFirst part.\n\\include{c1}\n"
                                 "Read: \\input|\"" + command + "\" .\n\\end{document}\n");
        d->sb().write("c1.tex", "A chapter.\n");
    }
    void resumed_before_c1(const e2e::Run& r) {
        if (!GetParam().plain) {
            EXPECT_TRUE(has_line(r, "pass 1 (resumed before c1.tex, ")) << dump(r);
        }
    }
};

TEST_P(Pipes, ACommandRunsAgainOnlyWhenItsOutputChanged) {
    write_doc("cat data.txt");
    d->sb().write("data.txt", "ONE");
    build(escape);
    bare({"doc.tex", "c1.tex", "data.txt"}, escape);
    same_as_bare("first build");
    EXPECT_TRUE(has_line(build(escape), kUpToDate));

    d->sb().write("data.txt", "TWO");
    e2e::Run changed = build(escape);
    EXPECT_FALSE(has_line(changed, "nothing changed")) << dump(changed);
    resumed_before_c1(changed);
    bare({"doc.tex", "c1.tex", "data.txt"}, escape);
    same_as_bare("after the command's output changed");
    EXPECT_NE(text().find("Read: TWO"), std::string::npos) << text();
    EXPECT_TRUE(has_line(build(escape), kUpToDate));
}

TEST_P(Pipes, ACommandThatGivesSomethingNewAtEveryCallRunsAgainEveryBuild) {
    write_doc("cat /proc/sys/kernel/random/uuid");
    build(escape);
    std::string id = text();
    for (int i = 0; i < 2; i++) {
        e2e::Run again = build(escape);
        EXPECT_FALSE(has_line(again, "nothing changed")) << dump(again);
        resumed_before_c1(again);
        EXPECT_NE(text(), id) << "the command did not run again";
        EXPECT_NE(text().find("Read: "), std::string::npos) << text();
        id = text();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Pipes,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false},
                                         Mode{"pdflatex", true}, Mode{"lualatex", true}),
                         mode_name);

// luaotfload reads the output of "tput cols" in every lualatex preamble run with
// -shell-escape: such a document resumes and is up to date as one without.
class LuaShellEscape : public Inputs {};

TEST_P(LuaShellEscape, ResumesAndIsUpToDateAsWithoutShellEscape) {
    const std::vector<std::string> escape{"-shell-escape"};
    d->sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\nIntro.\n\\include{c1}\n\\end{document}\n");
    d->sb().write("c1.tex", "A chapter.\n");
    build(escape);
    EXPECT_TRUE(has_line(build(escape), kUpToDate));
    d->edit("c1.tex", "A chapter.", "An edited chapter.");
    e2e::Run edited = build(escape);
    if (!GetParam().plain) {
        EXPECT_TRUE(has_line(edited, "pass 1 (resumed before c1.tex, ") ||
                    has_line(edited, "pass 1 (resumed from the preamble snapshot, "))
            << dump(edited);
        EXPECT_FALSE(has_line(edited, "pass 1 (full run, ")) << dump(edited);
    }
    bare({"doc.tex", "c1.tex"}, escape);
    same_as_bare("after an edit in the body");
    EXPECT_TRUE(has_line(build(escape), kUpToDate));
}

INSTANTIATE_TEST_SUITE_P(Modes, LuaShellEscape, testing::Values(Mode{"lualatex", false}, Mode{"lualatex", true}),
                         mode_name);

// A single run that leaves the references unsettled, then an edit later in
// the document: the snapshots after the table of contents read the old .toc,
// so the next run goes on from before that read, as a bare run reads the new one.
class StaleFeedback : public Inputs {
protected:
    // The first page as the PDF shows it, without blanks: the table of
    // contents (section, page, ...) and the page's number.
    std::string contents() {
        std::string t = text(), out;
        for (char c : t.substr(0, t.find('\f')))
            if (!std::isspace(static_cast<unsigned char>(c))) out += c;
        return out;
    }
};

const char kIndexedDoc[] =
    "\\documentclass{article}\n\\usepackage{makeidx}\n\\makeindex\n\\begin{document}\n\\tableofcontents\n"
    "\\include{a}\n\\include{b}\n\\include{c}\n\\printindex\n\\end{document}\n";

TEST_P(StaleFeedback, ASnapshotThatReadAnOldTocIsNotResumedPastThatRead) {
    E2E_REQUIRE("makeindex");
    const std::vector<std::string> files{"doc.tex", "a.tex", "b.tex", "c.tex", "doc.aux", "a.aux",
                                         "b.aux",   "c.aux", "doc.toc", "doc.idx", "doc.ind"};
    auto makeindex = [&] { ASSERT_EQ(d->sb().run({"makeindex", "-q", "doc"}).code, 0); };
    d->sb().write("doc.tex", kIndexedDoc);
    d->sb().write("a.tex", "\\section{A}Alpha.\n");
    d->sb().write("b.tex", "Just a page of text.\n");
    d->sb().write("c.tex", "\\section{C}\\index{gamma}Gamma.\n");
    build();
    makeindex();
    build();
    d->edit("doc.tex", "\\include{b}", "%\\include{b}");
    e2e::Run single = d->build({"-sv"});
    ASSERT_EQ(single.code, 0) << dump(single);
    EXPECT_TRUE(has_line(single, "references changed; the next run updates them.")) << dump(single);
    makeindex();
    // The index changed after chapter c, and the .toc since the body read it.
    bare(files, {}, "TEX");
    e2e::Run next = d->build({"-sv"});
    ASSERT_EQ(next.code, 0) << dump(next);
    EXPECT_TRUE(has_line(next, "pass 1 (resumed from the preamble snapshot, ")) << dump(next);
    same_as_bare("one run after the index changed");
    EXPECT_EQ(contents(), "Contents1A22C31") << text();
}

// The same edits through latexmk, which reruns TeX and makeindex until they settle.
TEST_P(StaleFeedback, LatexmkEndsWithWhatItEndsWithAlone) {
    E2E_REQUIRE("latexmk");
    E2E_REQUIRE("makeindex");
    const std::string engine = GetParam().engine;
    const std::string option = engine == "lualatex" ? "-pdflua" : engine == "xelatex" ? "-pdfxe" : "-pdf";
    const std::vector<std::string> latexmk{"latexmk", option, "-interaction=nonstopmode", "doc"};
    d->sb().write("doc.tex", kIndexedDoc);
    d->sb().write("a.tex", "\\section{A}Alpha.\n");
    d->sb().write("b.tex", "Just a page of text.\n");
    d->sb().write("c.tex", "\\section{C}\\index{gamma}Gamma.\n");
    e2e::Run first = d->sb().quorvel(latexmk);
    ASSERT_EQ(first.code, 0) << dump(first);
    std::string alone = "latexmk " + option + " -interaction=nonstopmode doc >/dev/null 2>&1";
    bare({"doc.tex", "a.tex", "b.tex", "c.tex"}, {}, alone);
    same_as_bare("first build");
    d->edit("doc.tex", "\\include{b}", "%\\include{b}");
    d->edit("bare/doc.tex", "\\include{b}", "%\\include{b}");
    e2e::Run edited = d->sb().quorvel(latexmk);
    ASSERT_EQ(edited.code, 0) << dump(edited);
    ASSERT_EQ(d->sb().run({"sh", "-c", "cd bare && " + alone}).code, 0);
    same_as_bare("after the edit");
    EXPECT_EQ(contents(), "Contents1A22C31") << text();
}

INSTANTIATE_TEST_SUITE_P(Modes, StaleFeedback,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false}),
                         mode_name);

// A file a chapter writes and closes, which the next chapter reads and then
// writes again, deletes or renames: a resume between the two chapters finds
// it as the first one left it, as a bare run does.
class WrittenBeforeASnapshot : public Inputs {
protected:
    // What chapter 2 does to the file after reading it, in TeX for this engine.
    std::string after_reading(const std::string& what) const {
        const bool lua = std::string(GetParam().engine) == "lualatex";
        if (what == "rewrites")
            return "\\immediate\\openout\\sw=shared.dat \\immediate\\write\\sw{written by two}\\immediate\\closeout\\sw";
        if (what == "deletes") return lua ? "\\directlua{os.remove('shared.dat')}" : "\\immediate\\write18{rm shared.dat}";
        return lua ? "\\directlua{os.rename('shared.dat', 'shared.old')}" : "\\immediate\\write18{mv shared.dat shared.old}";
    }
    // Shell commands for pdfTeX and XeTeX (LuaTeX uses its own library).
    std::vector<std::string> tex_options() const {
        if (std::string(GetParam().engine) == "lualatex") return {};
        return {"-shell-escape"};
    }
};

TEST_P(WrittenBeforeASnapshot, IsPutBackAsItWasAtTheSnapshot) {
    const char* const writes = "\\chapter{One}\\immediate\\openout\\sw=shared.dat \\immediate\\write\\sw{written by one}"
                               "\\immediate\\closeout\\sw\n";
    for (const char* what : {"rewrites", "deletes", "renames"}) {
        SCOPED_TRACE(what);
        d = std::make_unique<e2e::DocBuild>(GetParam().engine, "doc");
        d->sb().write("doc.tex",
                      "\\documentclass{report}\n\\newwrite\\sw\n\\begin{document}\n\\include{chap1}\n"
                      "\\include{chap2}\n\\end{document}\n");
        d->sb().write("chap1.tex", writes);
        d->sb().write("chap2.tex", "\\chapter{Two} Text two. Read: \\input{shared.dat}. " + after_reading(what) + "\n");
        build(tex_options());
        d->edit("chap2.tex", "Text two.", "Text two edited.");
        std::vector<std::string> files{"doc.tex", "chap1.tex", "chap2.tex", "doc.aux", "chap1.aux", "chap2.aux"};
        for (const char* left : {"shared.dat", "shared.old"})
            if (d->sb().exists(left)) files.push_back(left);
        bare(files, tex_options(), "TEX");
        e2e::Run edited = build(tex_options());
        // What a shell command does to the file nobody sees: the snapshot
        // before chapter 2 cannot have it back, the one before chapter 1 needs none.
        const bool seen = std::string(what) == "rewrites" || std::string(GetParam().engine) == "lualatex";
        EXPECT_TRUE(has_line(edited, seen ? "pass 1 (resumed before chap2.tex, " : "pass 1 (resumed before chap1.tex, "))
            << dump(edited);
        EXPECT_NE(text().find("Read: written by one"), std::string::npos) << text();
        same_as_bare("after chapter 2 was edited");
    }
}

// A file a chapter writes and deletes again is gone at the next pause, though
// the user made one since: a bare run writes and deletes it first too.
TEST_P(WrittenBeforeASnapshot, IsGoneWhereItWasGone) {
    const std::string remove = std::string(GetParam().engine) == "lualatex" ? "\\directlua{os.remove('tmp.dat')}"
                                                                             : "\\immediate\\write18{rm tmp.dat}";
    d->sb().write("doc.tex",
                  "\\documentclass{report}\n\\newwrite\\sw\n\\begin{document}\n\\include{chap1}\n"
                  "\\include{chap2}\n\\end{document}\n");
    d->sb().write("chap1.tex", "\\chapter{One}\\immediate\\openout\\sw=tmp.dat \\immediate\\write\\sw{temporary}"
                               "\\immediate\\closeout\\sw " + remove + "\n");
    d->sb().write("chap2.tex", "\\chapter{Two} The file is \\IfFileExists{tmp.dat}{there}{gone}.\n");
    build(tex_options());
    ASSERT_FALSE(d->sb().exists("tmp.dat"));
    d->sb().write("tmp.dat", "made by hand\n");
    bare({"doc.tex", "chap1.tex", "chap2.tex", "doc.aux", "chap1.aux", "chap2.aux", "tmp.dat"}, tex_options(), "TEX");
    // One run: later passes from the preamble snapshot would delete it anyway.
    e2e::Run again = d->build({"-sv"}, tex_options());
    ASSERT_EQ(again.code, 0) << dump(again);
    EXPECT_TRUE(has_line(again, "pass 1 (resumed before chap2.tex, ")) << dump(again);
    EXPECT_NE(text().find("The file is gone."), std::string::npos) << text();
    same_as_bare("after the file was made by hand");
}

INSTANTIATE_TEST_SUITE_P(Modes, WrittenBeforeASnapshot,
                         testing::Values(Mode{"pdflatex", false}, Mode{"lualatex", false}, Mode{"xelatex", false}),
                         mode_name);

}  // namespace
