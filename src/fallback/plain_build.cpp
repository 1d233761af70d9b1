#include "fallback/plain_build.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/cache.h"
#include "common/engine_records.h"
#include "common/files.h"
#include "common/fingerprint.h"
#include "common/pipe_rerun.h"
#include "common/preamble.h"
#include "common/utf8.h"
#include "common/recorder.h"
#include "common/watch.h"
#include "fallback/foreground.h"
#include "fallback/format.h"
#include "fallback/format_probe.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/launch.h"

namespace {

constexpr int MAX_PASSES = 4;

// The output named by the last recorder file, by size and time: cheap for a
// large PDF, and any rewrite of it shows.
FingerprintMap output_fingerprint(const PlainBuild& build) {
    std::string output = main_output_path(build.doc_dir, build.job_name, false);
    return {{output, size_time_fingerprint(output)}};
}

FingerprintMap generated_hashes(const PlainBuild& build) {
    return hash_files(find_generated_files(build.doc_dir, build.job_name, {}));
}

// The files of the document folder the pass looked for in vain (the library's
// record), quorvel's own cache left out.
std::vector<std::string> missing_files(const PlainBuild& build, const std::string& record) {
    const std::string inside = build.doc_dir + "/", cache = build.cache_dir + "/";
    PathSet paths;
    for (const MissingRecord& r : parse_missing_records(read_own_text(record).value_or(""))) {
        std::string path = normalize_path(join_path(build.doc_dir, utf8_lossy(r.path)));
        if (path.rfind(inside, 0) == 0 && path.rfind(cache, 0) != 0) paths.insert(std::move(path));
    }
    return {paths.begin(), paths.end()};
}

PathSet keys_of(const FingerprintMap& m) {
    PathSet s;
    for (const auto& kv : m) s.insert(kv.first);
    return s;
}

}  // namespace

bool plain_build_up_to_date(const PlainState& state, const PlainNow& now) {
    StringMap stored_inputs = state.inputs.value_or({});
    if (stored_inputs.empty()) return false;
    if (state.command.get() != now.command) return false;
    for (const auto& [path, fp] : now.output)
        if (fp == FINGERPRINT_MISSING) return false;
    // Rewritten since (by a TeX of an earlier build that was left running, say):
    // what is there is not what these inputs give.
    if (state.output.get() != now.output) return false;
    if (now.gone_file) return false;
    if (!state.converged.value_or(false)) return false;
    if (now.inputs != stored_inputs) return false;
    if (now.generated != state.generated.value_or({})) return false;
    if (state.tex_env.get() != now.env) return false;
    if (!state.listing.has() || any_new_file(*state.listing.get(), now.listing)) return false;
    if (now.format_missed_new_file) return false;
    if (first_env_change(state.env_read.value_or({}), now.env_read)) return false;
    if (now.size_time != state.size_time.value_or({})) return false;
    if (now.missing_found) return false;
    // Last: it runs the commands.
    for (const std::string& command : state.pipes.value_or({}))
        if (!now.pipe_gives_same || !now.pipe_gives_same(command)) return false;
    return true;
}

FingerprintMap plain_build_inputs(const FingerprintMap& recorded, const FingerprintMap& format_files,
                                  const std::string& format_path,
                                  const std::optional<std::string>& format_now) {
    FingerprintMap inputs = recorded;
    if (!format_now) return inputs;
    // A pass that loads the format never opens the files its preamble read, so
    // they are watched through the fingerprints taken when the format was made.
    inputs.insert(format_files.begin(), format_files.end());
    auto fmt = inputs.find(format_path);
    if (fmt != inputs.end()) fmt->second = *format_now;
    return inputs;
}

// Only blanks or tabs stand between the start of its line and offset.
static bool begins_its_line(std::string_view text, size_t offset) {
    size_t i = offset;
    while (i > 0 && text[i - 1] != '\n') {
        if (text[i - 1] != ' ' && text[i - 1] != '\t') return false;
        i--;
    }
    return true;
}

int run_plain_build(PlainBuild& build) {
    double t0 = monotonic_seconds();
    // Without a usable cache folder the build keeps nothing there, and so is never up to date.
    if (build.keep_state) ensure_private_dir(build.cache_dir);
    PlainState state = build.keep_state ? read_plain_state(build.state_path) : PlainState{};
    auto save_state = [&build, &state] {
        if (build.keep_state) write_plain_state(build.state_path, state);
    };

    // Before the main file is read: a file saved from now on was maybe not seen.
    __int128 build_start = wall_clock_ns();
    if (build_start < 0) build_start = 0;

    std::string preamble;
    std::string main_text = read_file_bytes(build.main_file).value_or(std::string());
    std::vector<std::pair<size_t, size_t>> begins = begin_document_lines(main_text);
    if (!begins.empty()) {
        preamble = main_text.substr(0, begins.front().first);
        // A format made by mylatexformat skips the main file line by line up to the one
        // holding \begin{document}, then reads that whole line again: preamble text in
        // front of it on the same line (a one-line document) would run twice, and of
        // several such lines it stops at the first, which TeX may never run.
        if (!begins_its_line(main_text, begins.front().first) || begins.size() > 1) build.format_allowed = false;
    } else {
        build.format_allowed = false;
    }
    // A first line "%&name" makes TeX load that format, which "-fmt=" would override.
    if (first_line_chooses_format(main_text)) build.format_allowed = false;

    PlainNow now;
    now.command = build.command;
    now.output = output_fingerprint(build);
    for (const auto& kv : state.inputs.value_or({}))
        now.inputs[kv.first] = file_fingerprint(kv.first, build.doc_dir);
    now.generated = generated_hashes(build);
    now.env = current_tex_env();
    now.gone_file = gone_run_file(build.doc_dir, build.job_name);
    now.listing = readable_files(state.inputs.value_or({}), build.doc_dir, build.job_name, true);
    // A file the preamble looked for in vain, written by the passes (counts kept for
    // the next run): the format never reads it, a bare run does.
    now.env_read = env_digests_now(state.env_read.value_or({}));
    now.format_missed_new_file =
        state.inputs.value_or({}).count(build.format_path) && format_folders_have_new_file(build, state);
    for (const auto& kv : state.size_time.value_or({})) now.size_time[kv.first] = size_time_fingerprint(kv.first);
    for (const std::string& path : state.missing.value_or({})) now.missing_found = now.missing_found || path_exists(path);
    // Only a command TeX was allowed to run is run again, as the engine ran it.
    if (shell_escape_enabled(build.command)) {
        now.pipe_gives_same = [&state, &build](const std::string& command) {
            std::vector<PipeReading> readings;
            if (const auto& outputs = state.pipe_outputs.get())
                if (auto it = outputs->find(command); it != outputs->end())
                    for (const std::string& text : it->second)
                        if (auto r = parse_pipe_reading(text)) readings.push_back(*r);
            return pipe_gives_same(command, readings, PipeRerun{build.doc_dir, false});
        };
    }

    if (plain_build_up_to_date(state, now)) {
        // Standing in for a TeX run of another build program, which looks at its files'
        // times; the output's new time is this build's.
        if (is_inner()) {
            touch_run_files(build.doc_dir, build.job_name, main_output_path(build.doc_dir, build.job_name, false));
            state.output.set(output_fingerprint(build));
            save_state();
        }
        queue_message("nothing changed; the output is up to date.");
        set_action("uptodate");
        return 0;
    }

    FormatContext ctx{build_start, now.inputs, now.env, local_date()};
    FormatPlan plan = plan_cached_format(build, state, preamble, ctx);
    const std::vector<std::string>& words = build.raw_args.empty() ? build.command : build.raw_args;
    const std::vector<std::string> with_format =
        engine_argv(words, build.engine_family, plan.fmt_argument, false);
    const std::vector<std::string> without_format = engine_argv(words, build.engine_family, std::nullopt, false);
    std::string recorder = join_path(build.doc_dir, build.job_name + ".fls");
    // The engine loads the preload library only to record what it reads
    // beyond the recorder file (fonts, Lua's files, variables, pipes).
    const std::string seen_path = join_path(build.cache_dir, SEEN_FILE_NAME);
    const std::string missing_path = join_path(build.cache_dir, "missing");
    std::vector<std::string> missing;
    std::optional<std::vector<std::string>> pass_env;
    if (build.record_library) pass_env = recording_environment(program_environment(), *build.record_library, build.cache_dir);
    EngineRecords seen;

    // Without "inputs" a build cut short is never taken for up to date.
    state.inputs.clear();
    save_state();

    bool using_format = plan.use_format;
    bool confirm_next = false;   // the next pass goes with the format again (a recheck)
    bool retry_without = false;  // this pass runs again without the format, which made TeX crash
    bool converged = false;
    int passes = 0;
    // What the last pass read of a file changed before it began is the file as it is.
    __int128 last_pass_start = build_start;
    for (int n = 1; n <= MAX_PASSES; n++) {
        passes = n;
        FingerprintMap before =
            hash_files(feedback_files(build.doc_dir, build.job_name, state.fbset.value_or({})));

        const bool confirming = confirm_next;
        confirm_next = false;
        const bool with = using_format || confirming;
        double pass_start = monotonic_seconds();
        // Only a build that records keeps its record file in the cache folder.
        if (build.record_library) {
            ::unlink(seen_path.c_str());
            ::unlink(missing_path.c_str());
        }
        last_pass_start = std::max<__int128>(wall_clock_ns(), 0);
        int status = run_foreground(with ? with_format : without_format, build.doc_dir, pass_env);
        seen = {};
        if (build.record_library) {
            add_engine_records(seen, parse_seen_records(read_own_text(seen_path).value_or("")), build.doc_dir,
                               [](int64_t) { return std::string("pre"); });
            ::unlink(seen_path.c_str());
            missing = missing_files(build, missing_path);
            ::unlink(missing_path.c_str());
        }
        if (build.engine_family == EngineFamily::Luatex) add_whole_environment(seen.env);
        if (status != 0) {
            // TeX crashed with the format: this pass is tried again at once without it.
            if (with && !confirming && is_tex_failure(status) && status > 128) {
                retry_without = true;
                using_format = false;
                n--;
                continue;
            }
            // TeX stopped in the format's own code: no run without it would.
            if (with && !confirming && is_tex_failure(status) &&
                log_blames_format(read_file_bytes(join_path(build.doc_dir, build.job_name + ".log")).value_or(""))) {
                mark_format_failed(plan, build, state);
                using_format = false;
                n--;
                continue;
            }
            if (confirming && is_tex_failure(status)) {
                // The same inputs built without the format and fail with it: the format
                // is to blame. This pass is run again without it.
                mark_format_failed(plan, build, state);
                n--;
                continue;
            }
            if (with && is_tex_failure(status)) mark_format_suspect(plan, build, state, recorder);
            // The document fails without a format too: the -ini run may have failed
            // for the same reason (a package missing, an error since fixed), so it
            // is tried again next time.
            if (plan.ini_failed && !with && is_tex_failure(status)) state.fmt_failed.clear();
            save_state();
            return status;
        }
        if (confirming) using_format = true;
        if (n == 1 && plan.recheck) confirm_next = true;
        if (retry_without) {
            retry_without = false;
            mark_format_failed(plan, build, state);
        }

        RecorderFiles rec = read_recorder(recorder, build.doc_dir);
        std::vector<std::string> both;
        for (const std::string& p : rec.inputs)
            if (rec.outputs.count(p)) both.push_back(p);
        PathSet fbset = feedback_files(build.doc_dir, build.job_name, both);
        state.fbset.set(std::vector<std::string>(fbset.begin(), fbset.end()));

        PathSet watch = keys_of(before);
        watch.insert(fbset.begin(), fbset.end());
        FingerprintMap after = hash_files(feedback_files(build.doc_dir, build.job_name, watch));
        // A file the pass looked for in vain and then wrote is read by the next.
        const bool appeared = std::any_of(missing.begin(), missing.end(), path_exists);
        bool settled = feedback_settled(before, after, rec) && !appeared;
        // The format holds what its preamble read then; a bare run's preamble
        // reads what this pass wrote.
        std::optional<std::string> rewritten;
        if (with) rewritten = format_input_rewritten(state, rec, build.doc_dir);

        if (build.verbose)
            queue_message(fill_template(
                with ? "pass {n} (plain run with cached preamble, {t}s)." : "pass {n} (plain run, {t}s).",
                {{"n", std::to_string(n)}, {"t", format_seconds(monotonic_seconds() - pass_start)}}));
        if (rewritten) {
            give_up_format(plan, build, state, *rewritten);
            using_format = false;
            settled = false;
        }
        // A recheck goes on to the pass with the format even when this one settled.
        if (confirm_next) continue;
        if (settled) {
            converged = true;
            break;
        }
        if (build.single) break;
    }

    RecorderFiles rec = read_recorder(recorder, build.doc_dir);
    std::vector<std::string> fb_list = state.fbset.value_or({});
    PathSet fbset(fb_list.begin(), fb_list.end());
    // The files the library saw read that the recorder does not name are inputs too.
    std::vector<std::string> read = rec.inputs;
    for (const auto& [segment, path] : seen.reads)
        if (is_tracked_input(path)) read.push_back(path);
    FingerprintMap recorded = input_fingerprints(read, fbset, now.inputs, build.doc_dir, last_pass_start);
    // What the passes read back is an input as they left it, so that an edit by
    // hand shows (a file they removed themselves stays "missing").
    for (const std::string& p : rec.inputs)
        if (fbset.count(p) && rec.outputs.count(p)) recorded[p] = file_fingerprint(p, build.doc_dir);
    recorded.merge(shadow_fingerprints(rec.inputs, build.doc_dir, now.inputs, last_pass_start));
    std::optional<std::string> format_now;
    if (using_format) format_now = file_fingerprint(build.format_path, build.doc_dir);
    FingerprintMap inputs =
        plain_build_inputs(recorded, state.fmt_files.value_or({}), build.format_path, format_now);
    FingerprintMap generated = generated_hashes(build);

    state.command.set(build.command);
    state.converged.set(converged);
    state.inputs.set(inputs);
    state.generated.set(generated);
    state.output.set(output_fingerprint(build));
    state.tex_env.set(now.env);
    state.listing.set(readable_files(inputs, build.doc_dir, build.job_name, true));
    state.env_read.set(seen.env);
    std::vector<std::string> pipes;
    for (const auto& kv : seen.pipes) pipes.push_back(kv.second);
    state.pipes.set(pipes);
    std::map<std::string, std::vector<std::string>> pipe_outputs;
    for (const auto& [segment, command, reading] : seen.outputs) pipe_outputs[command].push_back(reading);
    state.pipe_outputs.set(pipe_outputs);
    state.missing.set(missing);
    // A file whose size or date the pass asked for without opening it (a font
    // luaotfload checks against its cache, \pdffilemoddate) counts by them.
    StringMap size_time;
    for (const auto& [segment, path] : seen.stats) {
        if (seen.reads.count({segment, path}) || seen.lookups.count({segment, path}) || fbset.count(path) ||
            rec.outputs.count(path) || !is_tracked_input(path))
            continue;
        size_time[path] = input_fingerprint(path, build.doc_dir, now.size_time, last_pass_start, true);
    }
    state.size_time.set(size_time);
    save_state();

    queue_message(fill_template("done ({t}s).", {{"t", format_seconds(monotonic_seconds() - t0)}}));
    if (!converged) {
        if (build.single) {
            if (build.verbose) queue_message("references changed; the next run updates them.");
        } else {
            queue_message(fill_template("references still changing after {n} passes; look for labels that move.",
                                        {{"n", std::to_string(passes)}}));
        }
    }
    set_action("plain");
    return 0;
}
