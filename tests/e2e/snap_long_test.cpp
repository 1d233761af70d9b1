// Snapshot builds of long documents (many small \include'd chapters): what a
// pause stores must not grow with the chapters before it, a resume deep in the
// document gives what a bare run gives, also after the user cut the outputs
// by hand, and a resume that cannot use a snapshot falls back to an earlier
// one and then to a full run, each step with its reason.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"

namespace fs = std::filesystem;

namespace {

using e2e::dump;
using e2e::has_line;

std::string chapter_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%03d", i);
    return buf;
}

// A report of n one-page chapters, each referring to the one before.
class Book : public e2e::DocBuild {
public:
    Book(std::string engine, int n) : DocBuild(std::move(engine), "book") {
        std::string main = "\\documentclass{report}\n\\usepackage{hyperref}\n\\begin{document}\n\\tableofcontents\n";
        for (int i = 1; i <= n; i++) {
            const std::string c = chapter_name(i), before = chapter_name(i > 1 ? i - 1 : 1);
            main += "\\include{" + c + "}\n";
            sb().write(c + ".tex", "\\chapter{Chapter " + std::to_string(i) + "}\\label{ch:" + c + "}\nChapter " +
                                       std::to_string(i) + " follows chapter~\\ref{ch:" + before + "} on page~\\pageref{ch:" +
                                       before + "}. WORD" + std::to_string(i) + ".\n");
        }
        sb().write("book.tex", main + "\\end{document}\n");
        sb().setenv("QUORVEL_SAVE_LIMIT", "0");  // the disk image has tests of its own
    }

    std::string snapshot(int n) const {
        char buf[16];
        std::snprintf(buf, sizeof buf, "/ck%03d", n);
        return const_cast<Book*>(this)->control() + buf;
    }

    // The pauses that have a snapshot, in order: past its first tenth of a second
    // of snapshots, the engine skips those that would cost more than TeX ran.
    std::vector<int> snapshots() const {
        std::vector<int> kept;
        for (int n = 0; n <= 1000; n++)
            if (fs::exists(snapshot(n) + "/meta.json")) kept.push_back(n);
        return kept;
    }

    // A bare run in a copy of the folder, whose references the build settled.
    void bare_run(const std::string& copy) {
        fs::remove_all(sb().path(copy));
        fs::create_directories(sb().path(copy));
        for (const auto& entry : fs::directory_iterator(sb().dir()))
            if (entry.is_regular_file()) fs::copy_file(entry.path(), sb().path(copy) / entry.path().filename());
        e2e::Run r = sb().run({"sh", "-c", "cd " + copy + " && " + engine_ + " -interaction=nonstopmode book"});
        ASSERT_EQ(r.code, 0) << dump(r);
    }
};

// The bytes of every file in a folder and its subfolders.
uintmax_t folder_bytes(const std::string& dir) {
    uintmax_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) n += entry.file_size();
    return n;
}

// A log without TeX's memory statistics: the wrapper's pause macro takes a few strings.
std::string log_text(const std::string& log) {
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t lf = log.find('\n', start);
        if (lf == std::string::npos) lf = log.size();
        std::string line = log.substr(start, lf - start);
        if (line.find(" out of ") == std::string::npos) out += line + "\n";
        start = lf + 1;
    }
    return out;
}

void expect_bare_output(Book& b, const std::string& copy) {
    b.bare_run(copy);
    EXPECT_TRUE(b.sb().read("book.pdf") == b.sb().read(copy + "/book.pdf")) << "the PDF differs from a bare run's";
    EXPECT_EQ(log_text(b.sb().read("book.log")), log_text(b.sb().read(copy + "/book.log")));
}

TEST(SnapLong, APauseStoresWhatWasAddedAndAResumeGivesABareRunsOutput) {
    E2E_REQUIRE("pdflatex");
    Book b("pdflatex", 200);
    e2e::Run first = b.build();
    ASSERT_EQ(first.code, 0) << dump(first);

    // Two hundred chapters of a few milliseconds each do not pay for a snapshot
    // each, and the build says so.
    EXPECT_TRUE(has_line(first, "no snapshot at ")) << dump(first);
    const std::vector<int> kept = b.snapshots();
    // The first 32 are always kept; how many after them depends on the machine's
    // load (the snapshots' cost is wall time, TeX's is CPU time).
    ASSERT_GE(kept.size(), 33u);
    const int early = kept[10], late = kept.back();
    const int gap = late - kept[kept.size() - 2];  // the chapters the late one's part covers
    ASSERT_EQ(early, 10);

    // A late snapshot holds what TeX wrote since the one before it, chapter for
    // chapter no more than an early one, and its meta.json names its own
    // chapter's .aux and not the others.
    const uintmax_t at_early = folder_bytes(b.snapshot(early)), at_late = folder_bytes(b.snapshot(late));
    // (Numbers and the hash states' pending bytes vary in length.)
    EXPECT_LT(at_late, uintmax_t(gap) * (at_early + 512))
        << at_early << " bytes at pause " << early << ", " << at_late << " at " << late << " (" << gap << " chapters)";
    EXPECT_LT(at_late, uintmax_t(gap) * 4096u);
    std::ifstream in(b.snapshot(late) + "/meta.json");
    std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(meta.find(chapter_name(late) + ".aux"), std::string::npos) << meta;
    EXPECT_EQ(meta.find(chapter_name(early) + ".aux"), std::string::npos) << meta;

    // An edit resumes from the last snapshot before its chapter.
    int before150 = 0;
    for (int k : kept)
        if (k <= 150) before150 = k;
    b.edit("c150.tex", "WORD150", "EDITED150");
    e2e::Run edit = b.build({"-v"});
    ASSERT_EQ(edit.code, 0) << dump(edit);
    const std::string resumed = before150 == 0 ? "pass 1 (resumed from the preamble snapshot, "
                                               : "pass 1 (resumed before " + chapter_name(before150) + ".tex, ";
    EXPECT_TRUE(has_line(edit, resumed)) << resumed << dump(edit);
    EXPECT_NE(b.sb().pdf_text("book.pdf").find("EDITED150"), std::string::npos);
    expect_bare_output(b, "bare1");

    // The user cuts the log by hand: the stored content, not what the file
    // holds now, is what the resumed engine finds.
    ASSERT_EQ(::truncate(b.sb().path("book.log").c_str(), 100), 0);
    b.edit("c150.tex", "EDITED150", "AGAIN150");
    e2e::Run cut = b.build({"-v"});
    ASSERT_EQ(cut.code, 0) << dump(cut);
    EXPECT_TRUE(has_line(cut, "pass 1 (resumed ")) << dump(cut);
    expect_bare_output(b, "bare2");

    // And the main .aux, down to its first line (cut inside a line, it stops a
    // bare run too): the build reads what a bare run reads, and settles as it does.
    const std::string aux = b.sb().read("book.aux");
    b.sb().write("book.aux", aux.substr(0, aux.find('\n') + 1));
    b.edit("c150.tex", "AGAIN150", "THIRD150");
    e2e::Run aux_cut = b.build({"-v"});
    ASSERT_EQ(aux_cut.code, 0) << dump(aux_cut);
    expect_bare_output(b, "bare3");
}

// Snapshot 6 refuses (its data was cut): the resume takes the one
// before. Then every snapshot refuses (a run without quorvel replaced the
// recorder file): a full run that names the cause, and points at the debug
// output only while it is off.
TEST(SnapLong, AResumeFallsBackToEarlierSnapshotsThenToAFullRunWithItsReason) {
    E2E_REQUIRE("pdflatex");
    Book b("pdflatex", 8);
    ASSERT_EQ(b.build().code, 0);
    // Snapshot 6 (and 7: pdfTeX resumes one chapter early) cannot be read.
    for (int k : {6, 7}) std::ofstream(b.snapshot(k) + "/meta.json") << "{\"files\": ";

    b.sb().setenv("QUORVEL_DEBUG", "1");
    b.edit("c007.tex", "WORD7", "EDITED7");
    e2e::Run lower = b.build({"-v"});
    ASSERT_EQ(lower.code, 0) << dump(lower);
    EXPECT_NE(lower.err.find("resuming snapshot 6 failed (its data is missing; "), std::string::npos) << dump(lower);
    EXPECT_TRUE(has_line(lower, "pass 1 (resumed before c005.tex, ")) << dump(lower);
    EXPECT_NE(b.sb().pdf_text("book.pdf").find("EDITED7"), std::string::npos);

    struct Case {
        bool debug;
        const char *from, *to;
        std::string reason;
    } cases[] = {
        {true, "EDITED7", "DEBUG7",
         "the snapshots could not be used (book.fls was replaced or deleted); full run, no time saved ("},
        {false, "DEBUG7", "QUIET7",
         "the snapshots could not be used (book.fls was replaced or deleted; QUORVEL_DEBUG=1 shows more); full run, "
         "no time saved ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug);
        b.sb().setenv("QUORVEL_DEBUG", "1", !c.debug);
        ASSERT_EQ(b.sb().run({"sh", "-c", "cp book.fls other.fls && mv other.fls book.fls"}).code, 0);
        b.edit("c007.tex", c.from, c.to);
        e2e::Run fresh = b.build({"-v"});
        ASSERT_EQ(fresh.code, 0) << dump(fresh);
        EXPECT_EQ(e2e::own_lines(fresh).back().rfind(c.reason, 0), 0u) << dump(fresh);
        EXPECT_TRUE(has_line(fresh, "pass 1 (full run, ")) << dump(fresh);
        // The first snapshot tried says why it could not serve; the others saved
        // the same recorder file and are passed over.
        size_t failures = 0;
        for (size_t at = 0; (at = fresh.err.find(" failed (", at)) != std::string::npos; at++) failures++;
        EXPECT_EQ(failures, c.debug ? 1u : 0u) << dump(fresh);
        EXPECT_EQ(fresh.err.find(" failed (" + b.sb().path("book.fls") + " was replaced or deleted)") !=
                      std::string::npos,
                  c.debug)
            << dump(fresh);
        EXPECT_EQ(fresh.err.find("resuming snapshot 0 passed over (book.fls was replaced or deleted)") !=
                      std::string::npos,
                  c.debug)
            << dump(fresh);
    }
    expect_bare_output(b, "bare");
}

// Holders that do not answer (stopped, here) cost the build one resume's wait,
// not one for each snapshot below the change; the full run then replaces them.
TEST(SnapLong, StoppedHoldersCostTheBuildOneWait) {
    E2E_REQUIRE("pdflatex");
    Book b("pdflatex", 9);
    ASSERT_EQ(b.build().code, 0);
    std::map<int, int> stopped = b.holders();
    ASSERT_EQ(stopped.size(), 10u);
    for (const auto& [k, pid] : stopped) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    b.sb().setenv("QUORVEL_DEBUG", "1");
    b.edit("c009.tex", "WORD9", "EDITED9");
    e2e::Run r = b.build({"-v"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(e2e::count_lines(r, "pass "), 1) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 1 (full run, ")) << dump(r);
    EXPECT_EQ(e2e::own_lines(r).back().rfind("the snapshots could not be used (they did not answer); full run", 0), 0u)
        << dump(r);
    size_t unanswered = 0;
    for (size_t at = 0; (at = r.err.find("failed (it did not answer)", at)) != std::string::npos; at++) unanswered++;
    EXPECT_EQ(unanswered, 1u) << dump(r);
    EXPECT_NE(b.sb().pdf_text("book.pdf").find("EDITED9"), std::string::npos);
    for (const auto& [k, pid] : stopped) EXPECT_TRUE(e2e::wait_gone(pid, 10)) << "holder " << k << " still there";

    // The new holders serve the next edit.
    b.edit("c009.tex", "EDITED9", "AGAIN9");
    e2e::Run next = b.build({"-v"});
    ASSERT_EQ(next.code, 0) << dump(next);
    EXPECT_TRUE(has_line(next, "pass 1 (resumed before c009.tex, ")) << dump(next);
    expect_bare_output(b, "bare");
}

// A full run says why also when reruns follow it: a preamble edit together
// with a new reference takes two passes.
TEST(SnapLong, AFullRunFollowedByRerunsStillSaysWhy) {
    E2E_REQUIRE("pdflatex");
    Book b("pdflatex", 4);
    ASSERT_EQ(b.build().code, 0);
    b.edit("book.tex", "\\usepackage{hyperref}", "\\usepackage{hyperref}% edited");
    b.edit("c002.tex", "WORD2", "WORD2 before section~\\ref{sec:new}");
    b.edit("c003.tex", "WORD3", "\\section{New}\\label{sec:new}WORD3");
    e2e::Run r = b.build({"-v"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(has_line(r, "pass 2 (resumed from the preamble snapshot, ")) << dump(r);
    EXPECT_EQ(e2e::own_lines(r).back().rfind("the preamble changed; full run: ", 0), 0u) << dump(r);
    EXPECT_NE(b.sb().pdf_text("book.pdf").find("before section 3.1"), std::string::npos);
}

}  // namespace
