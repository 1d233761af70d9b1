// The build decision as a pure function of the stored state and what was found
// now, and the small rules beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "files_test_util.h"
#include "holder_test_util.h"
#include "snapshot/decision.h"
#include "snapshot/launch.h"
#include "snapshot/launch.h"

namespace {

// Folder of the document in these tests. Messages name a file below it by its short name
// ("local.sty"), while "/usr/a.sty" outside it keeps its full path.
const std::string D = "/doc";

// A stored state of a settled build: inputs in "pre", "body", "1" and "2".
SnapshotState settled_state() {
    SnapshotState s;
    // The command is stored as the JSON text of the argument array, but DecisionInputs carries the
    // plain vector. The two must name the same arguments, or each case would end in "the TeX
    // command changed".
    s.command = json_string_array(std::vector<std::string>{"lualatex", "thesis"});
    s.wrap = "wrap";
    s.lib = "/lib.so";
    s.body = "body";
    // The order decides where a build resumes: "body" starts from snapshot 0, "1" from snapshot 1
    // and "2" from snapshot 2. Nothing lies before "pre", so a change there means a fresh run.
    s.order = std::vector<std::string>{"pre", "body", "1", "2"};
    // Each segment lists the files it read with their fingerprints at that time. These texts must
    // equal start_fingerprints in unchanged(), so that a case differs from a settled build just by
    // its own edit.
    s.segments = {{"pre", {{"/usr/a.sty", "1:1"}, {D + "/local.sty", "h-local"}}},
                  {"body", {{D + "/intro.tex", "h-intro"}}},
                  {"1", {{D + "/ch1.tex", "h-ch1"}}},
                  {"2", {{D + "/ch2.tex", "h-ch2"}}}};
    s.converged = true;
    s.generated = {{D + "/thesis.bbl", "h-bbl"}};
    s.tex_env = {{"TEXINPUTS", ".:"}};
    s.output = "h-pdf";
    s.day = "2026-03-01";
    // An empty map, not an unset one: with fb_read unset the state counts as that of an earlier
    // version and gives "fresh: quorvel was updated".
    s.fb_read = StringMap{};
    return s;
}

// What is found now when nothing changed, with holders 0, 1 and 2 alive.
DecisionInputs unchanged() {
    DecisionInputs in;
    in.command = {"lualatex", "thesis"};
    in.tex_env = {{"TEXINPUTS", ".:"}};
    in.wrap_hash = "wrap";
    in.library_path = "/lib.so";
    in.body_hash = "body";
    in.main_file = D + "/thesis.tex";
    in.doc_dir = D;
    // The keys are the snapshot numbers that "resume k" names. Erasing a key is how a case says
    // that this holder has ended.
    in.holders = {{0, Holder{10, "a"}}, {1, Holder{11, "b"}}, {2, Holder{12, "c"}}};
    in.start_fingerprints = {{"/usr/a.sty", "1:1"}, {D + "/local.sty", "h-local"}, {D + "/intro.tex", "h-intro"},
                             {D + "/ch1.tex", "h-ch1"}, {D + "/ch2.tex", "h-ch2"}};
    // Maps a generated file to the segment that reads it, while generated_now holds its present
    // hash. A changed thesis.bbl therefore resumes at 0; a file mapped to "pre" would force a
    // fresh build.
    in.generated = {{D + "/thesis.bbl", "body"}};
    in.generated_now = {{D + "/thesis.bbl", "h-bbl"}};
    in.main_output = "h-pdf";
    // Used as text in the reason of a lost holder 0: "or 8h without a build".
    in.lifetime = "8h";
    in.today = "2026-03-01";
    return in;
}

// One case of a table: how the state or the findings differ from a settled build.
struct Case {
    const char* name;
    // Edits both sides in place before the decision. The state is passed as the optional itself,
    // so that a case can also remove it with reset().
    std::function<void(std::optional<SnapshotState>&, DecisionInputs&)> change;
    std::string want;
};

// Turns a decision into one comparable text: the word, the snapshot number for a resume, then the
// reason if there is one. Examples are "resume 2", "uptodate" and "fresh: X changed". A wrong
// number or reason thus fails a case just as a wrong word does.
std::string describe(const BuildDecision& d) {
    std::string s(build_word_name(d.word));
    if (d.word == BuildWord::Resume) s += " " + std::to_string(d.k);
    if (d.reason) s += ": " + *d.reason;
    return s;
}

void check(const Case& c) {
    // Both sides are built anew for each case, so no edit leaks into the next one.
    std::optional<SnapshotState> s = settled_state();
    DecisionInputs n = unchanged();
    c.change(s, n);
    // EXPECT, not ASSERT, lets the rest of the table run after a failure; the case name tells
    // which row it was.
    EXPECT_EQ(describe(decide_build(s, n).decision), c.want) << c.name;
}

// Each row must end in a run from the start. The reason is compared word for word, so a changed
// message in the decision needs a change here too.
TEST(Decision, FreshBuildsAndTheirReasons) {
    const Case cases[] = {
        {"no state", [](auto& s, auto&) { s.reset(); }, "fresh"},
        {"interrupted", [](auto& s, auto&) { s->order.reset(); s->interrupted = true; s->full_time = "2.0"; },
         "fresh: the last build was interrupted"},
        {"stopped early", [](auto& s, auto&) { s->order.reset(); s->full_time = "2.0"; },
         "fresh: the last build stopped before \\begin{document}"},
        {"no order, no time", [](auto& s, auto&) { s->order.reset(); }, "fresh"},
        {"option added", [](auto&, auto& n) { n.command = {"lualatex", "-shell-escape", "thesis"}; },
         "fresh: the TeX command changed"},
        {"no command stored", [](auto& s, auto&) { s->command.reset(); }, "fresh: the TeX command changed"},
        {"search path", [](auto&, auto& n) { n.tex_env["TEXINPUTS"] = "./sty:"; }, "fresh: TEXINPUTS changed"},
        {"variable set", [](auto&, auto& n) { n.tex_env["BIBINPUTS"] = "."; }, "fresh: BIBINPUTS changed"},
        {"variable unset", [](auto&, auto& n) { n.tex_env.clear(); }, "fresh: TEXINPUTS changed"},
        {"preamble", [](auto&, auto& n) { n.wrap_hash = "other"; }, "fresh: the preamble changed"},
        {"library", [](auto&, auto& n) { n.library_path = "/new.so"; }, "fresh: quorvel was updated"},
        // An earlier version stored the files the run read back as it left them.
        {"state of an earlier version", [](auto& s, auto&) { s->fb_read.reset(); }, "fresh: quorvel was updated"},
        {"holder 0 gone", [](auto&, auto& n) { n.holders.erase(0); },
         "fresh: the snapshots had ended (a reboot, a logout, or 8h without a build)"},
        {"holder 0 gone, its image no file of the user's", [](auto&, auto& n) {
             n.holders.erase(0);
             // With a problem text set, the reason tells why the image on disk was refused, in
             // place of the general "the snapshots had ended" of the row before.
             n.image_problem = "/c/ck000.img is a symbolic link, not a regular file of yours";
         },
         "fresh: /c/ck000.img is a symbolic link, not a regular file of yours, so the snapshot saved on disk "
         "could not be used"},
        {"local package", [](auto&, auto& n) { n.start_fingerprints[D + "/local.sty"] = "h-new"; },
         "fresh: local.sty, loaded in the preamble, changed"},
        {"system package gone", [](auto&, auto& n) { n.start_fingerprints.erase("/usr/a.sty"); },
         "fresh: /usr/a.sty, loaded in the preamble, disappeared"},
        {"pre generated file",
         [](auto&, auto& n) {
             // The state has no entry for this file, so it counts as appeared, not changed; the
             // segment "pre" is what makes the build fresh.
             n.generated[D + "/thesis.glstex"] = "pre";
             n.generated_now[D + "/thesis.glstex"] = "h";
         },
         "fresh: thesis.glstex appeared, and the preamble reads it"},
        {"package shadowed",
         [](auto& s, auto& n) {
             // Names the run looked for in vain, each with the segment that looked. One that
             // exists now could be picked up by a new run, so it counts as a change of that
             // segment.
             s->missing = {{D + "/xspace.sty", "pre"}};
             n.missing_now_present = {D + "/xspace.sty"};
         },
         "fresh: xspace.sty appeared, and the preamble reads it"},
        {"a file of the last run removed", [](auto&, auto& n) { n.gone_file = D + "/thesis.aux"; },
         "fresh: thesis.aux, written by the last build, disappeared"},
        // A holder keeps its engine's environment: only a fresh run reads the new value.
        {"a variable the engine read changed",
         [](auto& s, auto& n) {
             // LANG is the same on both sides and X is not, so the reason must name X alone.
             s->seen.env = {{"LANG", "d1"}, {"X", "d2"}};
             n.env_now = {{"LANG", "d1"}, {"X", "d3"}};
         },
         "fresh: X changed"},
        {"a variable read unset is set now",
         [](auto& s, auto& n) {
             // "-" records that the variable was read while unset, which differs from any value it
             // has now.
             s->seen.env = {{"X", "-"}};
             n.env_now = {{"X", "d3"}};
         },
         "fresh: X changed"},
        {"a file the preamble looked up is gone",
         [](auto& s, auto& n) {
             // Two segments looked the file up. The earlier one counts: "pre" gives a fresh build
             // where "1" alone would give "resume 1".
             s->seen.lookups = {{"pre", D + "/opt.cfg"}, {"1", D + "/opt.cfg"}};
             n.lookups_gone = {D + "/opt.cfg"};
         },
         "fresh: opt.cfg, loaded in the preamble, disappeared"},
        {"the preamble read a pipe", [](auto& s, auto&) { s->seen.pipes = {{"pre", "date"}}; },
         "fresh: the preamble reads the output of date"},
        {"the preamble read a command that gives another output now",
         [](auto& s, auto& n) {
             s->seen.pipes = {{"pre", "tput cols"}};
             // The row before leaves this callback at its default and gets the same kind of
             // reason: a command that cannot be shown to give its old output counts as changed.
             n.pipe_gives_same = [](const std::string&, const std::string&) { return false; };
         },
         "fresh: the preamble reads the output of tput cols"},
        {"a font the preamble checked by size and date replaced",
         [](auto& s, auto& n) {
             // The font is in no segment's input list. The size and date text kept here per
             // segment is enough to detect the change.
             s->size_time = {{"pre", {{D + "/font.otf", "10:1"}}}};
             n.size_time_now = {{D + "/font.otf", "12:2"}};
         },
         "fresh: font.otf, loaded in the preamble, changed"},
    };
    for (const Case& c : cases) check(c);
}

// The first changed segment sets the highest snapshot that can serve; if its holder is gone, the
// next lower live one is taken. For chapter 2 that is 2, then 1 without holder 2, then 0 without
// holders 1 and 2. A lost or replaced output has no segment of its own and resumes at 0.
TEST(Decision, ResumesAtTheLastLiveSnapshotBeforeTheFirstChange) {
    const Case cases[] = {
        {"nothing", [](auto&, auto&) {}, "uptodate"},
        {"output gone", [](auto&, auto& n) { n.main_output = "missing"; }, "resume 0"},
        {"output replaced", [](auto&, auto& n) { n.main_output = "h-other"; }, "resume 0"},
        {"no output recorded", [](auto& s, auto&) { s->output.reset(); }, "resume 0"},
        {"no output made, none now",
         [](auto& s, auto& n) { s->output = n.main_output = "missing"; }, "uptodate"},
        {"no output made, one now", [](auto& s, auto&) { s->output = "missing"; }, "resume 0"},
        {"SyncTeX file kept", [](auto& s, auto& n) { s->synctex = n.synctex = "h-sync"; }, "uptodate"},
        {"SyncTeX file gone", [](auto& s, auto&) { s->synctex = "h-sync"; }, "resume 0"},
        {"SyncTeX file replaced", [](auto& s, auto& n) { s->synctex = "h-sync"; n.synctex = "h-other"; }, "resume 0"},
        {"SyncTeX file new", [](auto&, auto& n) { n.synctex = "h-sync"; }, "uptodate"},
        {"not settled", [](auto& s, auto&) { s->converged = false; }, "resume 0"},
        {"body edited", [](auto&, auto& n) { n.body_hash = "new"; }, "resume 0"},
        {"chapter 2", [](auto&, auto& n) { n.start_fingerprints[D + "/ch2.tex"] = "new"; }, "resume 2"},
        {"chapter 2, holder 2 gone",
         [](auto&, auto& n) {
             n.start_fingerprints[D + "/ch2.tex"] = "new";
             n.holders.erase(2);
         },
         "resume 1"},
        {"chapter 2, holders 1 and 2 gone",
         [](auto&, auto& n) {
             n.start_fingerprints[D + "/ch2.tex"] = "new";
             n.holders.erase(1);
             n.holders.erase(2);
         },
         "resume 0"},
        {"chapters 1 and 2", [](auto&, auto& n) {
             n.start_fingerprints[D + "/ch2.tex"] = "new";
             n.start_fingerprints[D + "/ch1.tex"] = "new";
         }, "resume 1"},
        // The snapshots after the body read the old table of contents.
        {"chapter 2, and the .toc the body read rewritten since",
         [](auto& s, auto& n) {
             // segments[1] is "body". The table of contents it read differs now, so it and ch2.tex
             // are both changed, and the earlier segment wins: 0 instead of 2.
             s->segments[1].inputs.emplace_back(D + "/thesis.toc", "h-toc-as-read");
             s->fb_read = StringMap{{D + "/thesis.toc", "body"}};
             s->converged = false;
             n.start_fingerprints[D + "/thesis.toc"] = "h-toc-now";
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         },
         "resume 0"},
        {"dirty_from earlier", [](auto& s, auto& n) {
             // dirty_from is a snapshot number that competes with the first change, and the
             // smaller one wins: 1 against 2 gives 1 here, 3 against 2 gives 2 in the next row.
             s->dirty_from = 1;
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         }, "resume 1"},
        {"dirty_from later", [](auto& s, auto& n) {
             s->dirty_from = 3;
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         }, "resume 2"},
        {"only dirty_from", [](auto& s, auto&) { s->dirty_from = 7; }, "resume 2"},
        {"bbl appeared",
         [](auto& s, auto&) { s->generated.clear(); }, "resume 0"},
        {"bbl changed", [](auto&, auto& n) { n.generated_now[D + "/thesis.bbl"] = "new"; }, "resume 0"},
        {"found in chapter 1 at last",
         [](auto& s, auto& n) {
             // never.tex is still missing, so its segment "body" does not count; otherwise the
             // answer would be 0 instead of 1.
             s->missing = {{D + "/fig.pdf", "1"}, {D + "/never.tex", "body"}};
             n.missing_now_present = {D + "/fig.pdf"};
         },
         "resume 1"},
        {"a name the order lacks", [](auto& s, auto& n) {
             // Segment "9" would start from snapshot 9, but the highest live holder is 2, so the
             // build resumes there.
             s->segments.push_back({"9", {{D + "/late.tex", "old"}}});
             s->order->push_back("9");
             n.start_fingerprints[D + "/late.tex"] = "new";
         }, "resume 2"},
        {"variables read as they were", [](auto& s, auto& n) { s->seen.env = n.env_now = {{"X", "d2"}}; },
         "uptodate"},
        {"a file looked up before chapter 2 and read in it",
         [](auto& s, auto& n) {
             // Chapter 1 merely looked the file up, which a change of its content does not affect.
             // Chapter 2 read it, so the build resumes at 2.
             s->seen.lookups = {{"1", D + "/ch2.tex"}};
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         },
         "resume 2"},
        {"a file looked up before chapter 2 is gone",
         [](auto& s, auto& n) {
             s->seen.lookups = {{"1", D + "/ch2.tex"}};
             // Now the file itself is gone, so the lookup in chapter 1 would turn out differently
             // and moves the start from 2 to 1.
             n.lookups_gone = {D + "/ch2.tex"};
             n.start_fingerprints[D + "/ch2.tex"] = "missing";
         },
         "resume 1"},
        {"chapter 2 read a pipe", [](auto& s, auto&) { s->seen.pipes = {{"2", "cat data.txt"}}; }, "resume 2"},
        {"commands that give what they gave",
         [](auto& s, auto& n) {
             s->seen.pipes = {{"pre", "tput cols"}, {"2", "cat data.txt"}};
             n.pipe_gives_same = [](const std::string&, const std::string&) { return true; };
         },
         "uptodate"},
        {"the command of chapter 2 gives another output",
         [](auto& s, auto& n) {
             s->seen.pipes = {{"pre", "tput cols"}, {"2", "cat data.txt"}};
             // The second argument is the command. "tput cols" gives its old output, so the
             // preamble stands, and just the "cat data.txt" of chapter 2 has to run again.
             n.pipe_gives_same = [](const std::string&, const std::string& c) { return c == "tput cols"; };
         },
         "resume 2"},
        {"a date chapter 1 asked for changed",
         [](auto& s, auto& n) {
             s->size_time = {{"1", {{D + "/data.txt", "3:1"}}}};
             n.size_time_now = {{D + "/data.txt", "3:2"}};
         },
         "resume 1"},
        {"a file chapter 1 asked the size of is gone",
         [](auto& s, auto& n) {
             s->size_time = {{"1", {{D + "/data.txt", "3:1"}}}};
             n.size_time_now = {{D + "/data.txt", "missing"}};
         },
         "resume 1"},
        {"sizes and dates as they were",
         [](auto& s, auto& n) {
             s->size_time = {{"pre", {{D + "/font.otf", "10:1"}}}, {"1", {{D + "/data.txt", "3:1"}}}};
             n.size_time_now = {{D + "/font.otf", "10:1"}, {D + "/data.txt", "3:1"}};
         },
         "uptodate"},
        {"holder 0 gone, image usable, nothing changed", [](auto&, auto& n) {
             n.holders.erase(0);
             // A usable image on disk takes the place of holder 0: without it this row would be a
             // fresh build. As nothing has to run, the image is not needed yet; in the next row
             // the edited body makes the answer "disk".
             n.image_usable = true;
         }, "uptodate"},
        {"holder 0 gone, image usable, body edited", [](auto&, auto& n) {
             n.holders.erase(0);
             n.image_usable = true;
             n.body_hash = "new";
         }, "disk"},
    };
    for (const Case& c : cases) check(c);
}

// A command is run once more only where its segment would not run again anyway:
// the earliest first, none after a change.
TEST(Decision, CommandsAreRunOnlyForSegmentsThatWouldNotRunAgainAnyway) {
    // The segments whose command was asked about, in order of the calls. It is shared by the calls
    // of decide, which therefore clears it first.
    std::vector<std::string> asked;
    auto decide = [&](std::function<void(SnapshotState&, DecisionInputs&)> change) {
        std::optional<SnapshotState> s = settled_state();
        DecisionInputs n = unchanged();
        // Stored in the order 2, pre, 1. The calls must still come in document order, so the
        // expected lists do not follow the storage.
        s->seen.pipes = {{"2", "two"}, {"pre", "pre"}, {"1", "one"}};
        asked.clear();
        n.pipe_gives_same = [&asked](const std::string& segment, const std::string&) {
            asked.push_back(segment);
            // The command of chapter 1 gives another output, those of "pre" and "2" the same.
            return segment != "1";
        };
        // Applied last, so that a case can override what is set above.
        change(*s, n);
        return describe(decide_build(s, n).decision);
    };
    EXPECT_EQ(decide([](auto&, auto&) {}), "resume 1");
    // "pre" is the same and "1" differs, which settles "resume 1". Chapter 2 runs again anyway, so
    // its command must not be run.
    EXPECT_EQ(asked, (std::vector<std::string>{"pre", "1"}));
    EXPECT_EQ(decide([](auto&, auto& n) { n.start_fingerprints[D + "/intro.tex"] = "new"; }), "resume 0");
    // intro.tex belongs to "body", so chapters 1 and 2 run again in any case. The preamble is
    // still asked about, as a difference there would turn the resume into a fresh build.
    EXPECT_EQ(asked, (std::vector<std::string>{"pre"}));
    // A pass cut short from pause 1 on: chapter 1 runs again.
    EXPECT_EQ(decide([](auto& s, auto&) { s.dirty_from = 1; }), "resume 1");
    EXPECT_EQ(asked, (std::vector<std::string>{"pre"}));
}

// The date matters once TeX would have to run: an unchanged document stays up to date the next
// day. If something has to run, neither a live holder nor the image on disk may serve, because
// both carry the old date.
TEST(Decision, SnapshotsOfAnotherDayServeOnlyWhenTexsDateIsFixed) {
    auto next_day = [](auto&, auto& n) { n.today = "2026-03-02"; };
    const Case cases[] = {
        {"nothing changed", next_day, "uptodate"},
        {"chapter 2", [&](auto& s, auto& n) {
             next_day(s, n);
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         }, "fresh: the date changed since the snapshots were made"},
        {"chapter 2, no day stored", [](auto& s, auto& n) {
             // Without a stored day the age of the snapshots is unknown, and that counts as
             // another day although today was not moved.
             s->day.reset();
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         }, "fresh: the date changed since the snapshots were made"},
        {"chapter 2, SOURCE_DATE_EPOCH in force", [&](auto& s, auto& n) {
             next_day(s, n);
             n.date_fixed = true;
             n.start_fingerprints[D + "/ch2.tex"] = "new";
         }, "resume 2"},
        {"output gone", [&](auto& s, auto& n) {
             next_day(s, n);
             n.main_output = "missing";
         }, "fresh: the date changed since the snapshots were made"},
        {"holder 0 gone, image usable, body edited", [&](auto& s, auto& n) {
             next_day(s, n);
             n.holders.erase(0);
             n.image_usable = true;
             n.body_hash = "new";
         }, "fresh: the date changed since the snapshots were made"},
    };
    for (const Case& c : cases) check(c);
}

TEST(Decision, ChangedFilesAndWhatTheBuildKeeps) {
    std::optional<SnapshotState> s = settled_state();
    s->launch = LaunchRecord{"/bin/luatex", {"lualatex"}, {}};
    s->missing = {{D + "/fig.pdf", "1"}};
    DecisionInputs n = unchanged();
    // A recorded input without a fingerprint now is reported as "disappeared".
    n.start_fingerprints.erase(D + "/ch2.tex");
    n.body_hash = "new";
    n.missing_now_present = {D + "/fig.pdf"};
    // A generated file that is also a recorded input counts once, as an input.
    s->segments[3].inputs.push_back({D + "/thesis.bbl", "h-bbl"});
    // The same new hash is put on both sides, as input and as generated file. The list below must
    // still show thesis.bbl once.
    n.start_fingerprints[D + "/thesis.bbl"] = "h-bbl2";
    n.generated_now[D + "/thesis.bbl"] = "h-bbl2";
    DecisionOutcome out = decide_build(s, n);
    EXPECT_EQ(describe(out.decision), "resume 0");
    auto changed = unique_changed_files(out.changed);
    // The order is part of the expectation: recorded inputs by segment, then the main file, which
    // body_hash stands for, then the names that were missing.
    EXPECT_EQ(changed, (std::vector<std::pair<std::string, std::string>>{{D + "/ch2.tex", "disappeared"},
                                                                       {D + "/thesis.bbl", "changed"},
                                                                       {D + "/thesis.tex", "changed"},
                                                                       {D + "/fig.pdf", "appeared"}}));
    EXPECT_EQ(changed_files_message(changed, D),
              "changed since the last build: ch2.tex (disappeared), thesis.bbl (changed), thesis.tex (changed), "
              "fig.pdf (appeared).");
    // No changed files means no message at all, not an empty sentence.
    EXPECT_FALSE(changed_files_message({}, D));
    // The state is still used by a resume, so the launch record and the missing names pass on to
    // the new build.
    EXPECT_TRUE(out.launch);
    EXPECT_EQ(out.missing.size(), 1u);

    // A decision that ends early keeps nothing of the state.
    n.command = {"pdflatex", "thesis"};
    out = decide_build(s, n);
    EXPECT_FALSE(out.launch);
    EXPECT_TRUE(out.missing.empty());
}

// "pre" is 0, "body" is 1 and chapter n is n + 1, so "3" gives 4. Text that is no number, or one
// too large to hold, falls back to 1, the place of "body".
TEST(Segments, OrdinalsAndTheEarliestName) {
    EXPECT_EQ(segment_ordinal("pre"), 0);
    EXPECT_EQ(segment_ordinal("body"), 1);
    EXPECT_EQ(segment_ordinal("3"), 4);
    EXPECT_EQ(segment_ordinal("+3"), 4);
    EXPECT_EQ(segment_ordinal("x"), 1);
    EXPECT_EQ(segment_ordinal(""), 1);
    EXPECT_EQ(segment_ordinal("-"), 1);
    EXPECT_EQ(segment_ordinal("99999999999999999999"), 1);

    // The position in the order decides, not the position in the first argument: "body" comes
    // before "3".
    EXPECT_EQ(earliest_segment({"3", "body"}, {"pre", "body", "1", "3"}), "body");
    EXPECT_EQ(earliest_segment({"5"}, {"pre", "body"}), "5");
    EXPECT_EQ(earliest_segment({"5", "body"}, {"pre"}), "body");
    // Names that the order lacks are not ranked by their number: "7" is chosen over "5".
    EXPECT_EQ(earliest_segment({"7", "5"}, {"pre"}), "7");
    EXPECT_FALSE(earliest_segment({}, {"pre"}));
}

TEST(Lifetime, TextOfQuorvelTtl) {
    // The largest unit that divides the seconds evenly is used: 7200 is 2h, 5400 is no whole hour
    // but 90min, 90 is no whole minute and stays 90s. Zero divides evenly and gives 0h. An unset,
    // empty, negative, malformed or overflowing value gives the default of 8h.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "8h"}, {"5400", "90min"}, {"90", "90s"}, {"0", "0h"}, {"7200", "2h"},
        {"12a", "8h"},   {"", "8h"},         {"-60", "8h"}, {"99999999999999999999999", "8h"},
    };
    for (auto [value, want] : cases) {
        ScopedEnv env("QUORVEL_TTL", value);
        // The null pointer of the unset case must not be streamed as a C string, hence the
        // replacement text.
        EXPECT_EQ(lifetime_text(), want) << (value ? value : "(unset)");
    }
}

TEST(LeftoverEngine, EndsOnlyTheRecordedProcess) {
    TempDir t;
    std::string live = t / "live";
    // Without a marker there is nothing to do and the answer is false. With one it is true, even
    // if no process was ended, as the checks further down show.
    EXPECT_FALSE(end_leftover_engine(t.path()));

    // Forks a process of the folder ctl, once it shows as one.
    auto start_process_of = [](const std::string& ctl) {
        // The child writes one byte after it has taken on its new look. The read below blocks
        // until then, so the caller never tests a process that does not yet show as one of ctl.
        int ready[2];
        if (pipe(ready) != 0) return pid_t(-1);
        pid_t p = fork();
        if (p == 0) {
            pose_as_process_of(ctl);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            // Keeps the process alive until a signal ends it.
            pause();
            _exit(0);
        }
        char c;
        if (read(ready[0], &c, 1) != 1) p = -1;
        close(ready[0]);
        close(ready[1]);
        return p;
    };
    // A process of the user's that is no engine of this folder: a marker that
    // names it by its pid and start time (no secret) must not end it.
    pid_t other = start_process_of(t.path() + "2");
    // An engine that an interrupted build left running.
    pid_t child = start_process_of(t.path());
    // These checks must come before the first kill: a failed start gives -1, and kill(-1, SIGKILL)
    // would hit every process this user may signal.
    ASSERT_GT(other, 0);
    ASSERT_GT(child, 0);
    // The marker is correct in pid and start time, and the folder of the process differs just by a
    // trailing "2". A comparison by prefix alone would take it for an engine of this folder.
    write_live_marker(t.path(), other);
    EXPECT_TRUE(end_leftover_engine(t.path()));
    EXPECT_EQ(kill(other, 0), 0) << "a process of another folder survives";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // Read while the child lives; once it has been ended and reaped, its start time can no longer
    // be looked up.
    std::string start = process_start_time(child).value();
    write_live_marker(t.path(), child);
    EXPECT_EQ(read_text(live), std::to_string(child) + " " + start);
    EXPECT_TRUE(end_leftover_engine(t.path()));
    int status = 0;
    // The child belongs to this test process, so it can be reaped here and its status shows which
    // signal ended it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(path_exists(live));

    // Never this process, its parent, a reused pid or a number out of range.
    for (std::string text : {std::to_string(getpid()) + " " + process_start_time(getpid()).value(),
                             std::to_string(getppid()) + " " + process_start_time(getppid()).value_or(""),
                             std::to_string(getpid()) + " 1", std::string("4294967297 1"), std::string("-1 1"),
                             std::string("garbage")}) {
        // Each text must be discarded along with its marker and end no process. 4294967297 is 2^32
        // + 1 and would become pid 1 if cut to 32 bits; -1 would address every process within
        // reach. The own pid with start time 1 plays the reused pid.
        t.write("live", text);
        EXPECT_TRUE(end_leftover_engine(t.path())) << text;
        EXPECT_FALSE(path_exists(live));
    }
}

}  // namespace
