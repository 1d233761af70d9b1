// The preload snapshot library inside the real engines: pauses before
// \begin{document} and each \include, holders, and continuations that produce
// the same output as the uninterrupted run.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "e2e_util.h"
#include "snap_doc.h"
#include "snap_driver.h"
#include "snapshot/control.h"

namespace {
namespace fs = std::filesystem;
using snapdrv::Driver;
using snapdrv::Launch;

using snapdoc::Engine;
using snapdoc::Output;
using snapdoc::kMain;
class SnapEngine : public snapdoc::SnapDoc {};

TEST_P(SnapEngine, PausesLeaveHoldersAndResumesMatchTheUninterruptedRun) {
    ASSERT_EQ(fresh(), 0) << d->terminal();
    ASSERT_EQ(fresh(), 0) << d->terminal();  // the references have settled now
    Output reference = output();
    ASSERT_NE(reference.text.find("Third chapter text."), std::string::npos) << reference;
    ASSERT_FALSE(reference.bytes.empty());
    ASSERT_NE(reference.text.find("See chapter 4 on page"), std::string::npos) << reference;

    // Pauses 0 to 3, in order, from this engine, each with its own live holder.
    std::vector<std::vector<std::string>> pauses;
    for (const std::string& line : d->event_lines()) {
        auto w = event_words(line);
        if (!w.empty() && w[0] == "pause" && w.size() == 4 && w[2] == std::to_string(engine_pid)) pauses.push_back(w);
    }
    ASSERT_EQ(pauses.size(), 4u);
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(pauses[n][1], std::to_string(n));
        int holder = d->snapshots().at(n).holder_pid;
        EXPECT_EQ(pauses[n][3], std::to_string(holder));
        EXPECT_TRUE(d->wait_holder_ready(n));
        EXPECT_EQ(snapdrv::proc_comm(holder), "quorvel-snap-" + std::to_string(n));
        EXPECT_EQ(snapdrv::proc_oom(holder), "1000");
    }
    // The engine's files were put aside at each pause and are put back to resume.
    EXPECT_FALSE(d->snapshots().at(2).files.empty());

    for (int64_t k : {2, 0}) {
        ASSERT_EQ(resume(k), 0) << "snapshot " << k << "\n" << d->terminal();
        EXPECT_EQ(output(), reference) << "resumed from snapshot " << k;
    }

    // An edit of the body: the continuation reads the rewritten wrapper from its
    // pause on, not what its stream had read ahead, and matches a fresh run of the
    // edited text (from the last snapshot, and from the preamble snapshot).
    Output last;
    for (auto [k, words] : {std::pair<int64_t, std::string>{3, "Other closing words, now longer."},
                            {0, "Closing words, edited again."}}) {
        std::string edited = kMain;
        edited.replace(edited.find("Closing words."), 14, words);
        sb.write("main.tex", edited);
        ASSERT_TRUE(d->rewrite_wrapper(argv()));
        ASSERT_EQ(resume(k), 0) << d->terminal();
        Output resumed = output();
        EXPECT_NE(resumed.text.find(words), std::string::npos) << "resumed from snapshot " << k << "\n" << resumed;
        ASSERT_EQ(fresh(), 0);
        last = output();
        EXPECT_EQ(resumed, last) << "resumed from snapshot " << k;
    }

    // Holders share the engine's stdio buffers: ending them must not flush stale
    // output into the engine's files.
    for (auto& [n, s] : d->snapshots()) {
        ASSERT_TRUE(d->send(n, "quit"));
        EXPECT_EQ(d->wait_holder_exit(s.holder_pid, 10), std::optional<int>(0));
    }
    EXPECT_EQ(output(), last);
}

TEST_P(SnapEngine, SynctexWorkFileStaysInControlFolder) {
    ASSERT_EQ(fresh({"-synctex=1"}), 0) << d->terminal();
    std::string final_file = sb.read("main.synctex.gz");
    EXPECT_FALSE(final_file.empty());
    EXPECT_FALSE(sb.exists("main.synctex(busy)"));
    EXPECT_TRUE(fs::exists(d->control() + "/main.synctex(busy)"));
    // The work file was saved at the pauses like the engine's other output files.
    bool saved = false;
    for (auto& f : d->snapshots().at(1).files) saved = saved || f.path == d->control() + "/main.synctex(busy)";
    EXPECT_TRUE(saved);
    for (auto& e : fs::directory_iterator(sb.dir()))
        EXPECT_EQ(e.path().filename().string().find(".quorvel"), std::string::npos) << e.path();
    ASSERT_EQ(resume(1), 0) << d->terminal();
    EXPECT_EQ(sb.read("main.synctex.gz"), final_file);
}

TEST_P(SnapEngine, LookUpsInVainAreRecordedPerSegment) {
    ASSERT_EQ(fresh(), 0) << d->terminal();
    std::map<std::string, std::set<int64_t>> seen;
    for (auto& r : parse_missing_records(snapdrv::slurp(d->control() + "/missing"))) {
        EXPECT_TRUE(r.path[0] != '/' || r.path.rfind(sb.dir() + "/", 0) == 0) << r.path;
        EXPECT_EQ(r.path.find("main.tex/"), std::string::npos) << r.path;  // not a missing file
        for (const char* n : {"nothere-pre", "nothere-body", "nothere-ch2"})
            if (r.path.find(n) != std::string::npos) seen[n].insert(r.counter);
    }
    // Counter 0 is the preamble, 1 the body, 3 the second included chapter.
    EXPECT_EQ(seen["nothere-pre"], std::set<int64_t>{0});
    EXPECT_EQ(seen["nothere-body"], std::set<int64_t>{1});
    EXPECT_EQ(seen["nothere-ch2"], std::set<int64_t>{3});
}

TEST_P(SnapEngine, WithoutAProgramTheEngineRunsAlone) {
    d->close_all();
    ASSERT_TRUE(d->prepare("main.tex", argv()));
    Launch l;
    l.argv = argv();
    l.output = sb.path("terminal.txt");
    int pid = d->start(l);
    EXPECT_EQ(d->wait_holder_exit(pid, 120), std::optional<int>(0)) << sb.read("terminal.txt");
    EXPECT_TRUE(snapdrv::holders_mentioning(d->control()).empty());
    EXPECT_FALSE(fs::exists(d->control() + "/cmd0"));
    EXPECT_NE(sb.read("main.log").find("Output written"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapEngine,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         e2e::engine_name);

TEST(SnapEngineLua, DocumentFilesDeletedByTeXLandInTrash) {
    E2E_REQUIRE("lualatex");
    e2e::Sandbox sb;
    sb.write("victim.txt", "keep me");
    sb.write("../outside.txt", "not ours");
    sb.write("main.tex",
             "\\documentclass{article}\n\\begin{document}\nText.\n"
             "\\directlua{os.remove('victim.txt') os.remove('../outside.txt')}\n\\end{document}\n");
    struct stat st;
    ASSERT_EQ(stat(sb.path("victim.txt").c_str(), &st), 0);
    Driver d(sb.dir(), sb.cache() + "/main-0123456789ab", "main", QUORVEL_SNAP_LIB);
    ASSERT_TRUE(d.open());
    std::vector<std::string> argv = {"lualatex", "-interaction=nonstopmode", "main.tex"};
    ASSERT_TRUE(d.prepare("main.tex", argv));
    Launch l;
    l.argv = argv;
    ASSERT_EQ(d.watch(d.start(l), true), 0) << d.terminal();
    EXPECT_FALSE(sb.exists("victim.txt"));
    EXPECT_EQ(snapdrv::slurp(d.control() + "/trash/" + std::to_string(st.st_ino)), "keep me");
    EXPECT_FALSE(fs::exists(sb.path("../outside.txt")));  // outside the working folder: deleted
}

}  // namespace
