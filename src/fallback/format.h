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
#include "fallback/plain_state.h"

// What the format step hands to the passes.
struct FormatPlan {
    std::string key;           // preamble_key
    bool use_format = false;   // the passes load the cached format
    std::string fmt_argument;  // "-fmt=" + the format path without ".fmt"
    bool recheck = false;      // left out to see whether the format caused the last failure
};

// sha256_hex(preamble) followed by command_name: one preamble under one command.
std::string preamble_key(std::string_view preamble, const std::string& command_name);

// The engine that dumps the format: the family's executable (pdftex or xetex)
// that the command itself runs, or the one in the same folder as the command's
// real executable. None when there is no such file.
std::optional<std::string> format_engine_path(const std::string& command_word, EngineFamily family);

// The -ini run of the format build, as started.
struct IniRun {
    std::string exe;                // run as is
    std::vector<std::string> argv;  // argv[0] is exe
    std::string cwd;                // the document's folder
};
// Runs it with every standard stream on the null device; answers its exit code
// (127 when it cannot start, 128 + signal when killed).
using IniRunner = std::function<int(const IniRun&)>;
int run_ini_quietly(const IniRun& run);

// The arguments of the -ini run writing format_job.* into output_dir.
std::vector<std::string> format_ini_argv(const std::string& exe, const PlainBuild& build,
                                         const std::string& output_dir);

// Decides whether the passes use the cached format, building it when it is
// missing or out of date; changes the state's "fmt_" members and may queue
// messages. `run_ini` starts the -ini run (tests pass a fake one).
FormatPlan plan_cached_format(const PlainBuild& build, PlainState& state, std::string_view preamble,
                              const IniRunner& run_ini = run_ini_quietly);

// After a first pass that exited with 0: in a recheck build, gives the format up
// for this preamble and says so.
void mark_format_failed(const FormatPlan& plan, const PlainBuild& build, PlainState& state);

// After a pass with the format that TeX itself failed: records what that pass read,
// so the next build tries without the format.
void mark_format_suspect(const FormatPlan& plan, const PlainBuild& build, PlainState& state,
                         const std::string& recorder);

// Whether a pass's exit code is TeX's own failure (rather than a signal, a start
// failure or a failed wait), the only kind that casts doubt on the format.
bool is_tex_failure(int status);
