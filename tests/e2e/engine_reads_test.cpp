// What an engine reads beyond its recorder file, through the built program
// with the real engines, for snapshot and plain builds: a font XeTeX's font
// libraries load, a variable Lua reads, the output of a command read through
// a pipe. After each one changes, the build gives what a bare run gives.
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"

namespace {

using e2e::dump;

struct ReadCase {
    const char* name;
    const char* engine;
    std::vector<std::string> tex_options;
    std::string document;
    std::function<void(e2e::DocBuild&)> before, change;
    // Shows in the PDF (its text, or its fonts) before and after the change.
    std::string seen_before, seen_after;
    bool in_fonts = false;
};

// A font file of TeX's own trees, its bytes.
std::string tex_font(const std::string& name) {
    e2e::Sandbox sb;
    std::string path = sb.run({"kpsewhich", name}).out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<ReadCase> cases() {
    return {
        {"XetexFontReplaced", "xelatex", {},
         "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{myfont.otf}\n\\begin{document}\n"
         "Some text.\n\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().write("myfont.otf", tex_font("lmroman10-regular.otf")); },
         [](e2e::DocBuild& d) { d.sb().write("myfont.otf", tex_font("lmsans10-regular.otf")); },
         "LMRoman10-Regular", "LMSans10-Regular", true},
        {"LuaReadsAVariable", "lualatex", {},
         "\\documentclass{article}\n\\begin{document}\nValue \\directlua{tex.print(os.getenv(\"QV_WORD\") or "
         "\"none\")}.\n\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().setenv("QV_WORD", "first"); },
         [](e2e::DocBuild& d) { d.sb().setenv("QV_WORD", "second"); }, "Value first.", "Value second."},
        {"LuaReadsAVariableThatWasUnset", "lualatex", {},
         "\\documentclass{article}\n\\begin{document}\n\\include{c1}\nValue \\directlua{tex.print(os.getenv("
         "\"QV_WORD\") or \"none\")}.\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().setenv("QV_WORD", "", true); },
         [](e2e::DocBuild& d) { d.sb().setenv("QV_WORD", "set"); }, "Value none.", "Value set."},
        {"PipeInTheBody", "pdflatex", {"-shell-escape"},
         "\\documentclass{article}\n\\begin{document}\n\\include{c1}\nData \\input|\"cat data.txt\" .\n"
         "\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "ONE"); },
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "TWO"); }, "Data ONE", "Data TWO"},
        {"PipeInThePreamble", "pdflatex", {"-shell-escape"},
         "\\documentclass{article}\n\\input|\"cat data.txt\"\n\\begin{document}\nData \\data.\n"
         "\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "\\def\\data{ONE}"); },
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "\\def\\data{TWO}"); }, "Data ONE", "Data TWO"},
    };
}

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class EngineReads : public testing::TestWithParam<std::tuple<ReadCase, bool>> {};

TEST_P(EngineReads, AChangeOfWhatTheEngineReadIsSeen) {
    const auto& [c, plain] = GetParam();
    E2E_REQUIRE(c.engine);
    e2e::DocBuild d(c.engine, "doc");
    d.sb().write("doc.tex", c.document);
    d.sb().write("c1.tex", "A chapter.\n");
    c.before(d);
    std::vector<std::string> options;
    if (plain) options.push_back("--no-snapshots");
    auto shows = [&](const std::string& what) {
        std::string got = c.in_fonts ? d.sb().pdf_fonts("doc.pdf") : d.sb().pdf_text("doc.pdf");
        EXPECT_NE(got.find(what), std::string::npos) << got;
    };
    e2e::Run first = d.build(options, c.tex_options);
    ASSERT_EQ(first.code, 0) << dump(first);
    shows(c.seen_before);

    c.change(d);
    e2e::Run again = d.build(options, c.tex_options);
    ASSERT_EQ(again.code, 0) << dump(again);
    EXPECT_FALSE(e2e::has_line(again, "nothing changed")) << dump(again);
    shows(c.seen_after);
    const std::string text = d.sb().pdf_text("doc.pdf"), fonts = d.sb().pdf_fonts("doc.pdf");

    std::vector<std::string> bare{c.engine, "-interaction=nonstopmode", "-jobname=bare"};
    bare.insert(bare.end(), c.tex_options.begin(), c.tex_options.end());
    bare.push_back("doc");
    ASSERT_EQ(d.sb().run(bare).code, 0);
    EXPECT_EQ(text, d.sb().pdf_text("bare.pdf"));
    EXPECT_EQ(fonts, d.sb().pdf_fonts("bare.pdf"));
}

std::string case_name(const testing::TestParamInfo<std::tuple<ReadCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Plain" : "Snapshots");
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineReads, testing::Combine(testing::ValuesIn(cases()), testing::Bool()),
                         case_name);

// A pass that read from a pipe is never "nothing changed": what the command
// prints may be other each time, though no file TeX read changed.
TEST(EngineReadsPipe, ABuildThatReadAPipeIsNeverUpToDate) {
    E2E_REQUIRE("pdflatex");
    for (bool plain : {false, true}) {
        e2e::DocBuild d("pdflatex", "doc");
        d.sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\n\\include{c1}\n"
                                "Now \\input|\"cat data.txt\" .\n\\end{document}\n");
        d.sb().write("c1.tex", "A chapter.\n");
        d.sb().write("data.txt", "X");
        std::vector<std::string> options{"-v"};
        if (plain) options.push_back("--no-snapshots");
        ASSERT_EQ(d.build(options, {"-shell-escape"}).code, 0);
        e2e::Run again = d.build(options, {"-shell-escape"});
        ASSERT_EQ(again.code, 0) << dump(again);
        EXPECT_FALSE(e2e::has_line(again, "nothing changed")) << dump(again);
        // Only the chapter after the pipe's read runs again.
        if (!plain) {
            EXPECT_TRUE(e2e::has_line(again, "pass 1 (resumed before c1.tex, ")) << dump(again);
        }
    }
}

}  // namespace
