// Every build ends, with TeX's exit code and what a bare run gives: a resumed
// engine goes on with the state it paused in (whatever its holder did since,
// such as waiting through the end of an image save), on all three engines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"
#include "snap_driver.h"

namespace {

using e2e::dump;
using e2e::Engine;
using e2e::has_line;

constexpr int kBuildTimeout = 120;  // a build that takes longer has hung

const char kBiblatex[] =
    "\\documentclass{article}\n"
    "\\usepackage{biblatex}\n"
    "\\addbibresource{refs.bib}\n"
    "\\begin{document}\n"
    "\\cite{knuth} WORD.\n"
    "\\end{document}\n";
const char kBib[] = "@book{knuth, author={Donald Knuth}, title={The TeXbook}, year=1984, publisher={AW}}\n";

class BuildEnds : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        E2E_REQUIRE(GetParam().name);
        E2E_REQUIRE("biber");
        d = std::make_unique<e2e::DocBuild>(GetParam().name, "main");
        d->sb().write("main.tex", kBiblatex);
        d->sb().write("refs.bib", kBib);
    }

    // One single run, which must end with TeX's code and a bare run's output.
    e2e::Run single(const std::string& when) {
        d->keep_for_bare();
        e2e::Run r = d->sb().quorvel(d->args({"-s", "-v"}), kBuildTimeout);
        EXPECT_FALSE(r.timed_out) << when << ": the build hung\n" << dump(r);
        EXPECT_EQ(r.code, 0) << when << "\n" << dump(r);
        if (r.code == 0) d->expect_as_bare(when);
        return r;
    }

    // The body changes, so that the next build resumes from the preamble snapshot.
    void edit(int n) {
        std::string text = d->sb().read("main.tex");
        size_t at = text.find(" WORD");
        text.replace(at, text.find('.', at) - at, " WORD" + std::to_string(n));
        d->sb().write("main.tex", text);
    }

    std::unique_ptr<e2e::DocBuild> d;
};

// A document whose references do not settle in one run, built one run at a
// time as an editor does: the resumes after the first run find the .aux at
// its end and must see its end as TeX alone does.
TEST_P(BuildEnds, SingleRunsOneAfterTheOther) {
    for (int i = 1; i <= 5; i++) single("build " + std::to_string(i));
    edit(1);
    e2e::Run r = single("after an edit");
    EXPECT_TRUE(has_line(r, "pass 1 (resumed from the preamble snapshot, ")) << dump(r);
}

// A holder waits for commands while its image is saved beside it, and a
// resumed run that ends meanwhile interrupts that wait. The save is held at its
// last step (it writes its status under a lock that the test holds), so the
// builds are certain to run while it does.
TEST_P(BuildEnds, BuildsWhileTheImageIsSaved) {
    d->sb().setenv("QUORVEL_SAVE_LIMIT", "0");
    single("first build");
    const int lock = d->hold_save();
    d->sb().setenv("QUORVEL_SAVE_LIMIT", "", true);
    for (int i = 1; i <= 3; i++) {
        edit(i);
        e2e::Run r = single("while the image is saved, build " + std::to_string(i));
        EXPECT_TRUE(has_line(r, "pass 1 (resumed from the preamble snapshot, ")) << dump(r);
        // The save asked for by the first of these builds is still running.
        EXPECT_GT(d->running_save(1), 0) << "no save running";
    }
    ::close(lock);
    const std::string status = d->control() + "/ck000.img.status";
    for (int i = 0; i < 3000 && snapdrv::slurp(status).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(snapdrv::slurp(status).rfind("ok ", 0), 0u) << snapdrv::slurp(status);
    edit(4);
    single("after the save");

    // Restored from disk, the preamble snapshot resumes the same way.
    d->reboot();
    edit(5);
    e2e::Run restored = single("restored from disk");
    EXPECT_TRUE(has_line(restored, "restored the preamble snapshot from disk (")) << dump(restored);
    edit(6);
    single("restored, then resumed again");
}

// Through latexmk, which runs biber and then TeX until it settles.
TEST_P(BuildEnds, ThroughLatexmk) {
    E2E_REQUIRE("latexmk");
    const std::string option = std::string("-") + (GetParam().name == std::string("pdflatex") ? "pdf"
                                                   : GetParam().name == std::string("lualatex") ? "lualatex"
                                                                                                : "xelatex");
    const std::vector<std::string> cmd{"latexmk", option, "-interaction=nonstopmode", "main"};
    for (int round = 1; round <= 2; round++) {
        const std::string when = "latexmk, round " + std::to_string(round);
        d->keep_for_bare();
        std::vector<std::string> args{"-v"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        e2e::Run r = d->sb().quorvel(args, 4 * kBuildTimeout);
        ASSERT_FALSE(r.timed_out) << when << ": the build hung\n" << dump(r);
        ASSERT_EQ(r.code, 0) << when << "\n" << dump(r);
        std::string script = "cd bare &&";
        for (const std::string& w : cmd) script += " '" + w + "'";
        e2e::Run bare = d->sb().run({"sh", "-c", script + " >/dev/null 2>&1"});
        ASSERT_EQ(bare.code, 0) << when << "\n" << dump(bare);
        EXPECT_EQ(d->sb().pdf_text("main.pdf"), d->sb().pdf_text("bare/main.pdf")) << when;
        EXPECT_TRUE(e2e::without_id(d->sb().read("main.pdf")) == e2e::without_id(d->sb().read("bare/main.pdf")))
            << when << ": the PDF differs from latexmk's alone";
        edit(round);
    }
}


// Removed while the build writes in it (its resume's backups).
void remove_folder(const std::string& dir) {
    std::error_code ec;
    for (int i = 0; i < 100 && std::filesystem::exists(dir); i++) std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(std::filesystem::exists(dir)) << dir;
}

// The resumed run waits at an \input of a named pipe, which the test opens for
// writing once TeX reads from it: what the case does then happens for certain
// while the continuation runs. TeX then succeeds; the build says what it could
// not do, ends with TeX's code and output, and the next build is sound.
TEST_P(BuildEnds, WhatHappensWhileAResumedRunGoesOn) {
    // XeTeX opens an input again after a first look at its encoding, which a
    // pipe cannot serve (alone, too, it reads the pipe's text cut).
    if (GetParam().xdv) GTEST_SKIP() << "no named pipe as an input of XeTeX";
    struct Case {
        const char* what;
        std::function<void(e2e::DocBuild&)> act;
        const char* said;
    } cases[] = {
        {"the holders of the last build killed",
         [](e2e::DocBuild& b) {
             for (const auto& [k, pid] : b.holders()) ::kill(pid, SIGKILL);
         },
         "snapshots ended while the build ran; the next build may run in full."},
        {"the control folder removed", [](e2e::DocBuild& b) { remove_folder(b.control()); },
         " was removed while the build ran; the next build runs in full."},
        {"the document's cache folder removed", [](e2e::DocBuild& b) { remove_folder(b.sb().doc_cache()); },
         " was removed while the build ran; the next build runs in full."},
    };
    d->sb().write("main.tex",
                  "\\documentclass{report}\n\\begin{document}\n\\include{a}\n\\include{b}\n\\end{document}\n");
    d->sb().write("a.tex", "\\chapter{A} Alpha.\n");
    d->sb().write("b.tex", "\\chapter{B} Beta, \\input{gate} WORD0.\n");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        d->sb().write("gate.tex", "gate");
        ASSERT_EQ(d->build().code, 0);
        std::filesystem::remove(d->sb().path("gate.tex"));
        ASSERT_EQ(::mkfifo(d->sb().path("gate.tex").c_str(), 0600), 0);
        d->edit("b.tex", "WORD" + std::to_string(n - 1), "WORD" + std::to_string(n));
        const int pid = d->sb().start_quorvel(d->args({"-v"}));
        const int gate = ::open(d->sb().path("gate.tex").c_str(), O_WRONLY | O_CLOEXEC);  // TeX reads it now
        ASSERT_GE(gate, 0);
        c.act(*d);
        ASSERT_EQ(::write(gate, "gate", 4), 4);
        ::close(gate);
        e2e::Run r = d->sb().finish(pid, kBuildTimeout);
        ASSERT_FALSE(r.timed_out) << dump(r);
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_TRUE(has_line(r, "pass 1 (resumed before b.tex, ")) << dump(r);
        bool said = false;
        for (const std::string& line : e2e::own_lines(r)) said = said || line.find(c.said) != std::string::npos;
        EXPECT_TRUE(said) << dump(r);
        EXPECT_NE(d->sb().pdf_text("main.pdf").find("Beta, gate WORD" + std::to_string(n)), std::string::npos)
            << d->sb().pdf_text("main.pdf");

        std::filesystem::remove(d->sb().path("gate.tex"));
        d->sb().write("gate.tex", "gate");
        d->keep_for_bare();
        e2e::Run next = d->build({"-v"});
        EXPECT_EQ(next.code, 0) << dump(next);
        d->expect_as_bare(std::string(c.what) + ", the next build", 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, BuildEnds,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         e2e::engine_name);

}  // namespace
