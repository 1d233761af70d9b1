// Snapshot builds of documents whose main file or command line the snapshots
// must read as TeX does: what they give is what a bare engine run gives.
#include <string>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"

namespace {

using e2e::dump;
using e2e::has_line;

// A \begin{document} that TeX never runs does not end the preamble: the text
// after it is still the preamble, and an edit there is not resumed from a
// snapshot that ran the old text.
TEST(SnapFidelity, ABeginDocumentTexNeverRunsDoesNotEndThePreamble) {
    E2E_REQUIRE("pdflatex");
    const std::string tail =
        "\\documentclass{article}\n"
        "\\newcommand{\\who}{World}\n"
        "\\begin{document}\n"
        "Hello \\who.\n"
        "\\include{chapter}\n"
        "\\end{document}\n";
    struct Case {
        const char* name;
        std::string main;
    } cases[] = {
        {"commented out by \\iffalse", "\\iffalse\n\\begin{document}\n\\fi\n" + tail},
        {"in filecontents",
         "\\begin{filecontents*}[overwrite]{sub.tex}\n\\documentclass{article}\n\\begin{document}\nSub.\n"
         "\\end{document}\n\\end{filecontents*}\n" +
             tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::DocBuild d("pdflatex", "main");
        d.sb().write("main.tex", c.main);
        d.sb().write("chapter.tex", "A chapter.\n");
        e2e::Run first = d.build();
        ASSERT_EQ(first.code, 0) << dump(first);
        d.edit("main.tex", "{World}", "{Everybody out there}");
        e2e::Run edited = d.build({"-v"});
        ASSERT_EQ(edited.code, 0) << dump(edited);
        EXPECT_EQ(d.sb().pdf_text("main.pdf").rfind("Hello Everybody out there.\n", 0), 0u)
            << d.sb().pdf_text("main.pdf");
        // A later body edit still resumes from the preamble snapshot.
        d.edit("main.tex", "Hello \\who.", "Hi \\who.");
        e2e::Run body = d.build({"-v"});
        ASSERT_EQ(body.code, 0) << dump(body);
        EXPECT_TRUE(has_line(body, "pass 1 (resumed from the preamble snapshot, ")) << dump(body);
        EXPECT_EQ(d.sb().pdf_text("main.pdf").rfind("Hi Everybody out there.\n", 0), 0u)
            << d.sb().pdf_text("main.pdf");

        // Plain builds: a cached preamble would skip to the first \begin{document}.
        e2e::Run plain = d.build({"--no-snapshots", "-f"});
        EXPECT_EQ(plain.code, 0) << dump(plain);
        EXPECT_EQ(d.sb().pdf_text("main.pdf").rfind("Hi Everybody out there.\n", 0), 0u)
            << d.sb().pdf_text("main.pdf");
    }
}

// "%&name" on the first line of the main file makes TeX load that format.
TEST(SnapFidelity, AFormatNamedOnTheFirstLineIsLoaded) {
    E2E_REQUIRE("pdflatex");
    e2e::DocBuild d("pdflatex", "doc");
    ASSERT_EQ(d.sb().run({"pdftex", "-ini", "-jobname=custom", "&pdflatex \\def\\custommacro{FROMFORMAT}\\dump"})
                  .code,
              0);
    d.sb().write("doc.tex",
                 "%&custom\n\\documentclass{article}\n\\begin{document}\nText \\custommacro.\n"
                 "\\include{chapter}\n\\end{document}\n");
    d.sb().write("chapter.tex", "A chapter.\n");
    e2e::Run r = d.build({"-v"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(e2e::own_lines(r)[0],
              "snapshots unavailable (the first line of doc.tex chooses the format); building without them.")
        << dump(r);
    EXPECT_EQ(d.sb().pdf_text("doc.pdf").rfind("Text FROMFORMAT.\n", 0), 0u) << d.sb().pdf_text("doc.pdf");
    EXPECT_TRUE(d.holders().empty());
}

// XeTeX hands -papersize on to xdvipdfmx; so do snapshot builds, which run it themselves.
TEST(SnapFidelity, XetexPaperSizeReachesThePdf) {
    E2E_REQUIRE("xelatex");
    e2e::DocBuild d("xelatex", "doc");
    d.sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\nSmall paper.\n\\include{chapter}\n"
                            "\\end{document}\n");
    d.sb().write("chapter.tex", "A chapter.\n");
    e2e::Run r = d.build({}, {"-papersize=a5"});
    ASSERT_EQ(r.code, 0) << dump(r);
    const std::string built = d.sb().read("doc.pdf");
    e2e::Run info = d.sb().run({"pdfinfo", "doc.pdf"});
    EXPECT_NE(info.out.find("419.53 x 595.28 pts"), std::string::npos) << info.out;
    ASSERT_EQ(d.sb().run({"xelatex", "-interaction=nonstopmode", "-papersize=a5", "doc"}).code, 0);
    EXPECT_TRUE(d.sb().read("doc.pdf") == built) << "the PDF differs from a bare run's";
}

// TeX reads the date once, when it starts, and a snapshot keeps it: a snapshot
// of another day would print that day's \today where a bare run prints today's.
TEST(SnapFidelity, SnapshotsOfAnotherDayAreNotResumed) {
    E2E_REQUIRE("pdflatex");
    e2e::DocBuild d("pdflatex", "d");
    d.sb().setenv("SOURCE_DATE_EPOCH", "", true);
    d.sb().setenv("FORCE_SOURCE_DATE", "", true);
    d.sb().write("d.tex", "\\documentclass{article}\n\\begin{document}\nToday is \\today.\n\\include{c1}\n"
                          "\\end{document}\n");
    d.sb().write("c1.tex", "Chapter.\n");
    // Twenty-six hours apart: the other day is another date whenever this runs.
    d.sb().setenv("TZ", "Etc/GMT-14");
    ASSERT_EQ(d.build().code, 0);
    d.sb().setenv("TZ", "Etc/GMT+12");
    e2e::Run same = d.build();
    EXPECT_EQ(e2e::own_lines(same), (std::vector<std::string>{"nothing changed; the output is up to date."}))
        << dump(same);

    d.edit("c1.tex", "Chapter.", "Chapter, edited.");
    e2e::Run r = d.build();
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(e2e::own_lines(r).back().rfind("the date changed since the snapshots were made; full run, no time "
                                             "saved (",
                                             0),
              0u)
        << dump(r);
    const std::string text = d.sb().pdf_text("d.pdf");
    ASSERT_EQ(d.sb().run({"pdflatex", "-interaction=nonstopmode", "-jobname=bare", "d"}).code, 0);
    EXPECT_EQ(text, d.sb().pdf_text("bare.pdf"));

    // Made today, they serve again.
    d.edit("c1.tex", "Chapter, edited.", "Chapter, edited again.");
    e2e::Run again = d.build({"-v"});
    ASSERT_EQ(again.code, 0) << dump(again);
    EXPECT_TRUE(has_line(again, "pass 1 (resumed before c1.tex, ")) << dump(again);
}

// -draftmode writes no PDF, and neither does a bare run: that is up to date.
TEST(SnapFidelity, ABuildThatWritesNoPdfIsUpToDateWithoutOne) {
    E2E_REQUIRE("pdflatex");
    e2e::DocBuild d("pdflatex", "doc");
    d.sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\nDraft.\n\\include{chapter}\n"
                            "\\end{document}\n");
    d.sb().write("chapter.tex", "A chapter.\n");
    ASSERT_EQ(d.build({}, {"-draftmode"}).code, 0);
    ASSERT_FALSE(d.sb().exists("doc.pdf"));
    e2e::Run again = d.build({}, {"-draftmode"});
    EXPECT_EQ(e2e::own_lines(again), (std::vector<std::string>{"nothing changed; the output is up to date."}))
        << dump(again);
    // Without the option the PDF is made.
    ASSERT_EQ(d.build().code, 0);
    EXPECT_TRUE(d.sb().exists("doc.pdf"));
}

// Editors on Windows save UTF-8 with a byte order mark, which XeTeX skips only at
// the start of the file TeX reads.
TEST(SnapFidelity, AByteOrderMarkStaysAtTheStartOfTheFileTexReads) {
    for (const char* engine : {"pdflatex", "lualatex", "xelatex"}) {
        if (!e2e::have_command(engine)) continue;
        SCOPED_TRACE(engine);
        e2e::DocBuild d(engine, "doc");
        d.sb().write("doc.tex", "\xEF\xBB\xBF\\documentclass{article}\n\\begin{document}\nMarked.\n"
                                "\\include{chapter}\n\\end{document}\n");
        d.sb().write("chapter.tex", "A chapter.\n");
        e2e::Run first = d.build({"-v"});
        ASSERT_EQ(first.code, 0) << dump(first);
        EXPECT_TRUE(has_line(first, "pass 1 (full run, ")) << dump(first);
        d.edit("chapter.tex", "A chapter.", "An edited chapter.");
        e2e::Run edited = d.build({"-v"});
        ASSERT_EQ(edited.code, 0) << dump(edited);
        EXPECT_TRUE(has_line(edited, "pass 1 (resumed ")) << dump(edited);
        const std::string text = d.sb().pdf_text("doc.pdf");
        ASSERT_EQ(d.sb().run({engine, "-interaction=nonstopmode", "-jobname=bare", "doc"}).code, 0);
        EXPECT_EQ(text, d.sb().pdf_text("bare.pdf"));
        EXPECT_NE(text.find("An edited chapter."), std::string::npos) << text;
    }
}

// A file the run looks for in vain and then writes itself (a package keeping
// counts for the next run) is read by a second bare run; the build runs again
// from before the look-up, and is up to date only after that.
TEST(SnapFidelity, AFileTheRunLooksForInVainAndThenWritesIsReadByTheNextPass) {
    E2E_REQUIRE("pdflatex");
    struct Case {
        const char* name;
        const char* preamble;
        const char* chapter;
        const char* rerun;  // the -v line of the rerun
    } cases[] = {
        {"preamble", "\\InputIfFileExists{counts.tex}{}{\\def\\seen{none}}\n", "",
         "counts.tex appeared, and the preamble reads it; rerunning in full."},
        {"chapter", "", "\\InputIfFileExists{counts.tex}{}{\\def\\seen{none}}\n",
         "references changed; rerunning from the preamble snapshot."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::DocBuild d("pdflatex", "doc");
        d.sb().write("doc.tex", std::string("\\documentclass{article}\n") + c.preamble +
                                    "\\begin{document}\n\\include{chapter}\n\\end{document}\n");
        d.sb().write("chapter.tex", std::string(c.chapter) +
                                        "Seen: \\seen.\n\\newwrite\\counts\\immediate\\openout\\counts=counts.tex\n"
                                        "\\immediate\\write\\counts{\\string\\def\\string\\seen{3}}\n"
                                        "\\immediate\\closeout\\counts\n");
        e2e::Run first = d.build({"-v"});
        ASSERT_EQ(first.code, 0) << dump(first);
        EXPECT_TRUE(has_line(first, c.rerun)) << dump(first);
        const std::string text = d.sb().pdf_text("doc.pdf");
        EXPECT_NE(text.find("Seen: 3."), std::string::npos) << text;
        ASSERT_EQ(d.sb().run({"pdflatex", "-interaction=nonstopmode", "-jobname=bare", "doc"}).code, 0);
        EXPECT_EQ(text, d.sb().pdf_text("bare.pdf"));
        e2e::Run again = d.build();
        EXPECT_EQ(e2e::own_lines(again), (std::vector<std::string>{"nothing changed; the output is up to date."}))
            << dump(again);
    }
}

}  // namespace
