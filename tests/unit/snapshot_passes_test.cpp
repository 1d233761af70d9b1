// What the passes record of a run (files looked for in vain), and the texts
// the passes and the end of a build show.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/recorder.h"
#include "files_test_util.h"
#include "snapshot/finish.h"
#include "snapshot/passes.h"
#include "fallback/timing.h"
#include "messages/messages.h"

namespace {

TEST(MissingFiles, EarliestSegmentOfDocumentFilesAndTheFirstThatIsThereNow) {
    TempDir t;
    std::string doc = t.path("doc"), cache = t.path("doc/.cache");
    std::filesystem::create_directories(doc);
    t.write("doc/there.tex", "x");
    // The values name the segment in which a file was missed: "pre" for the preamble, "body", or a
    // number. The run below resumes from "2", so the entries of "2" and "5" are dropped unless
    // reported again, and those of "pre" and "1" stay.
    StringMap missing{{doc + "/old-pre.sty", "pre"}, {doc + "/old-1.tex", "1"}, {doc + "/old-2.tex", "2"},
                      {doc + "/old-5.tex", "5"}};
    // Each line holds a counter, a tab and a path. Counter 0 stands for "pre", 1 for "body", and 3
    // for segment "2". A file named twice keeps its earliest segment: fig.pdf comes with 4 and 1
    // and ends as "body". Paths outside the document directory or inside the cache are passed
    // over, as are malformed lines.
    std::optional<MissingFile> there = record_missing_files(missing,
                         "3\tlate.tex\n"
                         "1\tfig.pdf\r\n"
                         "4\tfig.pdf\n"
                         "0\t" + doc + "/abs.sty\n"
                         "0\t/usr/share/x.sty\n"
                         "0\t../outside.sty\n"
                         "0\t.cache/inside-cache.tex\n"
                         "3\tthere.tex\n"
                         "0\tthere.tex\n"
                         "no tab\n"
                         "x\tbad-counter.tex\n"
                         "7\t\n",
                         "2", doc, cache);
    // A run resumed from 2 reports segments 2, 3, ... afresh.
    EXPECT_EQ(missing, (StringMap{{doc + "/abs.sty", "pre"},
                                  {doc + "/fig.pdf", "body"},
                                  {doc + "/late.tex", "2"},
                                  {doc + "/old-1.tex", "1"},
                                  {doc + "/old-pre.sty", "pre"},
                                  {doc + "/there.tex", "pre"}}));
    // there.tex was written after the preamble looked for it: a next run reads it.
    ASSERT_TRUE(there);
    EXPECT_EQ(there->path, doc + "/there.tex");
    EXPECT_EQ(there->segment, "pre");
    StringMap none;
    // gone.tex is recorded as missing but does not exist now either, so there is nothing to
    // return.
    EXPECT_FALSE(record_missing_files(none, "1\tgone.tex\n", "pre", doc, cache));
}

// A file the preamble read and the pass then wrote: the preamble snapshot read
// another content when the file is not what it was at that read.
TEST(PreambleReads, WrittenByThePassAndStaleWhenTheyChanged) {
    TempDir t;
    const std::string doc = t.path("doc"), pause = t.path("ctl/quorvelpause");
    std::filesystem::create_directories(doc);
    const std::string cnt = t.write("doc/doc.cnt", "3\n"), bib = t.write("doc/ltex.aux", "cites");
    // The INPUT line of the pause file marks the end of the preamble. A file counts when it is
    // read before that line and written anywhere in the run: ltex.aux is written before it,
    // doc.cnt long after. style.sty is only read, doc.log only written, and body.tex is first read
    // too late.
    t.write("doc/doc.fls", "PWD " + doc + "\nINPUT doc.cnt\nINPUT ltex.aux\nOUTPUT ltex.aux\nINPUT style.sty\n"
                           "OUTPUT doc.log\nINPUT " + pause + "\nINPUT doc.aux\nOUTPUT doc.aux\nOUTPUT doc.cnt\n"
                           "INPUT body.tex\nOUTPUT body.tex\nOUTPUT doc.pdf\n");
    const std::vector<RecorderEntry> entries = parse_recorder(doc + "/doc.fls", doc);
    // Not the .aux and the file the body reads and writes, nor what TeX writes for itself.
    const std::vector<std::string> early = preamble_reads_written(entries, pause);
    // The result follows the order of reading, which decides the file named when several are
    // stale.
    EXPECT_EQ(early, (std::vector<std::string>{cnt, bib}));

    struct Case {
        const char* name;
        // The hash of each file at the time the preamble read it, with "missing" for one that was
        // not there.
        FingerprintMap at_read;
        std::optional<std::string> stale;
    } cases[] = {
        {"both as read", {{cnt, content_hash(cnt)}, {bib, content_hash(bib)}}, std::nullopt},
        {"the counts changed", {{cnt, content_hash(bib)}, {bib, content_hash(bib)}}, cnt},
        {"how it was read is not known", {{cnt, content_hash(cnt)}}, bib},
        {"looked for in vain then", {{cnt, content_hash(cnt)}, {bib, "missing"}}, bib},
    };
    // The files on disk do not change between cases; only the remembered hashes do. The first file
    // whose hash differs or is unknown is returned, and nothing when all agree.
    for (const Case& c : cases) EXPECT_EQ(stale_preamble_read(early, c.at_read, doc), c.stale) << c.name;
}

TEST(PassTexts, ResumedFileNamesAndPassMessages) {
    std::vector<std::string> includes{"/d/ch1.tex", "/d/sub/ch2.tex"};
    // A recorded name wins over the list of includes. Without one, the number counts the includes
    // from 1 and the directory is dropped: 2 gives ch2.tex. A number past the end is shown as
    // such, "#3".
    EXPECT_EQ(resumed_file_name({{"2", "named.tex"}}, includes, 2), "named.tex");
    EXPECT_EQ(resumed_file_name({}, includes, 2), "ch2.tex");
    EXPECT_EQ(resumed_file_name({}, includes, 3), "#3");
    EXPECT_EQ(pass_message(1, true, 0, "", 2.04), "pass 1 (full run, 2.0s).");
    // 0.25 lies exactly between two tenths and is shown as the even one, 0.2.
    EXPECT_EQ(pass_message(2, false, 0, "", 0.25), "pass 2 (resumed from the preamble snapshot, 0.2s).");
    EXPECT_EQ(pass_message(1, false, 4, "ch4.tex", 1.0), "pass 1 (resumed before ch4.tex, 1.0s).");
    // Pauses where the engine took no snapshot are named.
    EXPECT_EQ(pass_message(1, true, 0, "", 1.6, 281, 401), "pass 1 (full run, 1.6s; no snapshot at 281 of 401 pauses).");
    // The note on pauses goes inside the same parentheses, after the time, for resumed passes too.
    EXPECT_EQ(pass_message(2, false, 0, "", 0.5, 3, 10),
              "pass 2 (resumed from the preamble snapshot, 0.5s; no snapshot at 3 of 10 pauses).");
}

TEST(Summary, LinesForEveryKindOfBuild) {
    struct Case {
        // Seconds of one full run: measured in this build, and kept from an earlier one. Either
        // may be unknown.
        std::optional<double> now, stored;
        std::optional<std::string> reason;
        // With none, the first build must not promise that later ones will be faster.
        size_t holders;
        int passes;
        // Seconds for the whole build with all its passes, compared with the time of one full run
        // multiplied by the number of passes.
        double total;
        std::string want;
    };
    // Two passes at 10.0s would take 20.0s, so a total of 13.0s saves 7 of 20, or 35%. A time
    // measured now goes before a stored one: 0.3s and not 0.2s gives the ~0.6s for two passes. A
    // total of 9.98s against 10.0s is not called a gain, as both are shown as 10.0s.
    const Case cases[] = {
        {3.0, {}, {}, 3, 1, 3.04, "first build (3.0s); later builds start from its snapshots."},
        {3.0, {}, {}, 0, 1, 3.0, "first build (3.0s), but no snapshots made; later builds are full runs."},
        {10.0, {}, {}, 3, 2, 13.0, "jumped from ~20.0s for 2 plain runs to 13.0s (35% less time)."},
        {{}, 10.0, {}, 3, 1, 2.0, "jumped from ~10.0s for a plain run to 2.0s (80% less time)."},
        {{}, 10.0, {}, 3, 1, 9.98, "10.0s, not faster than the full run (~10.0s); plain lualatex is as fast here."},
        {{}, 2.0, {}, 3, 3, 6.0, "6.0s, not faster than 3 full runs (~6.0s); plain lualatex is as fast here."},
        {{}, {}, {}, 3, 1, 1.5, "done (1.5s)."},
        {5.0, 4.0, "the preamble changed", 3, 1, 5.1, "the preamble changed; full run, no time saved (5.1s)."},
        {5.0, 4.0, {}, 3, 1, 5.1,
         "the snapshots could not be used (QUORVEL_DEBUG=1 shows why); full run, no time saved (5.1s)."},
        // Halves go to the even percentage.
        {{}, 8.0, {}, 1, 1, 7.0, "jumped from ~8.0s for a plain run to 7.0s (12% less time)."},
        // A full run says why, also when reruns follow or no earlier build measured one.
        {0.3, 0.2, "the preamble changed", 3, 2, 0.5,
         "the preamble changed; full run: jumped from ~0.6s for 2 plain runs to 0.5s (17% less time)."},
        {0.3, 0.2, "the snapshots had ended (a reboot, a logout, or 8h without a build)", 3, 3, 1.2,
         "the snapshots had ended (a reboot, a logout, or 8h without a build); full run: 1.2s, not faster than "
         "3 full runs (~0.9s); plain lualatex is as fast here."},
        {3.0, {}, "the last build was interrupted", 3, 1, 3.0,
         "the last build was interrupted; first build (3.0s); later builds start from its snapshots."},
    };
    for (const Case& c : cases) {
        SummaryFacts f{c.now, c.stored, c.reason, c.holders, c.passes, c.total, "lualatex"};
        EXPECT_EQ(summary_line(f), c.want);
    }
}

TEST(Summary, TheReasonNamesWhyNoSnapshotServed) {
    {
        // The variable is removed for this block, so a value in the caller's environment cannot
        // change the texts.
        ScopedEnv off("QUORVEL_DEBUG", nullptr);
        EXPECT_EQ(snapshots_unusable_reason("doc.fls was replaced or deleted"),
                  "the snapshots could not be used (doc.fls was replaced or deleted; QUORVEL_DEBUG=1 shows more)");
        EXPECT_EQ(snapshots_unusable_reason(""), "the snapshots could not be used (QUORVEL_DEBUG=1 shows why)");
    }
    // With debugging already on, the hint to switch it on disappears and just the reason remains.
    ScopedEnv on("QUORVEL_DEBUG", "1");
    EXPECT_EQ(snapshots_unusable_reason("doc.fls was replaced or deleted"),
              "the snapshots could not be used (doc.fls was replaced or deleted)");
}

TEST(Summary, ReferencesAndMemory) {
    // A true first argument gives no line, even after 4 passes.
    EXPECT_FALSE(references_line(true, false, true, 4));
    EXPECT_FALSE(references_line(false, true, false, 1));
    EXPECT_EQ(references_line(false, true, true, 1), "references changed; the next run updates them.");
    EXPECT_EQ(references_line(false, false, false, 4),
              "references still changing after 4 passes; look for labels that move.");
    // No skipped pause means no line, however many pauses there were.
    EXPECT_FALSE(skipped_pauses_line(0, 12));
    EXPECT_EQ(skipped_pauses_line(281, 401),
              "no snapshot at 281 of 401 pauses: TeX ran too briefly between them for a snapshot to pay; an edit "
              "there resumes from the one before.");

    // Only the label "Pss:" with its colon counts. In the next text Pss_Anon comes first and must
    // not be taken for it, and the line ends in a carriage return.
    EXPECT_EQ(pss_kilobytes("Rss:  2000 kB\nPss:            1536 kB\nPss_Anon: 3 kB\n"), 1536u);
    EXPECT_EQ(pss_kilobytes("Pss_Anon: 3 kB\r\nPss:\t512 kB\r\n"), 512u);
    // A value that is not a number counts as 0, like a missing line, so the sum over several
    // processes can go on.
    EXPECT_EQ(pss_kilobytes("Pss: lots kB\n"), 0u);
    EXPECT_EQ(pss_kilobytes(""), 0u);
    // 2048 kB are divided by 1024 to give 2MB; the 1536 kB below make 1.5 and are shown as 2MB.
    EXPECT_EQ(memory_line(2, 1536 + 512), "2 snapshots in memory, 2MB.");
    EXPECT_EQ(memory_line(1, 1536), "1 snapshot in memory, 2MB.");
    EXPECT_EQ(memory_line(0, 0), "0 snapshots in memory, 0MB.");
}

}  // namespace

namespace {

TEST(FinishBuild, WritesTheStateCleansTheRecorderAndSetsTheActionWord) {
    TempDir t;
    SnapshotBuild b;
    b.doc_dir = t.path();
    b.job_name = "thesis";
    b.control_dir = t.path("ctl");
    b.state_path = b.control_dir + "/state.json";
    b.pause_path = b.control_dir + "/quorvelpause";
    // The pause file is listed on both sides of a real input, so the check below shows that every
    // such line goes and the rest stays.
    b.recorder_path = t.write("thesis.fls", "INPUT " + b.pause_path + "\nINPUT /a.sty\nINPUT " + b.pause_path + "\n");
    b.command_name = "pdflatex";
    std::filesystem::create_directories(b.control_dir);
    // Both rounds use the same build and queue one message each. A full run timed in this build
    // makes the action word "fresh"; without one it is "resumed".
    for (bool fresh : {true, false}) {
        b.full_time_now = fresh ? std::optional<double>(1.0) : std::nullopt;
        EXPECT_EQ(finish_snapshot_build(b, monotonic_seconds(), "wrap", true, 1), 0);
        EXPECT_EQ(current_action(), fresh ? "fresh" : "resumed");
    }
    EXPECT_EQ(read_text(b.recorder_path), "INPUT /a.sty\n");
    std::optional<std::string> state = read_text(b.state_path);
    ASSERT_TRUE(state);
    // The document has no includes, so the preamble is the only segment in the stored order.
    EXPECT_NE(state->find(R"("order": ["pre"])"), std::string::npos) << *state;
    std::vector<std::string> messages = take_messages();
    ASSERT_EQ(messages.size(), 2u);
    // The time in the text varies from run to run, so just the fixed end is compared here and the
    // fixed beginning below.
    EXPECT_TRUE(messages[0].ends_with("s), but no snapshots made; later builds are full runs.")) << messages[0];
    // The second round has neither a new nor a stored time of a full run to compare with, so the
    // summary is the plain "done". Searching backwards from position 0 finds the text only at the
    // very start.
    EXPECT_EQ(messages[1].rfind("done (", 0), 0u) << messages[1];
}

}  // namespace
