// A plain build with the cached preamble gives what pdflatex alone gives: the
// same PDF bytes (with SOURCE_DATE_EPOCH and FORCE_SOURCE_DATE), text and fonts,
// on the first build and after a body edit; a preamble that sets what a format
// does not keep is built without one, said once.
#include <ostream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::describe;

struct Doc {
    const char* name;      // test name
    const char* file;      // main file name (the command names it without ".tex")
    const char* preamble;  // after \documentclass{article}
    const char* body;      // holds BODY, which the edit replaces
    bool cached;           // the format is used
};

const Doc kDocs[] = {
    // The cmap package sets font attributes, which a format does not keep.
    {"cmap", "a.tex", "\\usepackage{cmap}\n\\usepackage[T1]{fontenc}\n\\usepackage{lmodern}\n",
     "Text $a^2+b^2=\\varepsilon$ fin. BODY\n", false},
    // Glyph-to-Unicode definitions are kept; ligatures and math come out the same.
    {"glyphtounicode", "a.tex", "\\input{glyphtounicode}\\pdfgentounicode=1\n\\usepackage{amsmath}\n",
     "The office fluff ffi fl. $\\sum_{i=1}^n x_i^2 = \\alpha\\beta \\neq \\varepsilon$ BODY\n", true},
    // A colour set in the preamble leaves a whatsit on the first page.
    {"colour", "a.tex", "\\usepackage{tikz}\n\\color{blue}\n",
     "Blue text \\tikz\\draw[red] (0,0) -- (1,1); BODY\n", true},
    {"pdfinfo", "a.tex", "\\pdfinfo{/Title (Info title)}\n\\pdfcatalog{/PageMode /UseNone}\n", "Text. BODY\n",
     false},
    // Marks made in the preamble reach the first page's headings.
    {"marks", "a.tex", "\\pagestyle{myheadings}\n\\markboth{LEFTMARK}{RIGHTMARK}\n",
     "One. BODY\\newpage Two.\n", true},
    // A file the preamble writes and the body reads: a format would open it only
    // when the run starts, empty.
    {"preamble_writes_a_file", "a.tex",
     "\\newwrite\\w\\immediate\\openout\\w=gen.tex \\immediate\\write\\w{Written text.}\\immediate\\closeout\\w\n",
     "Read: \\input{gen} BODY\n", false},
    {"preamble_writes_through_expl3", "a.tex",
     "\\ExplSyntaxOn\\iow_new:N\\g_t_iow\\iow_open:Nn\\g_t_iow{gen.tex}\\iow_now:Nn\\g_t_iow{Expl~text.}"
     "\\iow_close:N\\g_t_iow\\ExplSyntaxOff\n",
     "Read: \\input{gen} BODY\n", false},
    // A file opened in the preamble under a name made by a macro that changes before
    // \begin{document}: a format would open it under the new name, here the main file's.
    {"preamble_opens_under_a_name_that_changes", "a.tex",
     "\\newwrite\\w\n\\def\\name{notes}\n\\immediate\\openout\\w=\\name.tex %\n\\def\\name{a}\n",
     "Text.\\immediate\\write\\w{written} BODY\n", false},
    // A file opened in the preamble and written by the body keeps the format.
    {"index_opened_in_preamble", "a.tex", "\\usepackage{makeidx}\\makeindex\n", "Text\\index{text}. BODY\n", true},
    // The preamble's \jobname is the document's, as in a bare run, not the format's.
    {"jobname_in_preamble", "a.tex", "\\edef\\myjob{\\jobname}\n", "Job \\myjob. BODY\n", true},
    // A main file with a blank in its name, handed to TeX between quotes.
    {"blank_in_name", "my thesis.tex", "\\usepackage{amsmath}\n", "Text $x$. BODY\n", true},
};

void PrintTo(const Doc& d, std::ostream* os) { *os << d.name; }

class PlainFidelity : public ::testing::TestWithParam<Doc> {
protected:
    void SetUp() override {
        sb_.setenv("SOURCE_DATE_EPOCH", "1700000000");
        sb_.setenv("FORCE_SOURCE_DATE", "1");
    }
    void write(const std::string& word) {
        std::string body = GetParam().body;
        body.replace(body.find("BODY"), 4, word);
        std::string text =
            std::string("\\documentclass{article}\n") + GetParam().preamble + "\\begin{document}\n" + body + "\\end{document}\n";
        sb_.write(GetParam().file, text);
        sb_.write(std::string("bare/") + GetParam().file, text);
    }
    std::string stem() const {
        std::string f = GetParam().file;
        return f.substr(0, f.size() - 4);
    }
    e2e::Run build() { return sb_.quorvel({"--no-snapshots", "-v", "pdflatex", "-interaction=nonstopmode", stem()}); }
    // pdflatex alone, twice, in the folder beside.
    void bare() {
        const std::string cmd = "cd bare && for i in 1 2; do pdflatex -interaction=nonstopmode \"" + stem() +
                                "\" >/dev/null || exit 1; done";
        e2e::Run r = sb_.run({"sh", "-c", cmd});
        ASSERT_EQ(r.code, 0) << describe(r);
    }
    void same_output(const char* when) {
        const std::string pdf = stem() + ".pdf";
        EXPECT_EQ(sb_.pdf_text(pdf), sb_.pdf_text("bare/" + pdf)) << when;
        EXPECT_EQ(sb_.pdf_fonts(pdf), sb_.pdf_fonts("bare/" + pdf)) << when;
        EXPECT_FALSE(sb_.pdf_text(pdf).empty()) << when;
        EXPECT_TRUE(sb_.read(pdf) == sb_.read("bare/" + pdf)) << when << ": the PDFs differ";
    }
    e2e::Sandbox sb_;
};

TEST_P(PlainFidelity, TheSameOutputAsPdflatexAlone) {
    E2E_REQUIRE("pdflatex");
    E2E_REQUIRE("pdftotext");
    const Doc& d = GetParam();
    write("first");
    e2e::Run first = build();
    ASSERT_EQ(first.code, 0) << describe(first);
    bare();
    same_output("first build");
    EXPECT_EQ(e2e::count_lines(first, "preamble cached ("), d.cached ? 1 : 0) << describe(first);
    EXPECT_EQ(e2e::count_lines(first, "pdflatex can't cache this preamble (see "), d.cached ? 0 : 1)
        << describe(first);

    write("edited");
    e2e::Run edited = build();
    ASSERT_EQ(edited.code, 0) << describe(edited);
    bare();
    same_output("after a body edit");
    EXPECT_EQ(e2e::has_line(edited, "pass 1 (plain run with cached preamble, "), d.cached) << describe(edited);
    // Said once per preamble.
    EXPECT_FALSE(e2e::has_line(edited, "pdflatex can't cache")) << describe(edited);
    EXPECT_FALSE(e2e::has_line(edited, "preamble cached")) << describe(edited);
}

INSTANTIATE_TEST_SUITE_P(Docs, PlainFidelity, ::testing::ValuesIn(kDocs),
                         [](const ::testing::TestParamInfo<Doc>& i) { return std::string(i.param.name); });

}  // namespace
