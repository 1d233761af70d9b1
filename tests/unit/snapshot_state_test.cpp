// state.json: the typed record read and written back, the state a build
// leaves (segments from the recorder file), holders and the launch record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/fingerprint.h"
#include "files_test_util.h"
#include "snapshot/launch.h"
#include "snapshot/state.h"

namespace {

// A failed EXPECT does not end the test, so a text that does not parse yields a null value here
// rather than a read of an empty optional.
JsonValue parse(const std::string& text) {
    auto v = json_parse_document(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : JsonValue::null();
}

std::optional<SnapshotState> state_of(const std::string& text) { return state_from_json(parse(text)); }

// The version has to be a number whose whole part is 7: 7.9 passes, the string "7" does not. A
// missing version or a top level that is no object refuses the whole record.
TEST(StateJson, AcceptsOnlyObjectsOfVersionSeven) {
    EXPECT_TRUE(state_of(R"({"version": 7})"));
    EXPECT_TRUE(state_of(R"({"version": 7.9})"));
    EXPECT_FALSE(state_of(R"({"version": "7"})"));
    EXPECT_FALSE(state_of(R"({"version": 6})"));
    EXPECT_FALSE(state_of(R"({"order": []})"));
    EXPECT_FALSE(state_of(R"([7])"));

    TempDir t;
    // Read from a file, the text may be followed by blanks and line ends but by nothing else; a
    // file that does not exist gives no state rather than an error.
    t.write("s.json", R"({"version": 7} x)");
    EXPECT_FALSE(read_state_json(t / "s.json"));
    t.write("s.json", "{\"version\": 7}\r\n \t");
    EXPECT_TRUE(read_state_json(t / "s.json"));
    EXPECT_FALSE(read_state_json(t / "none.json"));
}

// One member of the wrong kind does not refuse the record; the member is dropped and the others
// are still read.
TEST(StateJson, MembersOfUnexpectedKindsReadAsAbsent) {
    auto s = state_of(R"({"version": 7, "wrap": 5, "lib": null, "body": [], "segments": 3,
                          "full_time": "1.5", "dirty_from": "2", "image": null, "launch": {"exe": 1}})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->wrap);
    EXPECT_FALSE(s->lib);
    EXPECT_FALSE(s->body);
    EXPECT_TRUE(s->segments.empty());
    EXPECT_FALSE(s->full_time);
    EXPECT_FALSE(s->dirty_from);
    EXPECT_FALSE(s->image);
    EXPECT_FALSE(s->launch);
    EXPECT_FALSE(s->order);  // absent, unlike an empty list
    // Order is the exception: a value of the wrong kind still counts as present. Absence has a
    // meaning of its own here, since a fresh pass marks the state by removing the list.
    EXPECT_TRUE(state_of(R"({"version": 7, "order": 1})")->order);
}

// A number no build writes (a time of 1e308 seconds printed 63 digits in the
// summary) makes the whole file unusable, so the build runs in full.
TEST(StateJson, NumbersOutOfRangeMakeTheFileUnusable) {
    struct Case {
        const char* members;
        bool usable;
    } cases[] = {
        {R"("full_time": 12.5, "dirty_from": 3)", true},
        {R"("full_time": 0.0, "dirty_from": -1)", true},
        {R"("full_time": 1e308)", false},
        {R"("full_time": 1e7)", false},
        {R"("full_time": -0.5)", false},
        {R"("full_time": 1e999)", false},
        {R"("dirty_from": 1e308)", false},
        {R"("dirty_from": -2)", false},
        {R"("dirty_from": 99999999999999999999)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state_of(std::string(R"({"version": 7, )") + c.members + "}").has_value(), c.usable) << c.members;
    }
}

TEST(StateJson, RoundTripKeepsUnknownMembersAndNumberTexts) {
    std::string text =
        R"({"version": 7, "command": ["pdflatex", "a"], "wrap": "w", "lib": "/l.so", "order": ["pre", "body"], )"
        R"("names": {"1": "ch1.tex"}, "segments": {"pre": {"/a.sty": "1:2"}, "body": {"/d/x.tex": null}}, )"
        R"("fbset": ["/d/a.aux"], "converged": true, "body": "b", "launch": null, "image": {"holder": [1, "2"]}, )"
        R"("missing": {"/d/m.sty": "pre"}, "generated": {"/d/a.bbl": "h"}, "full_time": 1.50, "dirty_from": 3, )"
        R"("future": {"x": [1, 2]}, "holders": {"0": [5, "9"]}, "interrupted": true})";
    auto s = state_of(text);
    ASSERT_TRUE(s);
    // The time is available as a number, while its text "1.50" is kept for writing; printing the
    // number again would lose the last zero.
    EXPECT_EQ(s->full_time_seconds(), 1.5);
    ASSERT_EQ(s->segments.size(), 2u);
    EXPECT_FALSE(s->segments[1].inputs[0].second);  // a null fingerprint never matches
    ASSERT_EQ(s->holders.size(), 1u);
    EXPECT_EQ(s->holders[0].second.pid, 5);

    // The holders written come from this registry and not from those read into s: key 2 is only
    // here and has to appear in the output.
    HolderRegistry holders{{0, Holder{5, "9"}}, {2, Holder{6, std::nullopt}}};
    std::string out = json_to_string(state_to_json(*s, holders));
    EXPECT_NE(out.find(R"("full_time": 1.50)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("future": {"x": [1, 2]})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("holders": {"0": [5, "9"], "2": [6, null]})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("body": {"/d/x.tex": null})"), std::string::npos) << out;

    // What is written reads back as the same record.
    auto again = state_from_json(parse(out));
    // Reading drops holder 2, because its start is null, so the second writing gets the same
    // registry again. Without that the two texts would differ in their holders.
    ASSERT_TRUE(again);
    EXPECT_EQ(json_to_string(state_to_json(*again, holders)), out);
}

// A key is a whole decimal number with an optional sign, so "+3" is 3 and "-2" is -2, while a lone
// sign, hex digits or a fraction drop the entry. The value needs both a pid and a start: [40],
// [50, null] and [] are dropped too. The two left keep the order of the text, 3 before -2.
TEST(StateJson, HolderEntriesNeedANumericKeyAPidAndAStart) {
    auto s = state_of(R"({"version": 7, "holders": {"": [1, "s"], "+": [1, "s"], "0x1": [1, "s"], "1.5": [1, "s"],
                          "+3": [30, "a"], "-2": [20, "b"], "4": [40], "5": [50, null], "6": [], "7": "x"}})");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->holders.size(), 2u);
    EXPECT_EQ(s->holders[0].first, 3);
    EXPECT_EQ(s->holders[1].first, -2);
}

TEST(LiveHolders, OnlyProcessesWithTheRecordedStartTime) {
    std::string self = process_start_time(getpid()).value();
    // A pid alone proves nothing, as the system hands it out again, so the start time has to match
    // as well. Pid 0 is refused, and so is 1 << 40, whose low 32 bits are 0 and which would turn
    // into pid 0 if cut to a pid_t. Key 5 is given twice with live processes, and the later one,
    // the parent, wins.
    HolderRegistry live = live_holders({{0, Holder{getpid(), self}},
                                        {1, Holder{getpid(), "1"}},        // a reused pid
                                        {2, Holder{getpid(), std::nullopt}},
                                        {3, Holder{0, self}},
                                        {4, Holder{int64_t(1) << 40, self}},
                                        {0, Holder{getpid(), self + "x"}},  // a later entry counts only when alive
                                        {5, Holder{getpid(), self}},
                                        {5, Holder{getppid(), process_start_time(getppid()).value_or("")}}});
    // Only keys 0 and 5 are left. The dead second entry for key 0 did not push out the live first
    // one.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live.at(0).pid, getpid());
    EXPECT_EQ(live.at(5).pid, getppid());
    EXPECT_EQ(json_to_string(holder_json(Holder{7, std::nullopt})), "[7, null]");
}

TEST(LaunchRecord, FromJson) {
    // An argv of the wrong kind reads as an empty list and an env value that is no string is left
    // out, but the record itself still stands.
    JsonValue v = parse(R"({"exe": "/bin/tex", "argv": 3, "env": {"A": "1", "B": 2}})");
    auto r = launch_from_json(&v);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->argv.empty());
    EXPECT_EQ(r->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
    // A missing env, unlike a wrong argv, refuses the whole record.
    JsonValue no_env = parse(R"({"exe": "/bin/tex", "argv": []})");
    EXPECT_FALSE(launch_from_json(&no_env));
    // Of two members with the same name the first counts. It is a number here, so the usable
    // second exe is not looked at.
    JsonValue first_exe = parse(R"({"exe": 1, "exe": "/bin/tex", "argv": [], "env": {}})");
    EXPECT_FALSE(launch_from_json(&first_exe));
    EXPECT_FALSE(launch_from_json(nullptr));

    // PATH is put before HOME on purpose: the output has to keep the order given and not sort the
    // names.
    LaunchRecord rec{"/usr/bin/pdftex", {"pdflatex", "-recorder", "a"}, {{"PATH", "/bin"}, {"HOME", "/h"}}};
    JsonValue j = launch_json(rec);
    EXPECT_EQ(json_to_string(j),
              R"({"exe": "/usr/bin/pdftex", "argv": ["pdflatex", "-recorder", "a"], "env": {"PATH": "/bin", "HOME": "/h"}})");
    EXPECT_EQ(launch_from_json(&j), rec);
}

// A build of a document in a temporary folder, with a recorder file written by hand.
class BuildStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        b.doc_dir = t.path("doc");
        b.job_name = "thesis";
        b.cache_dir = t.path("cache/thesis-1");
        b.control_dir = b.cache_dir + "/thesis-snap";
        b.main_file = b.doc_dir + "/thesis.tex";
        b.wrapper_path = b.cache_dir + "/thesis.quorvel.tex";
        b.pause_path = b.control_dir + "/quorvelpause";
        b.recorder_path = b.doc_dir + "/thesis.fls";
        b.state_path = b.control_dir + "/state.json";
        b.library_path = "/lib.so";
        b.command = {"pdflatex", "thesis"};
        b.body_hash = "bodyhash";
        std::filesystem::create_directories(b.doc_dir);
        std::filesystem::create_directories(b.control_dir);
        for (const char* f : {"thesis.tex", "ch1.tex", "ch2.tex", "macros.tex", "thesis.aux", "thesis.bbl"})
            t.write(std::string("doc/") + f, f);
        t.write("doc/thesis.fls",
                "PWD " + b.doc_dir + "\n"
                "INPUT /usr/share/tex/article.cls\n"
                "INPUT thesis.tex\n"
                "INPUT " + b.wrapper_path + "\n"
                "INPUT ./macros.tex\n"
                "INPUT /dev/null\n"
                "INPUT " + b.pause_path + "\n"
                "INPUT thesis.aux\n"
                "OUTPUT thesis.aux\n"
                "INPUT macros.tex\n"
                "INPUT " + b.control_dir + "/x\n"
                "INPUT " + b.control_dir + "2/y.tex\n"
                "INPUT " + b.pause_path + "\n"
                "INPUT ch1.tex\n"
                "INPUT " + b.pause_path + "\n"
                "INPUT " + b.pause_path + "\n"
                "INPUT ./ch2.tex\n"
                "INPUT thesis.bbl\n");
        b.build_start_ns = static_cast<unsigned __int128>(wall_clock_ns());
    }
    TempDir t;
    SnapshotBuild b;
};

TEST_F(BuildStateTest, SegmentsFollowThePauseReadsAndLeaveOutFeedbackAndOwnFiles) {
    SnapshotState s = build_state(b, "wraphash", true, std::nullopt);
    ASSERT_TRUE(s.order);
    EXPECT_EQ(*s.order, (std::vector<std::string>{"pre", "body", "1", "3"}));
    EXPECT_EQ(s.names, (StringMap{{"1", "ch1.tex"}, {"3", "ch2.tex"}}));
    std::vector<std::string> got;
    for (const auto& seg : s.segments)
        for (const auto& [path, fp] : seg.inputs) got.push_back(seg.name + " " + strip_dir_prefix(path, b.doc_dir));
    // The .aux that the run read back is an input too, as the build left it.
    EXPECT_EQ(got, (std::vector<std::string>{"pre macros.tex", "pre /usr/share/tex/article.cls",
                                              "body " + b.control_dir + "2/y.tex", "body thesis.aux", "1 ch1.tex",
                                              "3 ch2.tex", "3 thesis.bbl"}));
    EXPECT_EQ(s.fbset, (std::vector<std::string>{b.doc_dir + "/thesis.aux"}));
    EXPECT_EQ(s.segment("1")->inputs[0].second, content_hash(b.doc_dir + "/ch1.tex"));
    EXPECT_EQ(s.generated.count(b.doc_dir + "/thesis.bbl"), 1u);
    EXPECT_EQ(*s.wrap, "wraphash");
    EXPECT_TRUE(s.converged);
    EXPECT_FALSE(s.dirty_from);
}

TEST_F(BuildStateTest, ALookUpBeforeAPauseLeavesTheContentToTheSegmentThatReadsIt) {
    // pdfTeX records \include's look-up of its file (and kpathsea's searches
    // that open nothing) before the pause in front of it.
    const std::string pause = "INPUT " + b.pause_path + "\n";
    t.write("doc/thesis.fls", "PWD " + b.doc_dir + "\n" + pause + "INPUT ./ch1.tex\n" + pause +
                                  "INPUT ch1.tex\nINPUT ./ch2.tex\nINPUT ./ch2.tex\n" + pause + "INPUT ch2.tex\n");
    auto content_segments = [](const SnapshotState& s) {
        std::vector<std::string> got;
        for (const auto& seg : s.segments)
            for (const auto& [path, fp] : seg.inputs) got.push_back(seg.name + " " + base_name(path));
        return got;
    };
    // Without the library's records every recorder line counts as a read.
    SnapshotState plain = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(content_segments(plain), (std::vector<std::string>{"body ch1.tex", "1 ch2.tex"}));

    const std::string ch1 = b.doc_dir + "/ch1.tex", ch2 = b.doc_dir + "/ch2.tex", font = "/fonts/my.otf";
    b.engine_records.lookups = {{"body", ch1}, {"1", ch2}};
    b.engine_records.reads = {{"1", ch1}, {"2", ch2}, {"2", font}};
    SnapshotState s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.names, (StringMap{{"1", "ch1.tex"}, {"2", "ch2.tex"}}));
    EXPECT_EQ(*s.order, (std::vector<std::string>{"pre", "body", "1", "2"}));
    EXPECT_EQ(content_segments(s), (std::vector<std::string>{"1 ch1.tex", "2 my.otf", "2 ch2.tex"}));
    // The recorder lines that were no reads are look-ups of their segment.
    EXPECT_EQ(s.seen.lookups, (std::set<std::pair<std::string, std::string>>{{"body", ch1}, {"1", ch2}}));
    EXPECT_EQ(s.seen.reads, b.engine_records.reads);

    // A file looked up that is gone when the build ends was the build's own
    // (written by a shell escape and removed again): not one that disappears.
    const std::string w18 = b.doc_dir + "/thesis.w18";
    b.engine_records.lookups.emplace("pre", w18);
    EXPECT_EQ(build_state(b, "w", true, std::nullopt).seen.lookups,
              (std::set<std::pair<std::string, std::string>>{{"body", ch1}, {"1", ch2}}));
}

// A file whose size or date a segment asked for without opening it there is an
// input of that segment by size and time; where the segment opened it (a look-up,
// a read), or it is the file of an \include, what was opened counts.
TEST_F(BuildStateTest, ASizeOrDateAskedForWithoutAnOpenCountsBySizeAndTime) {
    const std::string pause = "INPUT " + b.pause_path + "\n";
    t.write("doc/thesis.fls", "PWD " + b.doc_dir + "\n" + pause + "INPUT ./ch1.tex\n" + pause + "INPUT ch1.tex\n");
    t.write("doc/font.otf", "font");
    t.write("doc/date.txt", "date");
    b.build_start_ns = static_cast<unsigned __int128>(wall_clock_ns());  // made before the build
    const std::string d = b.doc_dir + "/", font = d + "font.otf", date = d + "date.txt", ch1 = d + "ch1.tex";
    b.includes = {ch1};
    b.engine_records.stats = {{"pre", font},      {"body", date}, {"body", ch1},       {"1", ch1},
                              {"1", d + "macros.tex"}, {"1", d + "thesis.aux"}, {"1", d + "thesis.pdf"},
                              {"1", b.control_dir + "/x"}, {"2", date}};
    b.engine_records.reads = {{"1", ch1}, {"2", font}};
    b.engine_records.lookups = {{"1", d + "macros.tex"}, {"2", date}};
    SnapshotState s = build_state(b, "w", true, std::nullopt);
    std::vector<std::string> got;
    for (const auto& seg : s.size_time)
        for (const auto& [path, fp] : seg.inputs) {
            got.push_back(seg.name + " " + base_name(path));
            EXPECT_EQ(fp, size_time_fingerprint(path)) << path;
        }
    // The font read only at the end, the date asked for in the body; chapter 1
    // found by its \include and read, the .aux and the PDF the run's own.
    EXPECT_EQ(got, (std::vector<std::string>{"pre font.otf", "body date.txt"}));
    // A segment that only asked for a size is one of the run's segments all the same.
    b.engine_records = {};
    b.engine_records.stats = {{"3", date}};
    EXPECT_EQ(build_state(b, "w", true, std::nullopt).order->back(), "3");
}

// A file the run read before it wrote it (the .aux, the .toc) is an input as
// the pass that ran the reading segment found it, since the snapshots after
// that read hold what it read; one the run wrote first is an input as the
// build left it, from the segment that first wrote it; what the preamble read
// of it is what the preamble snapshot holds.
TEST_F(BuildStateTest, FilesTheRunReadBack) {
    const std::string pause = "INPUT " + b.pause_path + "\n";
    const std::string aux = b.doc_dir + "/thesis.aux";
    using Passes = std::vector<std::pair<int64_t, FingerprintMap>>;
    const Passes fresh_pass{{0, {{aux, "as the pass found it"}, {b.doc_dir + "/ch1.aux", "ch1 as found"}}}};
    struct Case {
        const char* name;
        const char* file;
        std::string fls;  // after the first pause: the body
        Passes passes;
        FingerprintMap at_start;  // the fingerprints the build took at its start
        const char* segment;
        std::function<std::string()> fingerprint;
        bool as_read;  // listed in fb_read
    } cases[] = {
        {"the .aux, read and written in the body", "thesis.aux", pause + "INPUT thesis.aux\nOUTPUT thesis.aux\n",
         fresh_pass, {}, "body", [] { return std::string("as the pass found it"); }, true},
        {"a chapter's .aux, read in the body, written in a chapter", "ch1.aux",
         pause + "INPUT ch1.aux\n" + pause + "INPUT ch1.tex\nOUTPUT ch1.aux\n", fresh_pass, {}, "body",
         [] { return std::string("ch1 as found"); }, true},
        {"read by a later pass from the preamble snapshot", "thesis.aux", pause + "INPUT thesis.aux\nOUTPUT thesis.aux\n",
         {fresh_pass[0], {1, {{aux, "as the second pass found it"}}}}, {}, "body",
         [] { return std::string("as the second pass found it"); }, true},
        {"read in a segment only an earlier build ran", "thesis.aux", pause + "INPUT thesis.aux\nOUTPUT thesis.aux\n",
         {{3, {}}}, {{aux, "as the build began"}}, "body", [] { return std::string("as the build began"); }, true},
        {"unknown to the first pass's baseline", "thesis.aux", pause + "INPUT thesis.aux\nOUTPUT thesis.aux\n",
         {{0, {}}}, {{aux, "as the build began"}}, "body", [] { return std::string("as the build began"); }, true},
        {"unknown to a later pass", "thesis.aux", pause + "INPUT thesis.aux\nOUTPUT thesis.aux\n",
         {{0, {}}, {1, {}}}, {{aux, "as the build began"}}, "body", [] { return std::string(FINGERPRINT_EDITED); },
         true},
        {"written in the preamble, read in the body", "gen.tex", "OUTPUT gen.tex\n" + pause + "INPUT gen.tex\n",
         fresh_pass, {}, "pre", [&] { return content_hash(b.doc_dir + "/gen.tex"); }, false},
        {"counts the preamble read, as it read them", "thesis.cnt", "INPUT thesis.cnt\n" + pause + "OUTPUT thesis.cnt\n",
         fresh_pass, {}, "pre", [] { return std::string("as the preamble read it"); }, false},
        {"counts the preamble read, how unknown", "other.cnt", "INPUT other.cnt\n" + pause + "OUTPUT other.cnt\n",
         fresh_pass, {}, "pre", [] { return std::string(FINGERPRINT_EDITED); }, false},
        {"written, then read in one segment", "thesis.pyg", pause + "OUTPUT thesis.pyg\nINPUT thesis.pyg\n",
         fresh_pass, {}, "body", [] { return std::string(FINGERPRINT_MISSING); }, false},
        {"another document's .aux, only read", "other.aux", pause + "INPUT other.aux\n", fresh_pass, {}, "body",
         [&] { return content_hash(b.doc_dir + "/other.aux"); }, false},
    };
    for (const char* f : {"ch1.aux", "gen.tex", "thesis.cnt", "other.cnt", "other.aux"}) t.write(std::string("doc/") + f, f);
    b.preamble_reads = {{b.doc_dir + "/thesis.cnt", "as the preamble read it"}};
    // The files above are older than the build (a coarse file clock may stamp them later).
    b.build_start_ns = static_cast<unsigned __int128>(wall_clock_ns()) + 1000000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.write("doc/thesis.fls", "PWD " + b.doc_dir + "\n" + c.fls);
        b.pass_feedback = c.passes;
        b.start_fingerprints = c.at_start;
        SnapshotState s = build_state(b, "w", true, std::nullopt);
        const std::string path = b.doc_dir + "/" + c.file;
        std::optional<std::string> stored;
        std::string where;
        for (const auto& seg : s.segments)
            for (const auto& [p, fp] : seg.inputs)
                if (p == path) {
                    stored = fp;
                    where = seg.name;
                }
        EXPECT_EQ(where, c.segment);
        EXPECT_EQ(stored, c.fingerprint());
        ASSERT_TRUE(s.fb_read);
        EXPECT_EQ(s.fb_read->count(path), c.as_read ? 1u : 0u);
        if (c.as_read) {
            EXPECT_EQ(s.fb_read->at(path), c.segment);
        }
    }

    // A read the library saw, which the recorder does not list, may have come
    // before the write the recorder lists first.
    t.write("doc/thesis.fls", "PWD " + b.doc_dir + "\n" + pause + "OUTPUT thesis.aux\nINPUT thesis.aux\n");
    b.pass_feedback = fresh_pass;
    b.engine_records.reads = {{"body", aux}};
    EXPECT_EQ(build_state(b, "w", true, std::nullopt).segment("body")->inputs,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{aux, "as the pass found it"}}));
}

TEST_F(BuildStateTest, ANegativeResumePointDropsTheOrder) {
    // With -1 no order is stored, while a resume point of 3 keeps it and is itself stored as
    // dirty_from.
    EXPECT_FALSE(build_state(b, "w", false, -1).order);
    SnapshotState kept = build_state(b, "w", false, 3);
    EXPECT_TRUE(kept.order);
    EXPECT_EQ(kept.dirty_from, 3);

    // Without any pause read everything is preamble.
    t.write("doc/thesis.fls", "INPUT " + b.doc_dir + "/ch1.tex\n");
    SnapshotState pre = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(*pre.order, (std::vector<std::string>{"pre"}));
    ::unlink(b.recorder_path.c_str());
    // A recorder file that is gone is no failure: the state still has its pre segment, only
    // without inputs.
    SnapshotState none = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(*none.order, (std::vector<std::string>{"pre"}));
    ASSERT_EQ(none.segments.size(), 1u);
    EXPECT_TRUE(none.segments[0].inputs.empty());
}

TEST_F(BuildStateTest, StartFingerprintsAndFilesSavedDuringTheBuild) {
    b.start_fingerprints[b.doc_dir + "/ch1.tex"] = "as at the start";
    SnapshotState s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.segment("1")->inputs[0].second, "as at the start");
    // A document file modified after the build began is recorded as edited.
    t.write("doc/ch2.tex", "edited");
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (b.doc_dir + "/ch2.tex").c_str(), later, 0), 0);
    s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.segment("3")->inputs[0].second, "edited during the build");
    // Unless the last pass that ran its segment began after the change (the
    // build's own shell escape wrote it, say): that pass read it as it is.
    const unsigned __int128 now = static_cast<unsigned __int128>(wall_clock_ns());
    b.pass_starts = {{0, now}, {4, now + 20000000000}};
    s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.segment("3")->inputs[0].second, content_hash(b.doc_dir + "/ch2.tex"));
    // A later pass that began before the change but ran only later segments does not count;
    // the last one that ran the segment does.
    b.pass_starts = {{0, now + 20000000000}, {5, now}};
    s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.segment("3")->inputs[0].second, content_hash(b.doc_dir + "/ch2.tex"));
    b.pass_starts = {{5, now + 20000000000}, {1, now}};
    s = build_state(b, "w", true, std::nullopt);
    EXPECT_EQ(s.segment("3")->inputs[0].second, "edited during the build");
}

TEST_F(BuildStateTest, PassMarksKeepTheRestOfTheState) {
    // The test's own process serves as a holder, since its pid and start time are sure to match a
    // live process.
    b.holder_registry[0] = Holder{getpid(), process_start_time(getpid())};
    note_fresh_pass(b);  // no state: nothing written
    EXPECT_FALSE(read_state_json(b.state_path));

    save_build_state(b, "w", true, std::nullopt);
    // A resumed pass only marks from where the state is out of date; the order is kept.
    note_resumed_pass(b, 2);
    auto s = read_state_json(b.state_path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dirty_from, 2);
    EXPECT_TRUE(s->order);

    note_fresh_pass(b);
    s = read_state_json(b.state_path);
    // A fresh pass takes the order away and sets interrupted, but the earlier dirty_from and the
    // holders are left as they were.
    EXPECT_FALSE(s->order);
    EXPECT_TRUE(s->interrupted);
    EXPECT_EQ(s->dirty_from, 2);
    EXPECT_EQ(s->holders.size(), 1u);

    // Without "order" to drop, nothing claims an interruption.
    t.write("cache/thesis-1/thesis-snap/state.json", R"({"version": 7, "full_time": 2.0})");
    // This state has no order to begin with, so the mark is not set and the full time survives.
    note_fresh_pass(b);
    s = read_state_json(b.state_path);
    EXPECT_FALSE(s->interrupted);
    EXPECT_EQ(s->full_time_seconds(), 2.0);
}

TEST_F(BuildStateTest, WrittenFileIsOneLine) {
    save_build_state(b, "w", true, std::nullopt);
    std::string text = read_text(b.state_path).value();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // rfind with position 0 tests for a prefix, so this also fixes the order in which the first
    // members are written.
    EXPECT_EQ(text.rfind(R"({"version": 7, "command": ["pdflatex", "thesis"], "wrap": "w", "lib": "/lib.so", )", 0), 0u)
        << text;
}

}  // namespace
