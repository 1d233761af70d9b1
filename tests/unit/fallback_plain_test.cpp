/*
 * Checks when the recorded state of an earlier build lets a new one be skipped, which files are
 * watched, and how a whole build behaves when its passes settle, fail or crash. The first two
 * tests call plain_build_up_to_date and plain_build_inputs on values in memory. The others go
 * through run_plain_build with a shell script as the engine: a test writes small control files
 * into the document folder, builds, and compares exit code, messages, pass count, engine arguments
 * or saved state. Builds within one test share the document folder, the cache and the settings in
 * b_, so their order matters.
 */
#include "files_test_util.h"
#include "fallback/plain_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/files.h"
#include "common/fingerprint.h"
#include "messages/messages.h"

namespace {

// Keeps the order of the members, so a comparison with a list also checks where each key stands in
// the object.
std::vector<std::string> keys(const JsonValue& obj) {
    std::vector<std::string> k;
    for (const JsonMember& m : obj.members) k.push_back(m.key);
    return k;
}

// A state as a settled build leaves it, and the present values that match it.
struct UpToDateCase {
    const char* what;
    // Gets both sides, so a row can change the record, the present, or both in step.
    std::function<void(JsonValue& state, PlainNow& now)> change;
    bool want;
};

// Each row departs from one matching pair of state and present values, so a wrong answer points at
// a single condition.
TEST(PlainUpToDate, EveryConditionMustHold) {
    // Rows also use this on keys the base state already has, such as "command", and count on the
    // new value being the one read back.
    auto set = [](JsonValue& s, const char* k, JsonValue v) { json_insert(s, k, std::move(v)); };
    const UpToDateCase cases[] = {
        {"unchanged", [](auto&, auto&) {}, true},
        {"inputs empty", [&](JsonValue& s, PlainNow& n) {
             set(s, "inputs", JsonValue::make_object());
             // Both sides are now equally empty, so a plain comparison would match; a state that
             // names no inputs must be refused all the same.
             n.inputs.clear();
         }, false},
        {"inputs absent", [](JsonValue& s, PlainNow& n) {
             json_remove(s, "inputs");
             // Cleared here too, so that the refusal can't come from a mere difference between the
             // two maps.
             n.inputs.clear();
         }, false},
        {"no command", [](JsonValue& s, auto&) { json_remove(s, "command"); }, false},
        {"other command", [&](JsonValue& s, auto&) {
             set(s, "command", json_string_array(std::vector<std::string>{"lualatex", "-shell-escape", "thesis"}));
         }, false},
        {"output missing", [](auto&, PlainNow& n) { n.output = {{"/d/thesis.pdf", "missing"}}; }, false},
        {"output rewritten", [](auto&, PlainNow& n) { n.output = {{"/d/thesis.pdf", "9:99"}}; }, false},
        {"output now another file", [](auto&, PlainNow& n) { n.output = {{"/d/thesis.dvi", "5:50"}}; }, false},
        {"output not recorded", [](JsonValue& s, auto&) { json_remove(s, "output"); }, false},
        {"converged false", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::make_bool(false)); }, false},
        {"converged null", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::null()); }, false},
        {"converged 0", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::make_number_text("0")); }, false},
        {"converged \"\"", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::make_string("")); }, false},
        {"converged absent", [](JsonValue& s, auto&) { json_remove(s, "converged"); }, false},
        {"converged 1", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::make_number_text("1")); }, true},
        {"converged \"yes\"", [&](JsonValue& s, auto&) { set(s, "converged", JsonValue::make_string("yes")); }, true},
        {"input changed", [](auto&, PlainNow& n) { n.inputs["/d/thesis.tex"] = "other"; }, false},
        {"input now missing", [](auto&, PlainNow& n) { n.inputs["/d/thesis.tex"] = "missing"; }, false},
        {"generated appeared", [](auto&, PlainNow& n) { n.generated["/d/thesis.ind"] = "h2"; }, false},
        {"generated gone", [](auto&, PlainNow& n) { n.generated.clear(); }, false},
        {"generated changed", [](auto&, PlainNow& n) { n.generated["/d/thesis.bbl"] = "h3"; }, false},
        {"search path set", [](auto&, PlainNow& n) { n.env["TEXINPUTS"] = "/x:"; }, false},
        {"search path changed", [](auto&, PlainNow& n) { n.env["BIBINPUTS"] = "/y:"; }, false},
        {"search path unset", [](auto&, PlainNow& n) { n.env.clear(); }, false},
        {"environment not recorded", [](JsonValue& s, auto&) { json_remove(s, "tex_env"); }, false},
        // A file a look-up that failed (\\IfFileExists) would find now.
        {"readable file appeared", [](auto&, PlainNow& n) { n.listing.push_back("/d/extra.tex"); }, false},
        {"readable file gone", [](auto&, PlainNow& n) { n.listing.clear(); }, true},
        {"listing not recorded", [](JsonValue& s, auto&) { json_remove(s, "listing"); }, false},
        // One the cached preamble looked for in vain, which the passes then wrote.
        {"format missed a new file", [](auto&, PlainNow& n) { n.format_missed_new_file = true; }, false},
        {"a file looked for in vain is there", [](auto&, PlainNow& n) { n.missing_found = true; }, false},
        {"sizes and dates asked for as they were", [&](JsonValue& s, PlainNow& n) {
             set(s, "size_time", json_string_object({{"/d/data.txt", "3:1"}}));
             // The base state has no size_time, so the row has to add the same entry to both sides
             // to keep them equal.
             n.size_time = {{"/d/data.txt", "3:1"}};
         }, true},
        {"a date asked for changed", [&](JsonValue& s, PlainNow& n) {
             set(s, "size_time", json_string_object({{"/d/data.txt", "3:1"}}));
             // Only the part after the colon differs, 1 against 2; that alone must force a build.
             n.size_time = {{"/d/data.txt", "3:2"}};
         }, false},
        {"a pipe read, no command run", [&](JsonValue& s, auto&) {
             set(s, "pipes", json_string_array(std::vector<std::string>{"date"}));
         }, false},
        {"a pipe whose command gives the same", [&](JsonValue& s, PlainNow& n) {
             set(s, "pipes", json_string_array(std::vector<std::string>{"date"}));
             // The row before leaves this callback unset and is refused; here it vouches for each
             // command, and the build may be skipped.
             n.pipe_gives_same = [](const std::string&) { return true; };
         }, true},
        {"a pipe whose command gives another output", [&](JsonValue& s, PlainNow& n) {
             set(s, "pipes", json_string_array(std::vector<std::string>{"tput cols", "date"}));
             // "tput cols" gives the same and "date" doesn't: one differing command among several
             // is enough to refuse.
             n.pipe_gives_same = [](const std::string& c) { return c != "date"; };
         }, false},
    };
    for (const UpToDateCase& c : cases) {
        // State and present values are made afresh for each row, since the row's change writes
        // into both.
        JsonValue state = JsonValue::make_object();
        set(state, "fbset", json_string_array(std::vector<std::string>{"/d/thesis.aux"}));
        set(state, "command", json_string_array(std::vector<std::string>{"lualatex", "thesis"}));
        set(state, "converged", JsonValue::make_bool(true));
        set(state, "inputs", json_string_object({{"/d/thesis.tex", "abc"}, {"/usr/x.sty", "10:20"}}));
        set(state, "generated", json_string_object({{"/d/thesis.bbl", "h1"}}));
        set(state, "output", json_string_object({{"/d/thesis.pdf", "4:40"}}));
        set(state, "tex_env", json_string_object({{"BIBINPUTS", "/b:"}}));
        set(state, "listing", json_string_array(std::vector<std::string>{"/d/thesis.tex"}));
        // Mirrors the state above value for value; a new condition needs its matching value in
        // both places, or the "unchanged" row fails.
        PlainNow now;
        now.command = {"lualatex", "thesis"};
        now.output = {{"/d/thesis.pdf", "4:40"}};
        now.inputs = {{"/d/thesis.tex", "abc"}, {"/usr/x.sty", "10:20"}};
        now.generated = {{"/d/thesis.bbl", "h1"}};
        now.env = {{"BIBINPUTS", "/b:"}};
        now.listing = {"/d/thesis.tex"};
        // Must come after both sides are filled, or the base values would overwrite what the row
        // changed.
        c.change(state, now);
        // The state goes through its text form and the parser, as one read from disk would, so the
        // rows on null, 0 and "" also cover how those values are parsed.
        EXPECT_EQ(plain_build_up_to_date(parse_plain_state(json_to_string(state)), now), c.want) << c.what;
    }
}

// The optional last argument decides: without a value the recorded map comes back as it was, with
// one the format's own files are merged in.
TEST(PlainInputs, TheFormatAndItsFilesAreWatchedOnlyWhenThePassesLoadedIt) {
    const std::string fmt = "/c/thesis-quorvel.fmt";
    // The start fingerprint of the format, taken before this build rebuilt it.
    FingerprintMap recorded{{"/d/thesis.tex", "t"}, {fmt, "1:2"}};
    // thesis.tex is in both maps with different values, to show which one wins.
    FingerprintMap format{{"/d/local.sty", "s"}, {"/d/thesis.tex", "old"}};
    // No format was loaded: local.sty isn't added, and the format keeps its recorded "1:2".
    EXPECT_EQ(plain_build_inputs(recorded, format, fmt, std::nullopt), recorded);
    // With "3:4" given, that value replaces "1:2" for the format, local.sty joins the map, and
    // thesis.tex keeps the recorded "t" rather than the format's "old".
    EXPECT_EQ(plain_build_inputs(recorded, format, fmt, std::string("3:4")),
              (FingerprintMap{{"/d/thesis.tex", "t"}, {fmt, "3:4"}, {"/d/local.sty", "s"}}));
}

// run_plain_build with a small stand-in engine: it counts its runs, writes the
// recorder file and an .aux whose content the "mode" file decides.
class PlainFixture : public ::testing::Test {
protected:
    // Lays out a document folder, a cache folder and the engine side by side under one temporary
    // root, then fills b_ for a LuaTeX command without a cached format.
    void SetUp() override {
        root_ = tmp_.path();
        doc_ = root_ + "/doc";
        std::filesystem::create_directories(doc_);
        std::filesystem::create_directories(root_ + "/cache");
        // Named like the engine, so that it also makes the cached format.
        std::filesystem::create_directories(root_ + "/bin");
        engine_ = root_ + "/bin/pdftex";
        // With -ini first, the script writes the format, its log and a recorder file naming
        // local.sty, then exits before the counter, so "runs" counts passes only. A pass counts
        // itself and saves its arguments before it looks at "mode", so failed passes count too.
        // The fail and kill modes end it before any output is written. A pass given -fmt adds that
        // file to its recorder list, which shows that the format was loaded. In mode "never" the
        // .aux holds the pass number and so differs each time; otherwise its text is constant.
        write_file(engine_,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -ini ]; then\n"
                   "  for a; do case \"$a\" in -jobname=*) job=${a#-jobname=};;"
                   " -output-directory=*) out=${a#-output-directory=};; esac; done\n"
                   "  for probe; do :; done\n"
                   "  [ -e inifails ] && exit 1\n"
                   "  echo fmt > \"$out/$job.fmt\"; echo log > \"$out/$job.log\"\n"
                   "  printf 'PWD %s\\nINPUT %s\\nINPUT thesis.tex\\nINPUT local.sty\\n' \"$(pwd)\" \"$out/$probe\""
                   " > \"$out/$job.fls\"\n"
                   "  exit 0\n"
                   "fi\n"
                   "n=$(cat runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs\n"
                   "echo \"$@\" > args\n"
                   "mode=$(cat mode)\n"
                   "[ \"$mode\" = fail2 ] && [ $n -ge 2 ] && exit 1\n"
                   "[ \"$mode\" = fail ] && exit 1\n"
                   "[ \"$mode\" = kill ] && kill -KILL $$\n"
                   "fmt=; for a; do case \"$a\" in -fmt=*) fmt=1;; esac; done\n"
                   "[ \"$mode\" = segv ] && kill -SEGV $$\n"
                   "[ \"$mode\" = fmtsegv ] && [ -n \"$fmt\" ] && kill -SEGV $$\n"
                   "[ \"$mode\" = fmtfail ] && [ -n \"$fmt\" ] && [ ! -e fixed ] && exit 1\n"
                   "printf 'PWD %s\\nINPUT thesis.tex\\nINPUT thesis.aux\\nOUTPUT thesis.aux\\n"
                   "OUTPUT thesis.pdf\\nOUTPUT thesis.log\\n' \"$(pwd)\" > thesis.fls\n"
                   "for a; do case \"$a\" in -fmt=*) echo \"INPUT ${a#-fmt=}.fmt\" >> thesis.fls;; esac; done\n"
                   "if [ \"$mode\" = never ]; then echo \"\\\\relax $n\" > thesis.aux; else echo '\\relax' > thesis.aux; fi\n"
                   "echo pdf > thesis.pdf\n"
                   "echo log > thesis.log\n"
                   "exit 0\n");
        // The build starts the script as a program, so it needs execute permission.
        chmod(engine_.c_str(), 0755);
        doc_write("thesis.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
        // The script tests for no mode of this name, so a pass runs through to its normal end.
        doc_write("mode", "settle");
        // The main file doesn't load this; only the recorder list of the -ini run names it.
        doc_write("local.sty", "\\def\\x{1}");
        b_.command = {"lualatex", "thesis"};
        // What is really started, while command is what the state records and compares. Options go
        // in after the program, so a pass sees "-recorder thesis".
        b_.raw_args = {engine_, "thesis"};
        b_.command_name = "lualatex";
        b_.main_file = doc_ + "/thesis.tex";
        b_.doc_dir = doc_;
        b_.main_arg = "thesis.tex";
        b_.job_name = "thesis";
        b_.cache_dir = root_ + "/cache";
        b_.state_path = b_.cache_dir + "/thesis-fallback.json";
        b_.format_job = "thesis-quorvel";
        // Must agree with cache_dir and format_job, from which the script forms the file it
        // writes. Passes get this path without its ".fmt".
        b_.format_path = b_.cache_dir + "/thesis-quorvel.fmt";
        b_.engine_family = EngineFamily::Luatex;
        // Drops messages left from before, so the first build of a test sees only its own.
        take_messages();
    }
    void TearDown() override {
        take_messages();
    }
    // The same document built by a pdfTeX command, so with the cached format.
    void use_pdftex() {
        // raw_args stays as it is, since the script already bears the pdftex name. Calling this
        // again changes nothing, so loops may do so each round.
        b_.command = {"pdflatex", "thesis"};
        b_.command_name = "pdflatex";
        b_.engine_family = EngineFamily::Pdftex;
        b_.format_allowed = true;
    }
    void doc_write(const std::string& name, const std::string& text) {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(write_file(doc_ + "/" + name, text));
    }
    // Passes so far in this document folder, over all builds; 0 before the first, when the file
    // isn't there.
    int runs() { return std::atoi(read_text(doc_ + "/runs").value_or("0").c_str()); }
    JsonValue state() {
        // A missing file is parsed as empty text, and text that doesn't parse gives JSON null.
        return json_parse_document(read_text(b_.state_path).value_or("")).value_or(JsonValue::null());
    }
    // The messages of one build, with the times cut off ("done (" ...).
    std::vector<std::string> build_messages(int& code) {
        code = run_plain_build(b_);
        // Taking the messages also empties the list, so the next build's result doesn't include
        // them.
        std::vector<std::string> m = take_messages();
        for (std::string& s : m) {
            size_t p = s.find(" (");
            // Only a message that ends in "s)." is cut: "done (0.4 s)." has " (" at 4 and "s)." at
            // 10 = 13 - 3, and becomes "done". The one with "(see ...log); building without it."
            // stays whole.
            if (p != std::string::npos && s.rfind("s).") == s.size() - 3) s = s.substr(0, p);
        }
        return m;
    }

    TempDir tmp_;  // removed with everything in it after TearDown

    std::string root_, doc_, engine_;
    // Tests alter this between builds to stand for a later call with other options.
    PlainBuild b_;
};

// One long chain of builds in which each pass count continues from the one before; a step put in
// between shifts all that follow.
TEST_F(PlainFixture, SettlesThenAnswersUnchangedDocumentsWithoutTeX) {
    int code = -1;
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"done"}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runs(), 2);  // the .aux appears in pass 1, so pass 2 is needed
    EXPECT_EQ(current_action(), "plain");
    EXPECT_EQ(read_text(doc_ + "/args"), "-recorder thesis\n");
    JsonValue s = state();
    // The order is part of the check; a later build in this test expects a different one.
    EXPECT_EQ(keys(s), (std::vector<std::string>{"fbset", "command", "converged", "inputs", "generated", "output",
                                                 "tex_env", "listing", "env_read", "pipes", "pipe_outputs",
                                                 "missing", "size_time"}));
    // The script's recorder file lists thesis.aux as both read and written, the only file it
    // treats so.
    EXPECT_EQ(json_string_list(json_get(s, "fbset")), (std::vector<std::string>{doc_ + "/thesis.aux"}));
    EXPECT_TRUE(json_truthy(json_get(s, "converged")));
    // The .aux the passes read back is also an input, as they left it: an edit by hand shows.
    EXPECT_EQ(json_string_map(json_get(s, "inputs")).at(doc_ + "/thesis.aux"), content_hash(doc_ + "/thesis.aux"));
    EXPECT_EQ(json_string_map(json_get(s, "inputs")).count(doc_ + "/thesis.tex"), 1u);

    std::string written = read_text(b_.state_path).value_or("");
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"nothing changed; the output is up to date."}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(current_action(), "uptodate");
    // Answering from the state must leave the state file as it was, byte for byte.
    EXPECT_EQ(read_text(b_.state_path), written);

    // A new time on a document file alone changes nothing; new content does.
    utimes((doc_ + "/thesis.tex").c_str(), nullptr);
    build_messages(code);
    EXPECT_EQ(runs(), 2);
    // x becomes y, so the length is the same and only the content tells the two apart.
    doc_write("thesis.tex", "\\documentclass{article}\n\\begin{document}\ny\n\\end{document}\n");
    build_messages(code);
    EXPECT_EQ(runs(), 3);  // the .aux is unchanged now: one pass settles
    // "inputs" now stands last, as a key does that was taken out and inserted again, while the
    // others kept their places. A state without inputs never counts as up to date, so a build cut
    // short can't pass for a finished one.
    EXPECT_EQ(keys(state()), (std::vector<std::string>{"fbset", "command", "converged", "generated", "output",
                                                       "tex_env", "listing", "env_read", "pipes", "pipe_outputs",
                                                       "missing", "size_time", "inputs"}));

    // A missing output, a new bibliography, another command: each runs again.
    unlink((doc_ + "/thesis.pdf").c_str());
    build_messages(code);
    EXPECT_EQ(runs(), 4);
    doc_write("thesis.bbl", "\\begin{thebibliography}{1}\\end{thebibliography}");
    build_messages(code);
    EXPECT_EQ(runs(), 5);
    // Only the recorded command changes; raw_args, and so what the engine gets, stays the same.
    b_.command.push_back("-shell-escape");
    build_messages(code);
    EXPECT_EQ(runs(), 6);
    // A PDF written over after the build, and a search path set since: each runs again.
    doc_write("thesis.pdf", "written by a TeX that outlived its build");
    build_messages(code);
    EXPECT_EQ(runs(), 7);
    {
        ScopedEnv path("TEXINPUTS", "/elsewhere:");
        build_messages(code);
        EXPECT_EQ(runs(), 8);
        // The first build under the new search path recorded it, so the second has nothing to do.
        build_messages(code);
        EXPECT_EQ(runs(), 8);
    }
    // The variable has its old value again, which is a change against the state just written.
    build_messages(code);
    EXPECT_EQ(runs(), 9);
}

// Four passes are the limit, and a single-pass build stops after one. Only the verbose single
// build says that references changed; the four-pass warning comes either way.
TEST_F(PlainFixture, ReferencesThatNeverSettle) {
    struct Case {
        bool single, verbose;
        int passes;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {false, false, 4, {"done", "references still changing after 4 passes; look for labels that move."}},
        {true, false, 1, {"done"}},
        {true, true, 1, {"pass 1", "done", "references changed; the next run updates them."}},
        {false, true, 4, {"pass 1", "pass 2", "pass 3", "pass 4", "done",
                          "references still changing after 4 passes; look for labels that move."}},
    };
    doc_write("mode", "never");
    for (const Case& c : cases) {
        b_.single = c.single;
        b_.verbose = c.verbose;
        // The counter runs on through the cases (4, 5, 6, 10), so each is measured by the
        // difference.
        int before = runs(), code = -1;
        EXPECT_EQ(build_messages(code), c.messages) << c.single << c.verbose;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(runs() - before, c.passes);
        // This also lets the next case run at all: the document doesn't change between them, and a
        // converged state would be answered as up to date.
        EXPECT_FALSE(json_truthy(json_get(state(), "converged")));
    }
}

TEST_F(PlainFixture, AFailedPassEndsWithItsCodeAndLeavesNoInputs) {
    // Pass 1 succeeds and writes the .aux; pass 2 exits with 1.
    doc_write("mode", "fail2");
    int code = -1;
    EXPECT_TRUE(build_messages(code).empty());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(runs(), 2);
    JsonValue s = state();
    // What the first pass taught about fbset is kept, but without inputs the next build can't be
    // skipped.
    EXPECT_EQ(keys(s), (std::vector<std::string>{"fbset"}));
    EXPECT_EQ(json_string_list(json_get(s, "fbset")), (std::vector<std::string>{doc_ + "/thesis.aux"}));

    // An engine that cannot start fails like any pass.
    b_.raw_args[0] = root_ + "/no-such-tex";
    // The state has no inputs after the failure above, so the engine must be started. 127 is also
    // what a shell returns for a command it can't find.
    EXPECT_EQ(run_plain_build(b_), 127);
}

TEST_F(PlainFixture, AStateFileWithTrailingTextCountsAsEmpty) {
    int code = -1;
    build_messages(code);
    std::string text = read_text(b_.state_path).value_or("");
    ASSERT_TRUE(write_file(b_.state_path, text + " x"));
    build_messages(code);
    // Had the text before the stray x been accepted, the count would have stayed at 2. One pass is
    // enough because it leaves the .aux as it already was.
    EXPECT_EQ(runs(), 3);
}

TEST_F(PlainFixture, APackageOnlyTheFormatReadIsStillWatched) {
    use_pdftex();
    int code = -1;
    build_messages(code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_text(doc_ + "/args"), "-fmt=" + b_.cache_dir + "/thesis-quorvel -recorder thesis\n");
    // The fmt_ keys come first because the format is made before the passes write their part.
    EXPECT_EQ(keys(state()), (std::vector<std::string>{"fmt_engine", "fmt_mode", "fmt_pre", "fmt_files",
                                                       "fmt_options", "fmt_env", "fmt_file", "fmt_date", "fmt_listing",
                                                       "fbset", "command", "converged", "inputs", "generated",
                                                       "output", "tex_env", "listing", "env_read", "pipes",
                                                       "pipe_outputs", "missing", "size_time"}));
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"nothing changed; the output is up to date."}));
    // The passes never open local.sty; the format build did.
    doc_write("local.sty", "\\def\\x{2}");
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"done"}));
    // Two passes in the first build and one now; the -ini run that made the format again isn't
    // counted.
    EXPECT_EQ(runs(), 3);
    // The format was made again in that build; it is not taken for a change.
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"nothing changed; the output is up to date."}));
}

// A crash in mode "segv" happens with or without the format, so unlike "fmtsegv" it gives no
// ground to blame it.
TEST_F(PlainFixture, OnlyTexsOwnFailureWithTheFormatMakesItSuspect) {
    struct Case {
        const char* mode;
        int code;
        bool suspect;
    };
    // A death by signal is reported as 128 plus its number: 128 + 9 = 137 for KILL, 128 + 11 = 139
    // for SEGV.
    for (Case c : {Case{"fail", 1, true}, Case{"kill", 137, false}, Case{"segv", 139, false}}) {
        SCOPED_TRACE(c.mode);
        // A suspicion recorded in one round would otherwise carry over into the next.
        unlink(b_.state_path.c_str());
        use_pdftex();
        doc_write("mode", "settle");
        int code = -1;
        build_messages(code);
        ASSERT_EQ(code, 0);
        doc_write("mode", c.mode);
        // The mode file isn't among the recorded inputs, so the document must change too or
        // nothing would run. Only the body differs; the preamble, and with it the format, stays
        // valid.
        doc_write("thesis.tex", std::string("\\documentclass{article}\n\\begin{document}\n") + c.mode +
                                    "\n\\end{document}\n");
        std::vector<std::string> m = build_messages(code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(json_get(state(), "fmt_suspect") != nullptr, c.suspect);
        EXPECT_EQ(m.size(), c.suspect ? 1u : 0u);
    }
}

TEST_F(PlainFixture, AnIniRunThatFailsWithTheDocumentIsTriedAgain) {
    use_pdftex();
    // The script only asks whether this file exists, so it can be empty.
    doc_write("inifails", "");
    doc_write("mode", "fail");
    const std::string cant = "pdflatex can't cache this preamble (see " + b_.cache_dir +
                             "/thesis-quorvel.log); building without it.";
    int code = -1;
    // The passes fail without the format too: a package missing, say, which the
    // user then installs. The -ini run is not written off.
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{cant}));
    // The code comes from the failing pass; a failed -ini run by itself doesn't end the build.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(json_get(state(), "fmt_failed"), nullptr);
    // The same message again shows that the -ini run was repeated, not skipped.
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{cant}));
    // Where the passes succeed, the -ini run is at fault: said once.
    doc_write("mode", "settle");
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{cant, "done"}));
    EXPECT_NE(json_get(state(), "fmt_failed"), nullptr);
    doc_write("thesis.tex", "\\documentclass{article}\n\\begin{document}\ny\n\\end{document}\n");
    // The -ini run would still fail, so the missing complaint shows that it wasn't tried for this
    // unchanged preamble.
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"done"}));
}

TEST_F(PlainFixture, AFormatThatMakesTeXCrashIsGivenUpInTheSameBuild) {
    use_pdftex();
    // Crashes only a pass that gets -fmt, so the same document builds without it.
    doc_write("mode", "fmtsegv");
    int code = -1;
    EXPECT_EQ(build_messages(code),
              (std::vector<std::string>{"pdflatex breaks with this preamble cached; built without, from now on.",
                                        "done"}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runs(), 3);  // the crash, then two passes without the format
    EXPECT_EQ(read_text(doc_ + "/args"), "-recorder thesis\n");
    EXPECT_NE(json_get(state(), "fmt_failed"), nullptr);
    // A change in the body forces a new build and leaves the preamble that was given up on as it
    // was.
    doc_write("thesis.tex", "\\documentclass{article}\n\\begin{document}\ny\n\\end{document}\n");
    EXPECT_EQ(build_messages(code), (std::vector<std::string>{"done"}));
    EXPECT_EQ(read_text(doc_ + "/args"), "-recorder thesis\n");
}

// One failure only makes the format suspect. The next build first goes without it, and if that
// works, tries it once more on the same inputs before deciding.
TEST_F(PlainFixture, TheFormatIsBlamedOnlyWhenTheSameInputsFailWithItAndBuildWithout) {
    struct Case {
        const char* what;
        bool fixed_between;  // the cause was outside what the failed pass read (a missing file)
        bool blamed;
    };
    for (Case c : {Case{"the format", false, true}, Case{"a file that was missing", true, false}}) {
        SCOPED_TRACE(c.what);
        unlink(b_.state_path.c_str());
        unlink((doc_ + "/fixed").c_str());
        // Counts here are absolute, so the counter is reset along with the state and the "fixed"
        // file.
        unlink((doc_ + "/runs").c_str());
        use_pdftex();
        doc_write("mode", "fmtfail");
        int code = -1;
        EXPECT_EQ(build_messages(code), (std::vector<std::string>{
            "TeX stopped with an error; the next build goes without the cached preamble, in case it is the cause."}));
        EXPECT_EQ(code, 1);
        // From now on a pass with the format succeeds, though no file of the document was edited.
        if (c.fixed_between) doc_write("fixed", "");
        std::vector<std::string> m = build_messages(code);
        EXPECT_EQ(code, 0);
        if (c.blamed) {
            // Without, then with the format (fails), then without again.
            EXPECT_EQ(m, (std::vector<std::string>{
                "pdflatex breaks with this preamble cached; built without, from now on.", "done"}));
            EXPECT_EQ(read_text(doc_ + "/args"), "-recorder thesis\n");
            EXPECT_NE(json_get(state(), "fmt_failed"), nullptr);
        } else {
            EXPECT_EQ(m, (std::vector<std::string>{"done"}));
            // The last pass used the format again: the retry cleared it.
            EXPECT_EQ(read_text(doc_ + "/args"), "-fmt=" + b_.cache_dir + "/thesis-quorvel -recorder thesis\n");
            EXPECT_EQ(json_get(state(), "fmt_failed"), nullptr);
        }
        // One failed pass in the first build, then three where the format is blamed (1 + 3 = 4) or
        // two where it isn't (1 + 2 = 3).
        EXPECT_EQ(runs(), c.blamed ? 4 : 3);
    }
}

}  // namespace
