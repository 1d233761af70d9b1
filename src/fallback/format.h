// The cached preamble format of plain builds: a format file holding the
// document's preamble (made by an -ini run with mylatexformat), reused while the
// preamble, the command and every file it read stay the same. Its state lives in
// the "fmt_" members of the plain build's state object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build.h"
#include "common/recorder.h"
#include "common/tex_env.h"
#include "common/types.h"
#include "fallback/plain_state.h"

// What the format step hands to the passes.
struct FormatPlan {
    std::string key;           // preamble_key
    bool use_format = false;   // the passes load the cached format
    std::string fmt_argument;  // "-fmt=" + the format path without ".fmt"
    // The last build failed with the format on the same inputs: the first pass goes
    // without it, and once that succeeded the next pass goes with it again; a
    // failure of that pass is the format's (mark_format_failed).
    bool recheck = false;
    // This build's -ini run failed and marked the preamble "fmt_failed".
    bool ini_failed = false;
};

// What the format step takes from the build beyond its record.
struct FormatContext {
    __int128 build_start = 0;           // later changes of document files read "edited during the build"
    FingerprintMap start_fingerprints;  // the stored inputs, fingerprinted at the start
    TexEnv env;                         // the TeX environment of this build
    std::string today;                  // the local date, "YYYY-MM-DD"
};

// sha256_hex(preamble) followed by command_name: one preamble under one command;
// when TeX options or TeX environment variables are given, "+" and a digest of them.
std::string preamble_key(std::string_view preamble, const std::string& command_name,
                         const std::vector<std::string>& options = {}, const TexEnv& env = {});

// The engine that dumps the format: the family's executable (pdftex or xetex)
// that the command itself runs, or the one in the same folder as the command's
// real executable. None when there is no such file.
std::optional<std::string> format_engine_path(const std::string& command_word, EngineFamily family);

// The -ini run of the format build, as started.
struct IniRun {
    std::string exe;                // run as is
    std::vector<std::string> argv;  // argv[0] is exe
    std::string cwd;                // the document's folder
    std::string stderr_path;        // where its standard error goes; empty: the null device
};
// Runs it with every standard stream on the null device, away from the terminal
// (run_detached: a Ctrl-C, SIGTERM or SIGHUP ends it and the program); answers
// its exit code (127 when it cannot start, 128 + signal when killed).
using IniRunner = std::function<int(const IniRun&)>;
int run_ini_quietly(const IniRun& run);

// The arguments of the -ini run writing the job's .fmt, .log and .fls into
// output_dir (moved to format_job.* afterwards): the build's format options,
// then the command's LaTeX format, mylatexformat.ltx and the probe file (found
// in output_dir), which reads the main file.
std::vector<std::string> format_ini_argv(const std::string& exe, const PlainBuild& build,
                                         const std::string& output_dir, const std::string& probe);

// The names of the files that kpathsea's search debug output says TeX looked
// for, in order, relative ones only; a TeX input without one of the suffixes
// kpathsea knows for them (".tex", ".sty", ".cls"...) gives both forms, the one
// with ".tex" first, as TeX tries both.
std::vector<std::string> searched_file_names(std::string_view kpathsea_debug);

// Whether a file TeX could read has appeared, since the format was made, in the
// folders its preamble read from (a look-up that failed then would find it now).
bool format_folders_have_new_file(const PlainBuild& build, const PlainState& state);

// Decides whether the passes use the cached format, building it when it is
// missing, out of date or not intact; changes the state's "fmt_" members and may
// queue messages. `run_ini` starts the -ini run (tests pass a fake one).
FormatPlan plan_cached_format(const PlainBuild& build, PlainState& state, std::string_view preamble,
                              const FormatContext& ctx, const IniRunner& run_ini = run_ini_quietly);

// The first file the format depends on that the pass wrote (its recorder's
// outputs) and that now differs from what the format read, or where it looked
// in vain: the preamble reads what the document writes, and the format holds
// an old reading. None when there is none.
std::optional<std::string> format_input_rewritten(const PlainState& state, const RecorderFiles& pass,
                                                  const std::string& doc_dir);
// Gives the format up for this preamble, saying why in its log: the preamble
// reads file, which the document writes.
void give_up_format(const FormatPlan& plan, const PlainBuild& build, PlainState& state, const std::string& file);

// The pass of a recheck that went with the format failed where the one without
// it succeeded: gives the format up for this preamble and says so.
void mark_format_failed(const FormatPlan& plan, const PlainBuild& build, PlainState& state);

// After a pass with the format that failed: records what that pass depended on
// (what it read, and what the format read for it), so the next build tries
// without the format.
void mark_format_suspect(const FormatPlan& plan, const PlainBuild& build, PlainState& state,
                         const std::string& recorder);

// Whether a pass's exit code is TeX's own failure or a crash, the kinds that cast
// doubt on the format; a stop by the user, a start failure (127) or an unknown
// end (128) do not.
bool is_tex_failure(int status);
