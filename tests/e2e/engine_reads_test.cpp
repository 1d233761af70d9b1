// What an engine reads beyond its recorder file, through the built program
// with the real engines, for snapshot and plain builds: a font XeTeX's font
// libraries load, a local font luaotfload checks by its size and date, the date
// or size of a file TeX asks for without reading it, a variable Lua reads, the
// output of a command read through a pipe. After each one changes, the build
// gives what a bare run gives.
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
    // Undoes what the case left outside its sandbox.
    std::function<void(e2e::DocBuild&)> cleanup = nullptr;
};

// A font file of TeX's own trees, its bytes.
std::string tex_font(const std::string& name) {
    e2e::Sandbox sb;
    std::string path = sb.run({"kpsewhich", name}).out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time, as touch -d does.
void set_time(e2e::DocBuild& d, const std::string& file, const std::string& when) {
    ASSERT_EQ(d.sb().run({"touch", "-d", when, file}).code, 0);
}

// A name of the sandbox's own for a local font: luaotfload caches a font's
// metrics under its file name, in lower case, in a cache that every test shares.
std::string own_font_name(e2e::DocBuild& d) {
    std::string name = "qv";
    for (char c : d.sb().dir())
        if (std::isalnum(static_cast<unsigned char>(c))) name += char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Removes the metrics luaotfload cached for the font from its cache folders.
void remove_font_cache(e2e::DocBuild& d) {
    std::string folders = d.sb().run({"kpsewhich", "-var-value", "TEXMFCACHE"}).out;
    while (!folders.empty() && folders.back() == '\n') folders.pop_back();
    for (size_t start = 0; start <= folders.size();) {
        size_t end = std::min(folders.find(':', start), folders.size());
        const std::string otl = folders.substr(start, end - start) + "/luatex-cache/generic/fonts/otl/";
        for (const char* ext : {".lua", ".luc"}) ::unlink((otl + own_font_name(d) + ext).c_str());
        start = end + 1;
    }
}

std::vector<ReadCase> cases() {
    return {
        {"XetexFontReplaced", "xelatex", {},
         "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{myfont.otf}\n\\begin{document}\n"
         "Some text.\n\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().write("myfont.otf", tex_font("lmroman10-regular.otf")); },
         [](e2e::DocBuild& d) { d.sb().write("myfont.otf", tex_font("lmsans10-regular.otf")); },
         "LMRoman10-Regular", "LMSans10-Regular", true},
        // luaotfload checks the font's size and date against its cache in the
        // preamble; the file itself is read only when it is embedded, at the end.
        {"LuatexFontReplaced", "lualatex", {},
         "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{LOCAL.otf}[Path=./]\n"
         "\\begin{document}\nSome text.\n\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) {
             d.edit("doc.tex", "LOCAL", own_font_name(d));
             d.sb().write(own_font_name(d) + ".otf", tex_font("lmroman10-regular.otf"));
         },
         [](e2e::DocBuild& d) { d.sb().write(own_font_name(d) + ".otf", tex_font("lmsans10-regular.otf")); },
         "LMRoman10-Regular", "LMSans10-Regular", true, remove_font_cache},
        // Dates and sizes TeX asks for without reading the file.
        {"PdftexFileDateAfterATouch", "pdflatex", {},
         "\\documentclass{article}\n\\begin{document}\nDate \\pdffilemoddate{data.txt}.\n\\include{c1}\n"
         "\\end{document}\n",
         [](e2e::DocBuild& d) {
             d.sb().write("data.txt", "data");
             set_time(d, "data.txt", "2020-01-01 00:00 UTC");
         },
         [](e2e::DocBuild& d) { set_time(d, "data.txt", "2021-06-01 00:00 UTC"); }, "Date D:20200101000000Z.",
         "Date D:20210601000000Z."},
        {"LuatexFileSize", "lualatex", {},
         "\\documentclass{article}\n\\usepackage{pdftexcmds}\n\\begin{document}\n\\makeatletter\n"
         "Size \\pdf@filesize{data.txt}.\n\\makeatother\n\\include{c1}\n\\end{document}\n",
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "abc"); },
         [](e2e::DocBuild& d) { d.sb().write("data.txt", "abcdef"); }, "Size 3.", "Size 6."},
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
    struct Cleanup {
        const ReadCase& c;
        e2e::DocBuild& d;
        ~Cleanup() {
            if (c.cleanup) c.cleanup(d);
        }
    } cleanup{c, d};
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
    // What the build after the change read is what it keeps (a font cache the
    // engine made anew included): the next build has nothing to do.
    e2e::Run settled = d.build(options, c.tex_options);
    EXPECT_TRUE(e2e::has_line(settled, "nothing changed")) << dump(settled);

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

// The engine asks for the size of every file it looks for (LaTeX's
// \IfFileExists, \include's search for its file before the pause in front of
// it) and for the date of the fonts it checks against a cache; only a look at a
// file's size or date that no reading of it came with counts by them. So
// touching a chapter, a file read whole or the main file changes nothing.
TEST(EngineReadsTouch, TouchingFilesTheEngineReadChangesNothing) {
    E2E_REQUIRE("pdflatex");
    E2E_REQUIRE("lualatex");
    for (const char* engine : {"pdflatex", "lualatex"}) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(engine) + (plain ? " plain" : " snapshots"));
            e2e::DocBuild d(engine, "doc");
            d.sb().write("doc.tex", "\\documentclass{article}\n\\begin{document}\nIntro \\input{data}.\n"
                                    "\\IfFileExists{c2.tex}{Two.}{}\n\\include{c1}\n\\include{c2}\n\\end{document}\n");
            d.sb().write("c1.tex", "A chapter.\n");
            d.sb().write("c2.tex", "Another chapter.\n");
            d.sb().write("data.tex", "data");
            std::vector<std::string> options;
            if (plain) options.push_back("--no-snapshots");
            ASSERT_EQ(d.build(options).code, 0);
            for (const char* file : {"c1.tex", "c2.tex", "data.tex", "doc.tex"}) {
                set_time(d, file, "now");
                e2e::Run again = d.build(options);
                EXPECT_TRUE(e2e::has_line(again, "nothing changed")) << file << "\n" << dump(again);
            }
        }
    }
}

}  // namespace
