#include "fallback/format.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/process.h"
#include "common/recorder.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "sha256/sha256.h"

namespace {

constexpr const char* FMT_MODE = "default interaction";

const char* format_engine_name(EngineFamily family) {
    return family == EngineFamily::Xetex ? "xetex" : "pdftex";
}

bool holds(const StateMember<std::string>& m, std::string_view want) { return m.has() && *m.get() == want; }

// Moves dir/name to cache_dir/name; false when it is not there or cannot be moved.
bool move_into(const std::string& dir, const std::string& name, const std::string& cache_dir) {
    return rename(join_path(dir, name).c_str(), join_path(cache_dir, name).c_str()) == 0;
}

bool build_format(FormatPlan& plan, const PlainBuild& build, PlainState& state,
                  std::string_view preamble, const IniRunner& run_ini) {
    double start = monotonic_seconds();
    const std::string& word = build.raw_args.empty() ? build.command.at(0) : build.raw_args[0];
    std::optional<std::string> exe = format_engine_path(word, build.engine_family);

    // TeX dumps into a private folder first and the format is moved into place only
    // when the run succeeded, so an interrupted run never leaves a format to reuse.
    int status = EXIT_NOT_STARTED;
    bool ok = false;
    std::string stale_prefix = build.format_job + ".tmp-";
    for (const std::string& name : list_dir_sorted(build.cache_dir)) {
        if (name.rfind(stale_prefix, 0) != 0) continue;
        std::error_code ec;  // left by a build that was cut short
        std::filesystem::remove_all(join_path(build.cache_dir, name), ec);
    }
    std::string tmpl = join_path(build.cache_dir, build.format_job + ".tmp-XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (exe && mkdtemp(buf.data())) {
        std::string tmp = buf.data();
        IniRun run{*exe, format_ini_argv(*exe, build, tmp), build.doc_dir};
        status = run_ini(run);
        std::string fmt_name = build.format_job + ".fmt";
        ok = status == 0 && path_exists(join_path(tmp, fmt_name)) &&
             move_into(tmp, fmt_name, build.cache_dir);
        move_into(tmp, build.format_job + ".log", build.cache_dir);
        move_into(tmp, build.format_job + ".fls", build.cache_dir);
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        if (ok) {
            RecorderFiles rec =
                read_recorder(join_path(build.cache_dir, build.format_job + ".fls"), build.doc_dir);
            FingerprintMap files;
            for (const std::string& p : rec.inputs) {
                // Whatever the run read from its own output folder is gone now.
                if (p == build.main_file || p.rfind(tmp + "/", 0) == 0) continue;
                files[p] = file_fingerprint(p, build.doc_dir);
            }
            state.fmt_engine.set(build.command_name);
            state.fmt_mode.set(FMT_MODE);
            state.fmt_pre.set(sha256_hex(preamble));
            state.fmt_files.set(files);
            if (build.verbose)
                queue_message(fill_template("preamble cached ({t}s).",
                                            {{"t", format_seconds(monotonic_seconds() - start)}}));
            plan.use_format = true;
            return true;
        }
    }
    queue_message(fill_template(
        "{engine} can't cache this preamble (see {log}); building without it.",
        {{"engine", build.command_name}, {"log", join_path(build.cache_dir, build.format_job + ".log")}}));
    // A run killed by a signal says nothing about the preamble; it may be tried again.
    if (!(status > 128)) state.fmt_failed.set(plan.key);
    plan.use_format = false;
    return false;
}

}  // namespace

std::string preamble_key(std::string_view preamble, const std::string& command_name) {
    return sha256_hex(preamble) + command_name;
}

std::optional<std::string> format_engine_path(const std::string& command_word, EngineFamily family) {
    std::optional<std::string> found = find_in_path(command_word);
    if (!found) return std::nullopt;
    std::string real = canonical_path(*found);
    std::string name = format_engine_name(family);
    if (base_name(real) == name) return real;
    size_t slash = real.rfind('/');
    std::string beside = slash == std::string::npos ? name : real.substr(0, slash + 1) + name;
    if (beside.find('/') == std::string::npos) beside = "./" + beside;
    std::optional<std::string> exe = find_in_path(beside);
    return exe ? std::optional<std::string>(canonical_path(*exe)) : std::nullopt;
}

std::vector<std::string> format_ini_argv(const std::string& exe, const PlainBuild& build,
                                         const std::string& output_dir) {
    return {exe,
            "-ini",
            "-recorder",
            "-jobname=" + build.format_job,
            "-output-directory=" + output_dir,
            "&" + build.command_name,
            "mylatexformat.ltx",
            build.main_arg};
}

int run_ini_quietly(const IniRun& run) {
    ProcessSpec spec;
    spec.exe = run.exe;
    spec.argv = run.argv;
    spec.cwd = run.cwd;
    spec.stdin_mode = StdinMode::Null;
    spec.stdout_mode = StdoutMode::Null;
    spec.stderr_mode = StderrMode::Null;
    return run_process(spec);
}

FormatPlan plan_cached_format(const PlainBuild& build, PlainState& state, std::string_view preamble,
                              const IniRunner& run_ini) {
    FormatPlan plan;
    plan.key = preamble_key(preamble, build.command_name);
    plan.fmt_argument = "-fmt=" + join_path(build.cache_dir, build.format_job);

    std::optional<FormatSuspect> suspect = state.fmt_suspect.get();
    state.fmt_suspect.clear();  // whatever it held
    if (suspect) {
        if (suspect->key == plan.key) {
            bool unchanged = !suspect->read.empty();
            for (const auto& [path, fp] : suspect->read) {
                if (file_fingerprint(path, build.doc_dir) != fp) {
                    unchanged = false;
                    break;
                }
            }
            plan.recheck = unchanged;
            return plan;
        }
    }
    if (!build.format_allowed) return plan;
    if (holds(state.fmt_failed, plan.key)) return plan;

    if (path_exists(build.format_path) && holds(state.fmt_mode, FMT_MODE) &&
        holds(state.fmt_engine, build.command_name) && holds(state.fmt_pre, sha256_hex(preamble)) &&
        !any_fingerprint_changed(state.fmt_files.value_or({}), build.doc_dir)) {
        plan.use_format = true;
        return plan;
    }
    build_format(plan, build, state, preamble, run_ini);
    return plan;
}

void mark_format_failed(const FormatPlan& plan, const PlainBuild& build, PlainState& state) {
    if (!plan.recheck) return;
    state.fmt_failed.set(plan.key);
    queue_message(fill_template("{engine} breaks with this preamble cached; built without, from now on.",
                                {{"engine", build.command_name}}));
}

void mark_format_suspect(const FormatPlan& plan, const PlainBuild& build, PlainState& state,
                         const std::string& recorder) {
    RecorderFiles rec = read_recorder(recorder, build.doc_dir);
    FingerprintMap read;
    for (const std::string& p : rec.inputs) read[p] = file_fingerprint(p, build.doc_dir);
    state.fmt_suspect.set(FormatSuspect{plan.key, read});
    queue_message("TeX stopped with an error; the next build goes without the cached preamble, in case it is the cause.");
}

bool is_tex_failure(int status) { return status >= 1 && status <= 126; }
