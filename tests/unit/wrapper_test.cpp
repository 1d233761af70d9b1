/*
 * Checks how the wrapper, the file TeX reads in place of the main file, is made and when it has to
 * change. The main text is split after the line of \begin{document}, a pause macro is put in front
 * of it, and the result is written only if it differs from what is there. The command, the macro
 * and the preamble go into one hash and the body into another, so a change can be told apart by
 * its place. The body is also scanned for \include files, and paths that TeX would not read back
 * unchanged are refused for the pause file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sha256/sha256.h"
#include "snapshot/wrapper.h"

#include "files_test_util.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so bytes compare exactly. A file that cannot be opened gives an empty string and
// no failure of its own.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// On failure the test goes on with a zeroed record, so the checks after it compare against 0.
struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

const std::string kPause = "/c/doc-snap/quorvelpause";

}  // namespace

TEST(PauseMacro, TextAroundThePath) {
    std::string m = pause_macro_text(kPause);
    EXPECT_EQ(m,
              "\\def\\quorvelpause{\\openin15=\"\\detokenize{/c/doc-snap/quorvelpause}\"\\relax"
              "\\closein15}\\AddToHook{begindocument/before}{\\quorvelpause}"
              "\\AddToHook{include/before}{\\quorvelpause}");
    // The path starts after 41 fixed characters and is followed by 107, so the macro's length
    // depends on the path's length alone.
    EXPECT_EQ(m.find(kPause), 41u);
    EXPECT_EQ(m.size() - 41 - kPause.size(), 107u);
    // A line end here would push the main text down by one, and TeX's line numbers would no longer
    // fit the main file.
    EXPECT_NE(m.back(), '\n');
}

TEST(PauseMacro, WrapperIsMacroThenMainTextWithNothingBetween) {
    std::string m = pause_macro_text(kPause);
    EXPECT_EQ(wrapper_content(m, "x"), m + "x");
    EXPECT_EQ(wrapper_content(m, ""), m);
    // A byte order mark has to stay at the very start of the file, so the macro goes in behind it.
    // Two of its three bytes are no mark and count as ordinary text.
    EXPECT_EQ(wrapper_content(m, "\xEF\xBB\xBFx"), "\xEF\xBB\xBF" + m + "x");
    EXPECT_EQ(wrapper_content(m, "\xEF\xBBx"), m + "\xEF\xBBx");
}

TEST(SplitMainText, CutsAfterTheLineOfBeginDocument) {
    // The cut is at the end of the line and not right after the command, so " hi" belongs to the
    // preamble. Without a line end the body is empty, and a \begin{document} behind a percent sign
    // does not count.
    auto p = split_main_text("\\documentclass{article}\n\\begin{document} hi\nbody\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->preamble, "\\documentclass{article}\n\\begin{document} hi\n");
    EXPECT_EQ(p->body, "body\n");
    auto last = split_main_text("a\n\\begin{document}");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->preamble, "a\n\\begin{document}");
    EXPECT_EQ(last->body, "");
    EXPECT_FALSE(split_main_text("% \\begin{document}\nno"));
}

TEST(WriteWrapper, WritesOnlyWhenTheContentChangesAndKeepsTheFile) {
    TempDir t;
    std::string cache = t.path("cache/docs/doc-123");
    std::string wrapper = cache + "/doc.quorvel.tex";
    std::string m = pause_macro_text(kPause);

    EXPECT_EQ(write_wrapper(cache, wrapper, m, "A\\begin{document}\nB\n"), WrapperWrite::Written);
    EXPECT_EQ(slurp(wrapper), m + "A\\begin{document}\nB\n");
    // The cache folder and its parents did not exist; the folder is made readable for its owner
    // alone.
    EXPECT_EQ(stat_of(cache).st_mode & 0777, 0700u);

    // Unchanged: left alone, modification time and all.
    struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    // A time far in the past makes any rewrite show up, even one within the same clock tick.
    ASSERT_EQ(::utimensat(AT_FDCWD, wrapper.c_str(), old_times, 0), 0);
    EXPECT_EQ(write_wrapper(cache, wrapper, m, "A\\begin{document}\nB\n"), WrapperWrite::Unchanged);
    EXPECT_EQ(stat_of(wrapper).st_mtim.tv_sec, 1000);

    // A change after \begin{document}, to a shorter text: rewritten in place, so an
    // engine that holds the wrapper open reads the new body.
    ino_t ino = stat_of(wrapper).st_ino;
    EXPECT_EQ(write_wrapper(cache, wrapper, m, "A\\begin{document}\n"), WrapperWrite::Written);
    // The new text is shorter than the old, so this fails if the file is written over without
    // being cut to its new length.
    EXPECT_EQ(slurp(wrapper), m + "A\\begin{document}\n");
    EXPECT_EQ(stat_of(wrapper).st_ino, ino);
}

TEST(WriteWrapper, ACutWriteLeavesNoWrapper) {
    TempDir t;
    std::string cache = t.path("cache");
    std::string wrapper = cache + "/doc.quorvel.tex";
    std::string m = pause_macro_text(kPause);
    ASSERT_EQ(write_wrapper(cache, wrapper, m, "old\\begin{document}\n"), WrapperWrite::Written);

    // A file size limit below the wrapper's size cuts the write, as a full disk would.
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that write_wrapper can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // The macro and three bytes of the main text still fit, so the write gets partly through
    // before it fails.
    small.rlim_cur = m.size() + 3;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    WrapperWrite got = write_wrapper(cache, wrapper, m, "a longer main text\\begin{document}\n");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(got, WrapperWrite::Failed);
    // The earlier, complete wrapper is gone as well: after a failed write no file is left under
    // this name.
    EXPECT_FALSE(fs::exists(wrapper)) << "a cut wrapper was left for the engine to read";
}

TEST(PrepareWrapper, NoBeginDocumentWritesNothing) {
    TempDir t;
    std::string wrapper = t.path("cache/doc.quorvel.tex");
    EXPECT_FALSE(prepare_wrapper({"pdflatex", "doc"}, "\\relax\n", "/d", t.path("cache"), wrapper, kPause));
    EXPECT_FALSE(fs::exists(wrapper));
}

TEST(PrepareWrapper, FillsEveryValue) {
    TempDir t;
    std::string wrapper = t.path("cache/doc.quorvel.tex");
    std::string main = "pre\n\\begin{document}\n\\include{ch1}\n";
    auto r = prepare_wrapper({"pdflatex", "doc"}, main, "/d", t.path("cache"), wrapper, kPause);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->macro, pause_macro_text(kPause));
    EXPECT_EQ(slurp(wrapper), r->macro + main);
    EXPECT_EQ(r->includes, std::vector<std::string>{"/d/ch1.tex"});
    // The body starts after the line of \begin{document}, so only the \include line is hashed
    // here; that line itself is part of the preamble in the next check.
    EXPECT_EQ(r->body_hash, sha256_hex("\\include{ch1}\n"));
    EXPECT_EQ(r->wrap_hash, wrap_hash({"pdflatex", "doc"}, r->macro, "pre\n\\begin{document}\n"));
    EXPECT_EQ(r->written, WrapperWrite::Written);
}

TEST(ScanIncludes, Table) {
    struct Case {
        const char* body;
        std::vector<std::string> want;
    };
    // At most one \include counts per line, the first with a name in it, and a percent sign before
    // it hides it even when written \%. Blanks around the name and quotes within it go away, .tex
    // is added unless the name ends with it, and the path is joined to /d and tidied. The closing
    // brace has to be on the same line. One literal is split after \x80 because the c of ch1 would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"\\include{ch1}\n", {"/d/ch1.tex"}},
        {"\\include {ch1}\n", {"/d/ch1.tex"}},
        {"\\include\t\f\r{ch1}", {"/d/ch1.tex"}},
        {"\\include{  ch1 }\n", {"/d/ch1.tex"}},
        {"\\include{\xe3\x80\x80" "ch1\xc2\xa0}\n", {"/d/ch1.tex"}},  // Unicode blanks trimmed
        {"\\include{ch1.tex}\n", {"/d/ch1.tex"}},
        {"\\include{.tex}\n", {"/d/.tex"}},
        {"\\include{tex}\n", {"/d/tex.tex"}},
        {"\\include{parts/ch1}\n", {"/d/parts/ch1.tex"}},
        {"\\include{\"my parts/ch1\"}\n", {"/d/my parts/ch1.tex"}},
        {"\\include{my\" \"ch1.tex}\n", {"/d/my ch1.tex"}},
        {"\\include{../up/./ch1}\n", {"/up/ch1.tex"}},
        {"\\include{/abs/ch1}\n", {"/abs/ch1.tex"}},
        {"\\include{a}\\include{b}\n", {"/d/a.tex"}},
        {"x \\include{a}\n\n\\include{b}\n", {"/d/a.tex", "/d/b.tex"}},
        {"% \\include{a}\n", {}},
        {"\\% \\include{a}\n", {}},
        {"\\includeonly{a}\n", {}},
        {"\\includegraphics{a}\n", {}},
        {"\\include{}\n", {}},
        {"\\include{a\n}\n", {}},
        {"\\include{}\\include{b}\n", {"/d/b.tex"}},
        {"\\include{x\xff}\n", {"/d/x\xef\xbf\xbd.tex"}},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters and odd bytes, so a failing row can be read in
        // the output.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.body)));
        EXPECT_EQ(scan_includes("/d", c.body), c.want);
    }
}

TEST(Hashes, BodyHashIsTheDigestOfTheBody) {
    // These are the well-known SHA-256 digests of the empty text and of "abc", so nothing else is
    // mixed into the hash.
    EXPECT_EQ(body_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(body_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashes, WrapHashLayout) {
    std::string m = pause_macro_text(kPause);
    EXPECT_EQ(wrap_hash({"pdflatex", "doc"}, m, "P"),
              sha256_hex(std::string("pdflatex\0doc\0", 13) + m + std::string(1, '\0') + "P"));
}

TEST(Hashes, SensitiveToTheRightThings) {
    const std::string m = pause_macro_text(kPause);
    const std::vector<std::string> cmd = {"pdflatex", "doc"};
    // Splits and hashes as a build would, so each row below changes one thing in the input and
    // shows which of the two hashes notices.
    auto both = [&](const std::vector<std::string>& c, const std::string& macro, const std::string& main) {
        auto p = split_main_text(main);
        EXPECT_TRUE(p);
        return std::make_pair(wrap_hash(c, macro, p->preamble), body_hash(p->body));
    };
    const std::string main = "pre\n\\begin{document}\nbody\n";
    auto base = both(cmd, m, main);
    EXPECT_EQ(both(cmd, m, main), base) << "not stable";

    struct Case {
        const char* name;
        std::pair<std::string, std::string> other;
        bool wrap_changes, body_changes;
    };
    // The second row has the same letters cut into other words, which only the zero byte after
    // each word tells apart. In the last row the word body moves up to the line of
    // \begin{document}, so the preamble gains it, the body loses it and both hashes change.
    const Case cases[] = {
        {"an argument", both({"pdflatex", "-synctex=1", "doc"}, m, main), true, false},
        {"same text split into other words", both({"pdflatex d", "oc"}, m, main), true, false},
        {"the pause path", both(cmd, pause_macro_text("/other/quorvelpause"), main), true, false},
        {"the preamble", both(cmd, m, "pre2\n\\begin{document}\nbody\n"), true, false},
        {"the body", both(cmd, m, "pre\n\\begin{document}\nbody2\n"), false, true},
        {"text moved from body to preamble", both(cmd, m, "pre\n\\begin{document} body\n\n"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.other.first != base.first, c.wrap_changes);
        EXPECT_EQ(c.other.second != base.second, c.body_changes);
    }
}

TEST(PauseMacro, PathsTeXCannotReadUnchanged) {
    // Each was tried with pdflatex, xelatex and lualatex: the usable ones pause,
    // the others stop the run with an error or never open the pause file.
    struct Case {
        const char* path;
        bool usable;
    };
    // The path stands in quotes inside \detokenize{...}. There a percent sign starts a comment, a
    // # is doubled, a lone brace upsets the balance, a quote ends the name, ^^41 turns into A, and
    // a tab or a second blank is lost. A single blank, a single ^ and bytes of UTF-8 come through.
    const Case cases[] = {
        {"/home/u/.cache/quorvel/docs/doc-1/doc-snap/quorvelpause", true},
        {"/a b/quorvelpause", true},
        {"/a~b$c&d_e'f^g/quorvelpause", true},
        {"/caf\xc3\xa9/quorvelpause", true},
        {"/a%b/quorvelpause", false},
        {"/a#b/quorvelpause", false},
        {"/a{b/quorvelpause", false},
        {"/a}b/quorvelpause", false},
        {"/a\\b/quorvelpause", false},
        {"/a\"b/quorvelpause", false},
        {"/a^^41b/quorvelpause", false},
        {"/a  b/quorvelpause", false},
        {"/a\tb/quorvelpause", false},
        {"/a\nb/quorvelpause", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.path)));
        EXPECT_EQ(pause_path_usable(c.path), c.usable);
    }
}
