// The build decision of a snapshot build: a pure function of the stored state
// and what was found now (up to date, fresh, resume from k, or restore from
// disk), with the small helpers it and its callers share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/build.h"
#include "common/tex_env.h"
#include "common/types.h"
#include "common/watch.h"
#include "json/json.h"
#include "snapshot/control.h"
#include "snapshot/records.h"
#include "snapshot/state.h"

enum class BuildWord { Fresh, Resume, Disk, UpToDate };

// "fresh", "resume", "disk", "uptodate".
std::string_view build_word_name(BuildWord word);

struct BuildDecision {
    BuildWord word = BuildWord::Fresh;
    int64_t k = 0;                      // the pause to resume from
    std::optional<std::string> reason;  // why a fresh build; none for a first build
};

// What the decision compares the stored state with, all taken now.
struct DecisionInputs {
    std::vector<std::string> command;      // the TeX command as text
    TexEnv tex_env;                        // the variables that change what TeX reads
    std::string wrap_hash;
    std::string library_path;
    std::string body_hash;
    std::string main_file;
    std::string doc_dir;
    HolderRegistry holders;                // the live holders
    FingerprintMap start_fingerprints;     // every stored input path, fingerprinted now
    FingerprintMap size_time_now;          // every stored "size_time" path, by size and time now
    GeneratedFiles generated;              // the generated files found now, with their kinds
    FingerprintMap generated_now;          // their content hashes
    PathSet missing_now_present;           // paths of the stored "missing" that exist now
    PathSet lookups_gone;                  // paths the stored look-ups found that are gone now
    StringMap env_now;                     // env_digest now of each variable the engine read
    std::string main_output;               // content hash of the main output ("missing" without one)
    std::optional<std::string> synctex;    // content hash of the SyncTeX file; none without one
    std::optional<std::string> gone_file;  // gone_run_file: a file of the last run that is gone
    bool image_usable = false;             // the preamble's disk image may be restored
    std::optional<std::string> image_problem;  // else which of its files is wrong, and how
    std::string today;                     // local_date()
    bool date_fixed = false;               // tex_date_fixed: TeX's date does not follow the clock
    std::string lifetime;                  // lifetime_text()
    std::optional<std::string> pipes_lost; // holder_pipes_problem: the holders were ended
    // Whether the command whose output the segment read gives the same now (it
    // is run once more to tell); asked only for segments that would not run
    // again anyway. None: every such segment runs again.
    std::function<bool(const std::string& segment, const std::string& command)> pipe_gives_same;
};

struct DecisionOutcome {
    BuildDecision decision;
    std::vector<std::pair<std::string, std::string>> changed;  // (path, how), repeats included
    // Copied from the state as far as the checks got, as the build keeps them.
    std::optional<LaunchRecord> launch;
    std::optional<JsonValue> image;
    StringMap missing;
    bool restore_from_disk = false;
};

DecisionOutcome decide_build(const std::optional<SnapshotState>& state, const DecisionInputs& now);

// The lifetime of idle holders as messages show it ("8h", "90min", "90s").
std::string lifetime_text();

// The name the run reaches first: by its place in order, "body" weighing 1
// when it is not there, any other unknown name 1000000; the first of equals.
std::optional<std::string> earliest_segment(const std::vector<std::string>& names,
                                            const std::vector<std::string>& order);


// The pairs with each path once (its first pair).
std::vector<std::pair<std::string, std::string>> unique_changed_files(
    const std::vector<std::pair<std::string, std::string>>& changed);

// "changed since the last build: a.tex (changed), b.bbl (appeared)." with the
// paths relative to doc_dir; none for no pairs.
std::optional<std::string> changed_files_message(
    const std::vector<std::pair<std::string, std::string>>& changed, const std::string& doc_dir);
