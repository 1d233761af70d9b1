// The plain build: the user's TeX command run in the foreground until the
// feedback files settle (at most four passes, one with --single), with a state
// file that answers an unchanged document without starting TeX.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/build.h"
#include "common/tex_env.h"
#include "common/types.h"
#include "fallback/plain_state.h"

// Builds the document; answers 0 when it is up to date or the passes ran to
// their end, else the exit code of the pass that failed. May clear
// build.format_allowed (a main file without \begin{document}).
int run_plain_build(PlainBuild& build);

// What the up-to-date test compares the stored state with, taken at the start.
struct PlainNow {
    std::vector<std::string> command;
    FingerprintMap output;     // the output file with its size_time_fingerprint
    FingerprintMap inputs;     // the stored input paths fingerprinted now
    FingerprintMap generated;  // content_hash of the generated files there are
    TexEnv env;                // current_tex_env()
    std::optional<std::string> gone_file;  // gone_run_file: a file of the last run that is gone
    std::vector<std::string> listing;      // readable_files of the stored inputs' folders
    // The last passes loaded the cached format, and a file TeX could read has
    // appeared in the folders its preamble read from since it was made.
    bool format_missed_new_file = false;
    StringMap env_read;        // env_digest now of each variable the last pass read
    FingerprintMap size_time;  // the stored "size_time" paths by size and time now
    bool missing_found = false;  // a file the last pass looked for in vain is there now
    // Whether a command whose output the last pass read gives the same now (it
    // is run once more to tell); asked last. None: any pipe read is a change.
    std::function<bool(const std::string& command)> pipe_gives_same;
};

// The up-to-date test on the stored state: inputs recorded, the same command,
// the output there and as the last build left it, the last run's files there, the last passes settled, no
// input and no generated file changed, the same TeX environment, no file TeX could read that is new
// in the folders it read from (nor in those of the format the passes loaded), no variable the engine
// read that is another now, no file whose size or date it used changed, none it looked for in vain
// there now, and every command whose output it read giving the same again.
bool plain_build_up_to_date(const PlainState& state, const PlainNow& now);

// The "inputs" stored at the end of the passes: the recorded inputs less the
// feedback files; when the passes loaded the cached format (format_now: its
// fingerprint now), also the files the format was made from, which the passes
// themselves do not read again, and the format file as it is now, since this
// build may have replaced it after the start fingerprints were taken.
FingerprintMap plain_build_inputs(const FingerprintMap& recorded, const FingerprintMap& format_files,
                                  const std::string& format_path,
                                  const std::optional<std::string>& format_now);
