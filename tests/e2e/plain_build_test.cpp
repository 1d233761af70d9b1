// Plain builds through the built program with the real engines: reruns until
// the references settle, the up-to-date answer, the cached preamble format and
// when it is rebuilt, TeX errors, --single, --force and the build lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace fs = std::filesystem;

namespace {

// Loads local.sty, the package whose \localword the body prints, so the PDF text shows which
// version of it went into the output. The trailing newline keeps \begin{document} on a line of its
// own.
const char kPreamble[] = "\\documentclass{article}\n\\usepackage{local}\n";
// \ref{last} comes before its \label, so the first pass of a new document has no number to print
// and a second one is needed. The label belongs to the second \section, so the settled text reads
// "See section 2 with" followed by the expansion of \localword.
const char kBody[] =
    "\\begin{document}\nSee section~\\ref{last} with \\localword.\n"
    "\\section{First}\n\\section{Last}\\label{last}\nBODYTEXT\n\\end{document}\n";

// Puts a fresh document together for each call, leaving kBody untouched. The 8 is the length of
// "BODYTEXT". With the defaults the result is kPreamble followed by kBody. A non-empty
// extra_preamble should end in a newline, or \begin{document} would share its last line.
std::string doc_text(const std::string& body_word = "BODYTEXT", const std::string& extra_preamble = "") {
    std::string body = kBody;
    body.replace(body.find("BODYTEXT"), 8, body_word);
    return kPreamble + extra_preamble + body;
}



using e2e::count_lines;
using e2e::describe;
using e2e::has_line;

// GoogleTest makes a new fixture object for each test, so each one starts with its own Sandbox and
// the two sources written by SetUp; no test may count on a build made by another.
class PlainBuild : public ::testing::Test {
protected:
    void SetUp() override {
        sb_.write("local.sty", "\\newcommand\\localword{LOCALONE}\n");
        sb_.write("doc.tex", doc_text());
    }
    // Takes the arguments by value because it puts --no-snapshots in front of them; callers pass
    // only their own options, the engine and the document.
    e2e::Run build(std::vector<std::string> args) {
        args.insert(args.begin(), "--no-snapshots");
        return sb_.quorvel(args, 300);
    }
    e2e::Sandbox sb_;
};

TEST_F(PlainBuild, PdflatexSettlesCachesThePreambleAndIsThenUpToDate) {
    E2E_REQUIRE("pdflatex");
    e2e::Run r = build({"-v", "pdflatex", "doc"});
    ASSERT_EQ(r.code, 0) << describe(r);
    std::vector<std::string> lines = e2e::own_lines(r);
    // Has to be fatal: lines[0] is read next, and indexing an empty vector is undefined.
    ASSERT_GE(lines.size(), 3u) << describe(r);
    // rfind with position 0 can match only at the start, so this is a prefix test; it also pins
    // the order, with the format reported before any pass.
    EXPECT_EQ(lines[0].rfind("preamble cached (", 0), 0u) << describe(r);
    // The \ref to a later label needs a second pass.
    EXPECT_TRUE(has_line(r, "pass 1 (plain run with cached preamble, ")) << describe(r);
    EXPECT_TRUE(has_line(r, "pass 2 (plain run with cached preamble, ")) << describe(r);
    EXPECT_TRUE(has_line(r, "done (")) << describe(r);
    std::string text = sb_.pdf_text("doc.pdf");
    // One sentence checks two things: the 2 comes from a settled reference, LOCALONE from the
    // package loaded through the cached preamble.
    EXPECT_NE(text.find("See section 2 with LOCALONE."), std::string::npos) << text;
    std::string cache = sb_.doc_cache();
    EXPECT_TRUE(fs::exists(cache + "/doc-quorvel.fmt"));
    EXPECT_TRUE(fs::exists(cache + "/doc-fallback.json"));

    e2e::Run again = build({"pdflatex", "doc"});
    EXPECT_EQ(again.code, 0);
    // Comparing the whole list, not just looking for the line, also fails if a pass or a "done"
    // line is reported beside it.
    EXPECT_EQ(e2e::own_lines(again), (std::vector<std::string>{"nothing changed; the output is up to date."})) << describe(again);
    EXPECT_EQ(again.out.find("This is pdfTeX"), std::string::npos) << "TeX ran: " << again.out;
}

TEST_F(PlainBuild, FormatReusedForBodyEditsRebuiltForPreambleAndPackageEdits) {
    E2E_REQUIRE("pdflatex");
    ASSERT_EQ(build({"pdflatex", "doc"}).code, 0);
    std::string fmt = sb_.doc_cache() + "/doc-quorvel.fmt";
    // Reads the time from disk on each call, so comparing with the stored first value shows
    // whether the format file has been written again.
    auto fmt_time = [&] { return fs::last_write_time(fmt); };
    auto first = fmt_time();

    // A body edit: passes with the same format, no -ini run.
    sb_.write("doc.tex", doc_text("SECONDBODY"));
    e2e::Run body = build({"-v", "pdflatex", "doc"});
    ASSERT_EQ(body.code, 0) << describe(body);
    EXPECT_FALSE(has_line(body, "preamble cached")) << describe(body);
    EXPECT_TRUE(has_line(body, "pass 1 (plain run with cached preamble, ")) << describe(body);
    EXPECT_EQ(fmt_time(), first);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("SECONDBODY"), std::string::npos);

    // A preamble edit makes a new format.
    sb_.write("doc.tex", doc_text("SECONDBODY", "\\newcommand\\unused{}\n"));
    e2e::Run pre = build({"-v", "pdflatex", "doc"});
    ASSERT_EQ(pre.code, 0) << describe(pre);
    EXPECT_EQ(count_lines(pre, "preamble cached ("), 1) << describe(pre);

    // A local package that only the preamble loads: the passes never read it,
    // yet editing it must not be taken for "nothing changed".
    sb_.write("local.sty", "\\newcommand\\localword{LOCALTWO}\n");
    e2e::Run sty = build({"-v", "pdflatex", "doc"});
    ASSERT_EQ(sty.code, 0) << describe(sty);
    EXPECT_FALSE(has_line(sty, "nothing changed")) << describe(sty);
    EXPECT_EQ(count_lines(sty, "preamble cached ("), 1) << describe(sty);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("LOCALTWO"), std::string::npos) << sb_.pdf_text("doc.pdf");
    // The edited package must also have been recorded by the build before; otherwise this run
    // would see it as changed once more.
    EXPECT_EQ(e2e::own_lines(build({"pdflatex", "doc"})), (std::vector<std::string>{"nothing changed; the output is up to date."}));
}

TEST_F(PlainBuild, TexErrorEndsWithTexsCodeAndTheFormatIsSuspected) {
    E2E_REQUIRE("pdflatex");
    // The bad macro is in the body and the preamble is sound, so the format is suspected after an
    // error it did not cause.
    sb_.write("doc.tex", doc_text("\\undefinedmacro"));
    // No terminal: TeX's error prompt reads end of file and TeX stops with 1.
    e2e::Run r = build({"pdflatex", "doc"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.out.find("Undefined control sequence"), std::string::npos);
    EXPECT_EQ(e2e::own_lines(r), (std::vector<std::string>{
        "TeX stopped with an error; the next build goes without the cached preamble, in case it is the cause."}))
        << describe(r);
    EXPECT_FALSE(has_line(r, "done"));

    // Fixed: the build goes through again (without the format this once).
    sb_.write("doc.tex", doc_text("FIXED"));
    e2e::Run fixed = build({"-v", "pdflatex", "doc"});
    EXPECT_EQ(fixed.code, 0) << describe(fixed);
    // The comma straight after "run" matters: a pass that used the format says "plain run with
    // cached preamble, " and would not match.
    EXPECT_TRUE(has_line(fixed, "pass 1 (plain run, ")) << describe(fixed);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("FIXED"), std::string::npos);
}

TEST_F(PlainBuild, SingleRunsOnePassAndForceRebuildsEverything) {
    E2E_REQUIRE("pdflatex");
    e2e::Run one = build({"-s", "-v", "pdflatex", "doc"});
    ASSERT_EQ(one.code, 0) << describe(one);
    // The single pass writes the label's number to the .aux but could not yet print it, hence the
    // message about changed references.
    EXPECT_EQ(count_lines(one, "pass "), 1) << describe(one);
    EXPECT_TRUE(has_line(one, "references changed; the next run updates them.")) << describe(one);
    // Not settled, so the next build runs again and settles.
    e2e::Run next = build({"pdflatex", "doc"});
    // No source was edited since the --single run, so the unsettled reference is the only reason
    // left to build.
    EXPECT_FALSE(has_line(next, "nothing changed")) << describe(next);
    EXPECT_EQ(e2e::own_lines(build({"pdflatex", "doc"})), (std::vector<std::string>{"nothing changed; the output is up to date."}));

    // The line before has just shown the document to be up to date, so the new format and the pass
    // can only come from -f.
    e2e::Run forced = build({"-f", "-v", "pdflatex", "doc"});
    ASSERT_EQ(forced.code, 0) << describe(forced);
    EXPECT_TRUE(has_line(forced, "preamble cached (")) << describe(forced);
    EXPECT_TRUE(has_line(forced, "pass 1 (")) << describe(forced);
}

TEST_F(PlainBuild, BuildsOfOneDocumentWaitForEachOther) {
    E2E_REQUIRE("pdflatex");
    // Settles the document and leaves the lock file in its cache directory; the open below has no
    // O_CREAT and would fail without it.
    ASSERT_EQ(build({"pdflatex", "doc"}).code, 0);
    sb_.write("doc.tex", doc_text("THIRDBODY"));

    // Hold the document's lock as a running build would, start two builds,
    // then let them go: one builds, the other then finds nothing to do.
    int fd = open((sb_.doc_cache() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    int a = sb_.start_quorvel({"--no-snapshots", "pdflatex", "doc"});
    int b = sb_.start_quorvel({"--no-snapshots", "pdflatex", "doc"});
    // Gives both builds time to reach the lock. With too short a wait, the checks below would pass
    // even for a build that ignores it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // With WNOHANG, waitpid returns 0 while the child is still running and leaves it to be
    // collected later by finish; a child that had already ended would return its pid.
    EXPECT_EQ(waitpid(a, nullptr, WNOHANG), 0) << "the first build did not wait";
    EXPECT_EQ(waitpid(b, nullptr, WNOHANG), 0) << "the second build did not wait";
    close(fd);
    e2e::Run ra = sb_.finish(a), rb = sb_.finish(b);
    EXPECT_EQ(ra.code, 0) << describe(ra);
    EXPECT_EQ(rb.code, 0) << describe(rb);
    const std::string waiting = "another build of doc.tex is running; waiting for it to finish.";
    EXPECT_TRUE(has_line(ra, waiting)) << describe(ra);
    EXPECT_TRUE(has_line(rb, waiting)) << describe(rb);
    const std::string nothing = "nothing changed; the output is up to date.";
    // Either build may get the lock first, so the test counts instead of naming one: 1 means one
    // built and one found nothing to do, 0 that both built, 2 that neither did.
    EXPECT_EQ(int(has_line(ra, nothing)) + int(has_line(rb, nothing)), 1) << describe(ra) << describe(rb);
    EXPECT_NE(sb_.pdf_text("doc.pdf").find("THIRDBODY"), std::string::npos);
}

TEST_F(PlainBuild, XelatexAndLualatexBuildThePdf) {
    // XeTeX cannot dump a format once LaTeX has loaded its native fonts, so the
    // attempt is reported once and not repeated; LuaTeX never uses one.
    struct Case {
        const char* engine;
        // Whether the "can't cache this preamble" line is expected; the check below compares with
        // it, so the line must appear for xelatex and be absent for lualatex.
        bool tries_format;
    };
    for (Case c : {Case{"xelatex", true}, Case{"lualatex", false}}) {
        SCOPED_TRACE(c.engine);
        // Leaves out only the missing engine's round, so the other one is still tested.
        if (!e2e::have_command(c.engine)) continue;
        // Both rounds build a document called doc, so each gets its own sandbox; the second engine
        // then cannot find the first one's PDF or cache.
        e2e::Sandbox sb;
        sb.write("local.sty", "\\newcommand\\localword{LOCALONE}\n");
        sb.write("doc.tex", doc_text());
        e2e::Run r = sb.quorvel({"--no-snapshots", "-v", c.engine, "doc"}, 300);
        ASSERT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(has_line(r, std::string(c.engine) + " can't cache this preamble (see "), c.tries_format) << describe(r);
        EXPECT_TRUE(has_line(r, "pass 2 (plain run, ")) << describe(r);
        EXPECT_NE(sb.pdf_text("doc.pdf").find("See section 2 with LOCALONE."), std::string::npos)
            << sb.pdf_text("doc.pdf");
        // Only the body changes, so the failed caching attempt still applies to this preamble, and
        // the section number stays 2, so nothing needs another pass.
        sb.write("doc.tex", doc_text("NEWBODY"));
        e2e::Run again = sb.quorvel({"--no-snapshots", c.engine, "doc"}, 300);
        EXPECT_EQ(again.code, 0) << describe(again);
        EXPECT_EQ(e2e::own_lines(again).size(), 1u) << describe(again);  // "done" alone: no second attempt
        EXPECT_NE(sb.pdf_text("doc.pdf").find("NEWBODY"), std::string::npos);
        e2e::Run third = sb.quorvel({"--no-snapshots", c.engine, "doc"}, 300);
        EXPECT_EQ(e2e::own_lines(third), (std::vector<std::string>{"nothing changed; the output is up to date."})) << describe(third);
    }
}

TEST(TwoDocumentsOfOneFolder, BuiltAtOnceEachSettles) {
    // The other document's .aux, rewritten while this one's pass runs, is none of
    // this document's feedback: its references settle as they would alone.
    E2E_REQUIRE("pdflatex");
    for (bool snapshots : {true, false}) {
        SCOPED_TRACE(snapshots ? "with snapshots" : "--no-snapshots");
        e2e::Sandbox sb;
        // Writes a.tex and b.tex alike but for their names. \n is a TeX counter here, not a line
        // break: the loop counts it up to 1500000 to stretch each pass, so that the two builds
        // overlap.
        auto write = [&sb](const std::string& word) {
            for (const char* name : {"a", "b"})
                sb.write(std::string(name) + ".tex",
                         std::string("\\documentclass{article}\n\\begin{document}\n\\newcount\\n\\loop\\advance\\n1 "
                                     "\\ifnum\\n<1500000 \\repeat\nDocument ") +
                             name + " " + word + ", section~\\ref{s}.\n\\section{S}\\label{s}\n\\end{document}\n");
        };
        std::vector<std::string> args{"-v", "pdflatex", "-interaction=nonstopmode"};
        if (!snapshots) args.insert(args.begin(), "--no-snapshots");
        auto both = [&](const std::string& word) {
            write(word);
            std::vector<std::string> a = args, b = args;
            a.push_back("a");
            b.push_back("b");
            // Both are started before either is waited for; calling finish between the starts
            // would run them one after the other and test nothing. The pair holds a's run first,
            // whichever ends first.
            int pa = sb.start_quorvel(a), pb = sb.start_quorvel(b);
            return std::make_pair(sb.finish(pa), sb.finish(pb));
        };
        // Only prepares the .aux files. The later edit changes a word and leaves the section
        // number at 1, so one pass is enough unless the other document's files are counted.
        both("first");
        // The references are settled: one pass each.
        auto [ra, rb] = both("edited");
        for (const e2e::Run* r : {&ra, &rb}) {
            EXPECT_EQ(r->code, 0) << describe(*r);
            EXPECT_TRUE(has_line(*r, "pass 1 (")) << describe(*r);
            EXPECT_FALSE(has_line(*r, "pass 2 (")) << describe(*r);
            EXPECT_FALSE(has_line(*r, "references still changing")) << describe(*r);
        }
        EXPECT_NE(sb.pdf_text("a.pdf").find("Document a edited, section 1."), std::string::npos) << sb.pdf_text("a.pdf");
        EXPECT_NE(sb.pdf_text("b.pdf").find("Document b edited, section 1."), std::string::npos) << sb.pdf_text("b.pdf");
    }
}

TEST(PlainBuildOneLine, PreambleOnTheLineOfBeginDocumentBuildsWithoutFormat) {
    // The format would read that line again and meet \documentclass twice.
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    // There is no reference in this document, so one pass settles it.
    sb.write("one.tex", "\\documentclass{article}\\begin{document}Hello one.\\end{document}\n");
    e2e::Run r = sb.quorvel({"--no-snapshots", "pdflatex", "-interaction=nonstopmode", "one"}, 300);
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_FALSE(has_line(r, "TeX stopped with an error")) << describe(r);
    EXPECT_NE(sb.pdf_text("one.pdf").find("Hello one."), std::string::npos);
    // A build made without a format must still be recorded as complete, or this unchanged document
    // would be built again each time.
    e2e::Run again = sb.quorvel({"--no-snapshots", "pdflatex", "-interaction=nonstopmode", "one"}, 300);
    EXPECT_EQ(e2e::own_lines(again), (std::vector<std::string>{"nothing changed; the output is up to date."})) << describe(again);
}

}  // namespace
