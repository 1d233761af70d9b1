// The analysis of TeX command lines: option scan, main name, main file and
// engine family.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/tex_command.h"
#include "common/utf8.h"

namespace {

using Words = std::vector<std::string>;

// A fresh temporary folder that is the working folder while it lives.
class InTempDir {
public:
    // The checks are EXPECT because ASSERT returns from the function, which a constructor doesn't
    // allow. If the old working folder can't be read, "/" takes its place, so that the destructor
    // still has somewhere to go.
    InTempDir() {
        char tmpl[] = "/tmp/quorvel-unit-XXXXXX";
        dir_ = mkdtemp(tmpl);
        char buf[PATH_MAX];
        old_ = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    // Leaves the folder before deleting it, so that the process isn't left in a removed working
    // folder. The error_code overload is used because an exception thrown from a destructor would
    // end the program.
    ~InTempDir() {
        EXPECT_EQ(chdir(old_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    // Takes a name relative to the temporary folder and creates the parent folders first, so
    // "ch/a.tex" works without further setup.
    void touch(const std::string& name) const {
        std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
        std::ofstream(dir_ + "/" + name) << "x";
    }

private:
    std::string dir_, old_;
};

// Sets PATH for the life of the object.
class WithPath {
public:
    // Copies the old value before setenv, which may invalidate the pointer getenv returned. The
    // environment belongs to the whole process, so two of these objects have to be destroyed in
    // reverse order of creation, as scopes do.
    explicit WithPath(const std::string& value) {
        const char* old = getenv("PATH");
        if (old) old_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~WithPath() {
        if (old_) setenv("PATH", old_->c_str(), 1);
        else unsetenv("PATH");
    }

private:
    // Empty when PATH was not set at all, which is not the same as PATH set to an empty string;
    // the destructor then unsets it.
    std::optional<std::string> old_;
};

// Reports an analysis error as a test failure and returns an empty command, so the caller carries
// on and its own checks fail as well. ASSERT can't be used in a function that returns a value.
// Tests pass raw only where the bytes typed differ from their text.
TexCommand analyze_ok(const Words& words, const Words& raw = {}) {
    auto r = analyze_tex_command(words, raw);
    if (auto* e = std::get_if<RunError>(&r)) {
        ADD_FAILURE() << "unexpected error: " << e->message;
        return {};
    }
    return std::get<TexCommand>(r);
}

TEST(TexCommandScan, JobNameAndTexLine) {
    struct Case {
        Words words;
        // No value means that no -jobname was given, while an empty string means "-jobname=" with
        // nothing after it.
        std::optional<std::string> job;
        std::string tex_line;
        std::optional<std::string> main_name;
    };
    // Options are read up to the first word that is none, and the rest is joined with blanks:
    // thesis and -halt-on-error give "thesis -halt-on-error". A single word is a name as a whole,
    // blanks included, but from several joined words only the first piece counts. A value splits
    // at its first "=", and a later -jobname replaces an earlier one. In TeX code the first \input
    // with a non-empty name decides, so "\input{}\input x" gives x.
    const Case cases[] = {
        {{"pdflatex", "-interaction", "nonstopmode", "thesis"}, {}, "thesis", "thesis"},
        {{"pdflatex", "-interaction=", "thesis"}, {}, "thesis", "thesis"},
        {{"lualatex", "--jobname=out", "thesis"}, "out", "thesis", "thesis"},
        {{"pdflatex", "-jobname", "a", "-jobname=b", "x"}, "b", "x", "x"},
        {{"pdflatex", "-jobname=", "thesis"}, "", "thesis", "thesis"},
        {{"pdflatex", "-jobname=a=b", "thesis"}, "a=b", "thesis", "thesis"},
        {{"pdflatex", "-shell-escape", "-synctex=1", "thesis"}, {}, "thesis", "thesis"},
        {{"pdflatex", "thesis", "-halt-on-error"}, {}, "thesis -halt-on-error", "thesis"},
        {{"pdflatex", "my thesis"}, {}, "my thesis", "my thesis"},
        {{"pdflatex", " thesis "}, {}, " thesis ", " thesis "},
        {{"pdflatex", "--", "thesis"}, {}, "thesis", "thesis"},
        {{"pdflatex", "-=x", "thesis"}, {}, "thesis", "thesis"},
        {{"pdflatex"}, {}, "", {}},
        {{"pdflatex", "-"}, {}, "-", "-"},
        {{"pdflatex", "", "thesis"}, {}, " thesis", "thesis"},
        {{"pdflatex", "\\nonstopmode\\input{thesis}"}, {}, "\\nonstopmode\\input{thesis}", "thesis"},
        {{"pdflatex", "\\input{ chapter one }"}, {}, "\\input{ chapter one }", "chapter"},
        {{"pdflatex", "\\relax"}, {}, "\\relax", {}},
        {{"pdflatex", "\\input{}\\input x"}, {}, "\\input{}\\input x", "x"},
        {{"pdflatex", "\\input\\relax"}, {}, "\\input\\relax", {}},
        {{"pdflatex", "\\inputx"}, {}, "\\inputx", "x"},  // a plain substring match
        {{"pdflatex", "\\inputfoo bar"}, {}, "\\inputfoo bar", "foo"},
        {{"pdflatex", "\\input", "thesis"}, {}, "\\input thesis", "thesis"},
        // TeX drops the double quotes of a file name, and keeps the blanks inside them
        // (latexmk writes \input{"%S"} in a TeX-code rule).
        {{"pdflatex", "\\input{\"thesis.tex\"}"}, {}, "\\input{\"thesis.tex\"}", "thesis.tex"},
        {{"pdflatex", "\\input \"my thesis\" \\relax"}, {}, "\\input \"my thesis\" \\relax", "my thesis"},
        {{"pdflatex", "\\input{my\" \"thesis}"}, {}, "\\input{my\" \"thesis}", "my thesis"},
        {{"pdflatex", "\\input{\"\"}\\input x"}, {}, "\\input{\"\"}\\input x", "x"},
        {{"pdflatex", "\\input{\"open"}, {}, "\\input{\"open", "open"},
        // U+3000 ideographic space separates words like a blank.
        {{"pdflatex", "a\xE3\x80\x80" "b", "c"}, {}, "a\xE3\x80\x80" "b c", "a"},
    };
    InTempDir tmp;  // no files: every main name stays unresolved
    WithPath path("/nonexistent");  // and kpsewhich is not asked
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        TexCommand t = analyze_ok(c.words);
        // The words stay as they were given; the scan only reads them.
        EXPECT_EQ(t.argv, c.words);
        EXPECT_EQ(t.job_name, c.job);
        EXPECT_EQ(t.tex_line, c.tex_line);
        EXPECT_EQ(t.main_name, c.main_name);
        EXPECT_FALSE(t.main_file);
    }
}

TEST(TexCommandScan, Errors) {
    struct Case {
        Words words;
        std::string message;
    };
    // The two kinds of message treat dashes differently. An unsupported option is shown with one
    // dash and without its value, so "---ini" becomes -ini and "--output-directory=build" becomes
    // -output-directory. An option that lacks its value is quoted as typed, so "--interaction"
    // keeps both dashes.
    const Case cases[] = {
        {{"pdflatex", "-interaction"}, "-interaction needs a value."},
        {{"pdflatex", "--interaction"}, "--interaction needs a value."},
        {{"pdflatex", "--output-directory=build", "thesis"},
         "the TeX option -output-directory is not supported yet."},
        {{"pdflatex", "-fmt=x", "thesis"}, "the TeX option -fmt is not supported yet."},
        {{"pdflatex", "---ini", "thesis"}, "the TeX option -ini is not supported yet."},
        {{"pdflatex", "&myfmt", "thesis"}, "the TeX option &myfmt is not supported yet."},
        // Option errors come first, in word order; the '&' check after the scan.
        {{"pdflatex", "-aux-directory=a", "-output-format=dvi", "x"},
         "the TeX option -aux-directory is not supported yet."},
        {{"pdflatex", "-output-format=dvi", "-jobname"},
         "the TeX option -output-format is not supported yet."},
        {{"pdflatex", "-jobname"}, "-jobname needs a value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = analyze_tex_command(c.words);
        // ASSERT, because std::get on the next line would throw if the result held a command.
        ASSERT_TRUE(std::holds_alternative<RunError>(r));
        EXPECT_EQ(std::get<RunError>(r).message, c.message);
        EXPECT_EQ(std::get<RunError>(r).code, 2);
    }
    // Names are compared byte for byte: another case is just an option without a value.
    EXPECT_TRUE(std::holds_alternative<TexCommand>(analyze_tex_command({"pdflatex", "-FMT=x", "t"})));
}

TEST(TexCommandResolve, LocalFilesFirst) {
    InTempDir tmp;
    WithPath path("/nonexistent");
    tmp.touch("thesis.tex");
    // This file competes with thesis.tex for the name "thesis", whereas "only" exists without the
    // extension and shows the fallback.
    tmp.touch("thesis");
    tmp.touch("only");
    tmp.touch("ch/a.tex");
    tmp.touch("my.notes.tex");
    // A folder that carries the .tex extension: a lookup that merely asked whether the path exists
    // would accept it.
    std::filesystem::create_directory(tmp.dir() + "/folder.tex");

    struct Case {
        std::string name;
        std::optional<std::string> file;  // relative to the folder
        std::string job;
    };
    const Case cases[] = {
        {"thesis", "thesis.tex", "thesis"},  // .tex wins over the bare name
        {"thesis.tex", "thesis.tex", "thesis"},
        {"only", "only", "only"},
        {"ch/a", "ch/a.tex", "a"},
        {"./ch/../thesis", "thesis.tex", "thesis"},
        {"my.notes", "my.notes.tex", "my.notes"},
        {"folder", {}, ""},  // a folder is no file
        {"nothing", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TexCommand t = analyze_ok({"pdflatex", c.name});
        // A name that isn't found has no job name to compare, so its row leaves that column blank
        // and the loop moves on.
        if (!c.file) {
            EXPECT_FALSE(t.main_file);
            continue;
        }
        ASSERT_TRUE(t.main_file);
        // The result is expected with links resolved, and the temporary folder may itself be
        // reached through one, so the folder is made canonical before comparing. This also covers
        // "./ch/../thesis", which must come out without its dots.
        EXPECT_EQ(*t.main_file, std::filesystem::canonical(tmp.dir()).string() + "/" + *c.file);
        // The job is the last part of the main file without its last extension: ch/a.tex gives a,
        // and my.notes.tex gives my.notes.
        EXPECT_EQ(document_job_name(t), c.job);
    }
    TexCommand named = analyze_ok({"pdflatex", "-jobname=out", "thesis"});
    EXPECT_EQ(document_job_name(named), "out");
}

TEST(TexCommandResolve, KpsewhichAnswers) {
    // The shell returns a non-zero status when the program can't be found, so machines without TeX
    // skip this test. PATH is left alone here, unlike in the neighbouring tests, because the real
    // kpsewhich has to answer.
    if (system("kpsewhich --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kpsewhich";
    InTempDir tmp;
    // This file must exist for the last check to mean anything: if the name were read as an
    // option, the printed "other.tex" would lead to a real file and a main file would be set.
    tmp.touch("other.tex");
    // A file of the TeX tree is found through kpsewhich.
    TexCommand tree = analyze_ok({"pdflatex", "\\input{article.cls}"});
    ASSERT_TRUE(tree.main_file);
    EXPECT_EQ(std::filesystem::path(*tree.main_file).filename(), "article.cls");
    // An unknown name stays without a main file.
    EXPECT_FALSE(analyze_ok({"pdflatex", "no-such-document-xyz"}).main_file);
    // A name that looks like an option of kpsewhich is never read as one:
    // "-expand-var=other.tex" would make it print "other.tex".
    EXPECT_FALSE(analyze_ok({"pdflatex", "\\input{-expand-var=other.tex}"}).main_file);
}

TEST(TexCommandResolve, NonUtf8NameIsNotLookedUpByItsText) {
    InTempDir tmp;
    WithPath path("/nonexistent");
    // A file whose name holds U+FFFD itself must not stand in for the bytes typed.
    tmp.touch("th\xEF\xBF\xBDsis.tex");
    // The first list is the text, where the invalid byte \xFF has become U+FFFD (EF BF BD in
    // UTF-8), and the second is what was typed. The file on disk matches the text exactly, so a
    // lookup by text would wrongly succeed.
    TexCommand t = analyze_ok({"pdflatex", "th\xEF\xBF\xBDsis"}, {"pdflatex", "th\xFFsis"});
    EXPECT_EQ(t.main_name, "th\xEF\xBF\xBDsis");
    EXPECT_FALSE(t.main_file);
    // The typed bytes are kept for execution, even though the text no longer shows which byte
    // stood there.
    EXPECT_EQ(t.raw_argv, (Words{"pdflatex", "th\xFFsis"}));
    // Typed as valid UTF-8, the same name is found.
    EXPECT_TRUE(analyze_ok({"pdflatex", "th\xEF\xBF\xBDsis"}).main_file);
}

TEST(TexCommandResolve, AFolderWhosePathIsNotUtf8HoldsNoMainFile) {
    InTempDir tmp;
    WithPath path("/nonexistent");
    // The builds name files by the folder's text, which names no folder here.
    std::string odd = tmp.dir() + "/d\xFF";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    ASSERT_EQ(chdir(odd.c_str()), 0);
    // Written through the exact bytes of the path, so the file does exist. The lookup below fails
    // because of the folder's name and not for want of a file.
    std::ofstream(odd + "/thesis.tex") << "x";
    EXPECT_FALSE(current_dir_text_names_it());
    TexCommand t = analyze_ok({"pdflatex", "thesis"});
    EXPECT_EQ(t.main_name, "thesis");
    EXPECT_FALSE(t.main_file);

    // The counterpart: the same command in a folder whose path is valid text finds its file, which
    // ties the earlier result to the folder.
    ASSERT_EQ(chdir(tmp.dir().c_str()), 0);
    tmp.touch("thesis.tex");
    EXPECT_TRUE(current_dir_text_names_it());
    EXPECT_TRUE(analyze_ok({"pdflatex", "thesis"}).main_file);
}

TEST(EngineFamily, ByRealExecutable) {
    // These names are compared exactly, including case. pdflatex is not among them, since such a
    // name says nothing until the file it leads to is known.
    EXPECT_EQ(family_of_executable("pdftex"), EngineFamily::Pdftex);
    EXPECT_EQ(family_of_executable("luajithbtex"), EngineFamily::Luatex);
    EXPECT_EQ(family_of_executable("xetex"), EngineFamily::Xetex);
    EXPECT_EQ(family_of_executable("pdflatex"), std::nullopt);
    EXPECT_EQ(family_of_executable("PDFTEX"), std::nullopt);

    InTempDir tmp;
    std::string bin = tmp.dir() + "/bin";
    std::filesystem::create_directory(bin);
    // Creates a stub that holds nothing but its "#!" line. The expected families come from the
    // file names, the links and the execute permission, not from what the file does.
    auto make_exe = [&](const std::string& name) {
        std::string p = bin + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n";
        chmod(p.c_str(), 0755);
    };
    make_exe("xetex");
    make_exe("luahbtex");
    make_exe("tool");
    // The target is relative, so it is looked up beside the link, in bin.
    std::filesystem::create_symlink("xetex", bin + "/xelatex");
    std::filesystem::create_symlink("luahbtex", bin + "/texlua");     // never a TeX command
    std::filesystem::create_symlink("luahbtex", bin + "/texluac");
    std::filesystem::create_symlink("xelatex", bin + "/chain");       // links are followed
    std::filesystem::create_symlink("tool", bin + "/pdftex");         // the real file decides
    // A file written by an ofstream gets no execute permission, so the search through PATH is
    // expected to pass it over despite its name.
    std::ofstream(bin + "/luatex") << "not executable";

    // PATH holds this one folder, so TeX programs installed on the machine can't answer for
    // "missing" or "luatex".
    WithPath path(bin);
    struct Case {
        std::string word;
        std::optional<EngineFamily> family;
    };
    const Case cases[] = {
        {"xelatex", EngineFamily::Xetex},
        {"chain", EngineFamily::Xetex},
        {"luahbtex", EngineFamily::Luatex},
        {bin + "/xelatex", EngineFamily::Xetex},
        {"texlua", std::nullopt},
        {bin + "/texluac", std::nullopt},
        {"pdftex", std::nullopt},
        {"luatex", std::nullopt},
        {"tool", std::nullopt},
        {"missing", std::nullopt},
    };
    // Two things decide. The chain of links is followed to its end, so chain leads over xelatex to
    // xetex and gives Xetex, while pdftex leads to tool and gives nothing. The name typed can also
    // rule a command out: texlua gives nothing although it ends at luahbtex, with or without a
    // folder in front.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(engine_family(c.word), c.family);
    }
}

TEST(TexCommandText, TexCode) {
    EXPECT_TRUE(is_tex_code("\\input{thesis}"));
    // Blanks before the backslash are skipped, and that includes U+3000, written here as three
    // bytes.
    EXPECT_TRUE(is_tex_code(" \t\xE3\x80\x80\\relax"));
    EXPECT_FALSE(is_tex_code("thesis"));
    EXPECT_FALSE(is_tex_code(" "));
    EXPECT_FALSE(is_tex_code(""));
    for (char32_t c : {U' ', U'\t', U'\v', char32_t(0x85), char32_t(0xA0), char32_t(0x2000),
                       char32_t(0x200A), char32_t(0x3000)})
        EXPECT_TRUE(is_unicode_white_space(c)) << unsigned(c);
    // U+200B lies directly after U+200A, the last blank of the range tested above, but Unicode
    // doesn't count it as white space. It guards the upper end of that range.
    for (char32_t c : {U'a', U'\\', char32_t(0x200B), char32_t(0xFFFD), char32_t(0)})
        EXPECT_FALSE(is_unicode_white_space(c)) << unsigned(c);
}

}  // namespace

namespace {

TEST(FormatOptions, TheOptionsThatChangeHowTeXRuns) {
    struct Case {
        std::vector<std::string> words;
        // Positions in words, where 0 is the command itself. A value given as a separate word is
        // listed with its option, so "-translate-file cp227.tcx" yields 1 and 2, whereas "-jobname
        // j" is passed over with its value. The scan ends at the first word that isn't an option:
        // -shell-escape after x, at position 5, is not listed.
        std::vector<std::size_t> want;
    } cases[] = {
        {{"pdflatex", "thesis"}, {}},
        {{"pdflatex", "-shell-escape", "--8bit", "-synctex=1", "thesis"}, {1, 2}},
        {{"pdflatex", "-interaction=nonstopmode", "-no-shell-escape", "-shell-restricted", "x"}, {2, 3}},
        {{"pdflatex", "-translate-file", "cp227.tcx", "-jobname", "j", "-progname=latex", "x"}, {1, 2, 5}},
        {{"xelatex", "-cnf-line=max_print_line=200", "-enable-write18", "-etex", "x", "-shell-escape"}, {1, 2, 3}},
        {{"pdflatex", "-synctex", "1", "-halt-on-error", "-file-line-error", "x"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(format_option_words(c.words), c.want) << c.words.size();
}

}  // namespace
