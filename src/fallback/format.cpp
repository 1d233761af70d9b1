#include "fallback/format.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/process.h"
#include "common/recorder.h"
#include "fallback/foreground.h"
#include "fallback/format_probe.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "sha256/sha256.h"

namespace {

constexpr const char* FMT_MODE = "default interaction";
// The -ini run's standard error, where kpathsea tells each file it looks for.
constexpr const char* INI_SEARCHES = "kpathsea-searches";

const char* format_engine_name(EngineFamily family) {
    return family == EngineFamily::Xetex ? "xetex" : "pdftex";
}

bool holds(const StateMember<std::string>& m, std::string_view want) { return m.has() && *m.get() == want; }

// Moves dir/from to cache_dir/to, private like every file of the cache (TeX
// made it with the user's umask); false when it is not there or cannot be moved.
bool move_into(const std::string& dir, const std::string& from, const std::string& cache_dir, const std::string& to) {
    const std::string path = join_path(dir, from);
    ::chmod(path.c_str(), 0600);
    return rename(path.c_str(), join_path(cache_dir, to).c_str()) == 0;
}

// Adds lines to the -ini run's log (made when there is none), so that the log the
// "can't cache" message names says why.
void add_to_log(const std::string& log, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::string text = read_own_bytes(log).value_or("");
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const std::string& l : lines) text += l + "\n";
    write_own_file(log, text);
}

// What a finished -ini run in tmp says: why its format cannot be used (nothing
// when it can).
std::vector<std::string> ini_problems(const PlainBuild& build, const std::string& tmp, const std::string& stem,
                                      int status) {
    const std::string job = join_path(tmp, build.job_name);
    if (status != 0 || !path_exists(job + ".fmt")) {
        if (status == EXIT_NOT_STARTED) return {"quorvel: the -ini run could not be started."};
        return {"quorvel: the -ini run ended with code " + std::to_string(status) + "."};
    }
    RecorderFiles rec = read_recorder(job + ".fls", build.doc_dir);
    auto read = [&rec](const std::string& p) {
        return std::find(rec.inputs.begin(), rec.inputs.end(), p) != rec.inputs.end();
    };
    // A format of another file than the one the passes read would be worse than none.
    if (!read(join_path(tmp, stem + ".tex")) || !read(build.main_file))
        return {"quorvel: the -ini run did not read " + build.main_file + "."};
    std::vector<std::string> flags = raised_flags(rec.inputs, tmp, stem);
    for (const char* out : {".pdf", ".xdv", ".dvi"})
        if (path_exists(job + out)) flags.push_back("pdf");
    // A file opened by the primitive itself (expl3's \iow_open:Nn) is written once,
    // by this run, and no longer open when the passes write to it.
    bool writes = std::find(flags.begin(), flags.end(), "write") != flags.end();
    for (const std::string& out : rec.outputs)
        if (!writes && out != job + ".log" && out != job + ".fmt" && out != job + ".fls") {
            flags.push_back("write");
            writes = true;
        }
    if (log_shows_shell_commands(read_file_bytes(job + ".log").value_or(""))) flags.push_back("shell");
    if (flags.empty()) return {};
    return {flags_explained(flags)};
}

// The files the format depends on: every input of its -ini run but the main file
// and the run's own folder, fingerprinted as the passes' inputs are, the files of
// the document folder that would hide them, and those it looked for there in
// vain (a preamble reading counts the document writes, a local .cfg to come).
FingerprintMap format_inputs(const PlainBuild& build, const std::string& tmp, const FormatContext& ctx,
                             std::string_view searches) {
    RecorderFiles rec = read_recorder(join_path(build.cache_dir, build.format_job + ".fls"), build.doc_dir);
    std::vector<std::string> kept;
    for (const std::string& p : rec.inputs)
        if (p != build.main_file && p.rfind(tmp + "/", 0) != 0) kept.push_back(p);
    FingerprintMap files = input_fingerprints(kept, {}, ctx.start_fingerprints, build.doc_dir, ctx.build_start);
    files.merge(shadow_fingerprints(kept, build.doc_dir, ctx.start_fingerprints, ctx.build_start));
    const std::string inside = build.doc_dir + "/";
    for (const std::string& name : searched_file_names(searches)) {
        const std::string path = normalize_path(join_path(build.doc_dir, name));
        if (path.rfind(inside, 0) != 0 || path == build.main_file || !is_tracked_input(path)) continue;
        files.emplace(path, input_fingerprint(path, build.doc_dir, ctx.start_fingerprints, ctx.build_start));
    }
    return files;
}

bool build_format(FormatPlan& plan, const PlainBuild& build, PlainState& state, std::string_view preamble,
                  const FormatContext& ctx, const IniRunner& run_ini) {
    double start = monotonic_seconds();
    const std::string& word = build.raw_args.empty() ? build.command.at(0) : build.raw_args[0];
    std::optional<std::string> exe = format_engine_path(word, build.engine_family);
    const std::string log = join_path(build.cache_dir, build.format_job + ".log");

    // TeX dumps into a private folder first and the format is moved into place only
    // when the run succeeded, so an interrupted run never leaves a format to reuse.
    int status = EXIT_NOT_STARTED;
    std::vector<std::string> problems;
    std::string stale_prefix = build.format_job + ".tmp-";
    for (const std::string& name : list_dir_sorted(build.cache_dir)) {
        if (name.rfind(stale_prefix, 0) != 0) continue;
        std::error_code ec;  // left by a build that was cut short
        std::filesystem::remove_all(join_path(build.cache_dir, name), ec);
    }
    std::string tmpl = join_path(build.cache_dir, build.format_job + ".tmp-XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!exe) {
        problems.push_back("quorvel: there is no " + std::string(format_engine_name(build.engine_family)) +
                           " beside " + word + " to make the format with.");
    } else if (!mkdtemp(buf.data())) {
        problems.push_back("quorvel: no work folder could be made in " + build.cache_dir + ".");
    } else {
        std::string tmp = buf.data();
        // A name of its own, so that no file of the document folder is read instead.
        std::string stem = "quorvel-probe-" + base_name(tmp).substr(stale_prefix.size());
        bool written = write_own_file(join_path(tmp, stem + ".tex"), probe_text(build.main_arg, stem));
        for (const std::string& flag : probe_flags())
            written = written && write_own_file(join_path(tmp, stem + "-" + flag + ".tex"), "");
        if (written) {
            IniRun run{*exe, format_ini_argv(*exe, build, tmp, stem + ".tex"), build.doc_dir,
                       join_path(tmp, INI_SEARCHES)};
            status = run_ini(run);
            problems = ini_problems(build, tmp, stem, status);
        } else {
            problems.push_back("quorvel: the -ini run's files could not be written in " + tmp + ".");
        }
        // The run had the document's own job name, which the preamble may use.
        const std::string& ini_job = build.job_name;
        if (problems.empty() && !move_into(tmp, ini_job + ".fmt", build.cache_dir, build.format_job + ".fmt"))
            problems.push_back("quorvel: the format could not be moved into " + build.cache_dir + ".");
        move_into(tmp, ini_job + ".log", build.cache_dir, build.format_job + ".log");
        move_into(tmp, ini_job + ".fls", build.cache_dir, build.format_job + ".fls");
        const std::string searches = read_own_text(join_path(tmp, INI_SEARCHES)).value_or("");
        if (problems.empty()) {
            state.fmt_engine.set(build.command_name);
            state.fmt_mode.set(FMT_MODE);
            state.fmt_pre.set(sha256_hex(preamble));
            state.fmt_files.set(format_inputs(build, tmp, ctx, searches));
            state.fmt_listing.set(readable_files(*state.fmt_files.get(), build.doc_dir, build.job_name));
            state.fmt_options.set(build.format_options);
            state.fmt_env.set(ctx.env);
            state.fmt_file.set(size_time_fingerprint(build.format_path));
            state.fmt_date.set(ctx.today);
        }
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        if (problems.empty()) {
            if (build.verbose)
                queue_message(fill_template("preamble cached ({t}s).",
                                            {{"t", format_seconds(monotonic_seconds() - start)}}));
            plan.use_format = true;
            return true;
        }
    }
    add_to_log(log, problems);
    queue_message(fill_template("{engine} can't cache this preamble (see {log}); building without it.",
                                {{"engine", build.command_name}, {"log", log}}));
    // A run the user stopped says nothing about the preamble; it is tried again.
    if (!stopped_by_user(status)) {
        state.fmt_failed.set(plan.key);
        plan.ini_failed = true;
    }
    plan.use_format = false;
    return false;
}

// The format file is there, readable, and the file this build's state recorded
// when it was made (not cut short or replaced since).
bool format_file_intact(const PlainBuild& build, const PlainState& state) {
    int fd = open_own_file(build.format_path, O_RDONLY);
    if (fd < 0) return false;
    close_fd(fd);
    return state.fmt_file.has() && *state.fmt_file.get() == size_time_fingerprint(build.format_path);
}

}  // namespace

std::string preamble_key(std::string_view preamble, const std::string& command_name,
                         const std::vector<std::string>& options, const TexEnv& env) {
    std::string key = sha256_hex(preamble) + command_name;
    if (options.empty() && env.empty()) return key;
    JsonValue more = JsonValue::make_array({json_string_array(options), json_string_object(env)});
    return key + "+" + sha256_hex(json_to_string(more));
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
                                         const std::string& output_dir, const std::string& probe) {
    // The document's job name, as \\jobname in its preamble reads; kpathsea names
    // every file the run looks for, found or not.
    std::vector<std::string> argv{exe, "-ini", "-recorder", "-kpathsea-debug=32", "-jobname=" + build.job_name,
                                  "-output-directory=" + output_dir};
    const std::vector<std::string>& options =
        build.format_options_raw.size() == build.format_options.size() ? build.format_options_raw
                                                                        : build.format_options;
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("&" + build.command_name);
    argv.push_back("mylatexformat.ltx");
    argv.push_back(probe);
    return argv;
}

int run_ini_quietly(const IniRun& run) {
    ProcessSpec spec;
    spec.exe = run.exe;
    spec.argv = run.argv;
    spec.cwd = run.cwd;
    spec.stdin_mode = StdinMode::Null;
    spec.stdout_mode = StdoutMode::Null;
    spec.stderr_mode = StderrMode::Null;
    int err = run.stderr_path.empty()
                  ? -1
                  : ::open(run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    spec.stderr_fd = err;
    int code = run_detached(spec);
    if (err >= 0) close_fd(err);
    return code;
}

namespace {

bool has_tex_suffix(const std::string& name) {
    for (std::string_view suffix : {".tex", ".sty", ".cls", ".fd", ".aux", ".bbl", ".def", ".clo", ".ldf"})
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

}  // namespace

std::vector<std::string> searched_file_names(std::string_view debug) {
    static constexpr std::string_view MARK = "kdebug:kpse_find_file: searching for ";
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = debug.find(MARK, at)) != std::string_view::npos) {
        at += MARK.size();
        size_t end = debug.find('\n', at);
        std::string_view line = debug.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        size_t type = line.rfind(" of type ");
        if (type == std::string_view::npos || type == 0) continue;
        std::string name(line.substr(0, type));
        std::string_view kind = line.substr(type + 9);
        kind = kind.substr(0, kind.find(' '));
        if (name[0] == '/') continue;
        // TeX's input files are looked for with ".tex" first, unless they end
        // with one of the suffixes kpathsea knows for them.
        if (kind == "tex" && !has_tex_suffix(name)) names.push_back(name + ".tex");
        names.push_back(std::move(name));
    }
    return names;
}

bool format_folders_have_new_file(const PlainBuild& build, const PlainState& state) {
    return state.fmt_listing.has() &&
           any_new_file(*state.fmt_listing.get(),
                        readable_files(state.fmt_files.value_or({}), build.doc_dir, build.job_name));
}

FormatPlan plan_cached_format(const PlainBuild& build, PlainState& state, std::string_view preamble,
                              const FormatContext& ctx, const IniRunner& run_ini) {
    FormatPlan plan;
    plan.key = preamble_key(preamble, build.command_name, build.format_options, ctx.env);
    plan.fmt_argument = "-fmt=" + join_path(build.cache_dir, build.format_job);

    std::optional<FormatSuspect> suspect = state.fmt_suspect.get();
    state.fmt_suspect.clear();  // whatever it held
    bool suspected = false;
    if (suspect && suspect->key == plan.key) {
        bool unchanged = !suspect->read.empty();
        for (const auto& [path, fp] : suspect->read) {
            if (file_fingerprint(path, build.doc_dir) != fp) {
                unchanged = false;
                break;
            }
        }
        // Edited since: no verdict, and this build goes without the format.
        if (!unchanged) return plan;
        suspected = true;
    }
    // TeX cannot load a format named by a longer "-fmt=" value.
    constexpr size_t MAX_FMT_NAME = 255;
    if (!build.format_allowed || !quotable_for_tex(build.main_arg) ||
        plan.fmt_argument.size() - 5 > MAX_FMT_NAME)
        return plan;
    if (holds(state.fmt_failed, plan.key)) return plan;

    if (format_file_intact(build, state) && holds(state.fmt_mode, FMT_MODE) &&
        holds(state.fmt_engine, build.command_name) && holds(state.fmt_pre, sha256_hex(preamble)) &&
        state.fmt_options.get() == build.format_options && state.fmt_env.get() == ctx.env &&
        holds(state.fmt_date, ctx.today) && !any_fingerprint_changed(state.fmt_files.value_or({}), build.doc_dir) &&
        state.fmt_listing.has() && !format_folders_have_new_file(build, state)) {
        // With the same inputs as the failed pass: without the format first, and with
        // it again once that succeeded; only a failure then puts the blame on it.
        plan.recheck = suspected;
        plan.use_format = !suspected;
        return plan;
    }
    // A format made anew (the old one was cut short, say) is not suspect.
    build_format(plan, build, state, preamble, ctx, run_ini);
    return plan;
}

void mark_format_failed(const FormatPlan& plan, const PlainBuild& build, PlainState& state) {
    state.fmt_failed.set(plan.key);
    queue_message(fill_template("{engine} breaks with this preamble cached; built without, from now on.",
                                {{"engine", build.command_name}}));
}

void mark_format_suspect(const FormatPlan& plan, const PlainBuild& build, PlainState& state,
                         const std::string& recorder) {
    RecorderFiles rec = read_recorder(recorder, build.doc_dir);
    FingerprintMap read;
    for (const std::string& p : rec.inputs) read[p] = file_fingerprint(p, build.doc_dir);
    // The pass also depended on what the format read for it.
    for (const auto& [path, fp] : state.fmt_files.value_or({})) read.emplace(path, file_fingerprint(path, build.doc_dir));
    state.fmt_suspect.set(FormatSuspect{plan.key, read});
    queue_message("TeX stopped with an error; the next build goes without the cached preamble, in case it is the cause.");
}

std::optional<std::string> format_input_rewritten(const PlainState& state, const RecorderFiles& pass,
                                                  const std::string& doc_dir) {
    const StringMap files = state.fmt_files.value_or({});
    for (const std::string& path : pass.outputs) {
        auto it = files.find(path);
        if (it != files.end() && it->second != file_fingerprint(path, doc_dir)) return path;
    }
    return std::nullopt;
}

void give_up_format(const FormatPlan& plan, const PlainBuild& build, PlainState& state, const std::string& file) {
    const std::string log = join_path(build.cache_dir, build.format_job + ".log");
    add_to_log(log, {"quorvel: the preamble reads " + strip_dir_prefix(file, build.doc_dir) +
                     ", which the document writes."});
    queue_message(fill_template("{engine} can't cache this preamble (see {log}); building without it.",
                                {{"engine", build.command_name}, {"log", log}}));
    state.fmt_failed.set(plan.key);
}

bool is_tex_failure(int status) {
    if (status >= 1 && status <= 126) return true;
    // A crash (SIGSEGV, SIGABRT, SIGBUS...) is a failure too; only a stop by the user is not.
    return status > 128 && status < 128 + NSIG && !stopped_by_user(status);
}
