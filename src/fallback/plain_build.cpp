#include "fallback/plain_build.h"

#include <optional>

#include "common/cache.h"
#include "common/files.h"
#include "common/fingerprint.h"
#include "common/preamble.h"
#include "common/recorder.h"
#include "common/watch.h"
#include "fallback/foreground.h"
#include "fallback/format.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/launch.h"

namespace {

constexpr int MAX_PASSES = 4;

FingerprintMap generated_hashes(const PlainBuild& build) {
    return hash_files(find_generated_files(build.doc_dir, build.job_name, {}));
}

PathSet keys_of(const FingerprintMap& m) {
    PathSet s;
    for (const auto& kv : m) s.insert(kv.first);
    return s;
}

}  // namespace

bool plain_build_up_to_date(const PlainState& state, const std::vector<std::string>& command,
                            bool output_exists, const FingerprintMap& start_fingerprints,
                            const FingerprintMap& generated_now) {
    StringMap stored_inputs = state.inputs.value_or({});
    if (stored_inputs.empty()) return false;
    if (state.command.get() != command) return false;
    if (!output_exists) return false;
    if (!state.converged.value_or(false)) return false;
    if (start_fingerprints != stored_inputs) return false;
    if (generated_now != state.generated.value_or({})) return false;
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
    ensure_private_dir(build.cache_dir);

    PlainState state = read_plain_state(build.state_path);

    std::string preamble;
    std::string main_text = read_file_bytes(build.main_file).value_or(std::string());
    if (auto begin = find_begin_document(main_text)) {
        preamble = main_text.substr(0, begin->first);
        // A format made by mylatexformat skips the main file line by line up to the one
        // holding \begin{document}, then reads that whole line again: preamble text in
        // front of it on the same line (a one-line document) would run twice.
        if (!begins_its_line(main_text, begin->first)) build.format_allowed = false;
    } else {
        build.format_allowed = false;
    }

    std::string output = main_output_path(build.doc_dir, build.job_name, false);
    __int128 build_start = wall_clock_ns();
    if (build_start < 0) build_start = 0;

    FingerprintMap start_fingerprints;
    for (const auto& kv : state.inputs.value_or({}))
        start_fingerprints[kv.first] = file_fingerprint(kv.first, build.doc_dir);
    FingerprintMap generated_now = generated_hashes(build);

    if (plain_build_up_to_date(state, build.command, path_exists(output), start_fingerprints,
                               generated_now)) {
        queue_message("nothing changed; the output is up to date.");
        set_action("uptodate");
        return 0;
    }

    FormatPlan plan = plan_cached_format(build, state, preamble);
    std::vector<std::string> argv =
        engine_argv(build.raw_args.empty() ? build.command : build.raw_args, build.engine_family,
                    plan.use_format ? std::optional<std::string>(plan.fmt_argument) : std::nullopt,
                    false);
    std::string recorder = join_path(build.doc_dir, build.job_name + ".fls");

    // Without "inputs" a build cut short is never taken for up to date.
    state.inputs.clear();
    write_plain_state(build.state_path, state);

    const char* pass_template =
        plan.use_format ? "pass {n} (plain run with cached preamble, {t}s)." : "pass {n} (plain run, {t}s).";
    bool converged = false;
    int passes = 0;
    for (int n = 1; n <= MAX_PASSES; n++) {
        passes = n;
        FingerprintMap before =
            hash_files(feedback_files(build.doc_dir, build.job_name, state.fbset.value_or({})));

        double pass_start = monotonic_seconds();
        int status = run_foreground(argv, build.doc_dir);
        if (status != 0) {
            if (plan.use_format && is_tex_failure(status))
                mark_format_suspect(plan, build, state, recorder);
            write_plain_state(build.state_path, state);
            return status;
        }
        if (n == 1) mark_format_failed(plan, build, state);

        RecorderFiles rec = read_recorder(recorder, build.doc_dir);
        std::vector<std::string> both;
        for (const std::string& p : rec.inputs)
            if (rec.outputs.count(p)) both.push_back(p);
        PathSet fbset = feedback_files(build.doc_dir, build.job_name, both);
        state.fbset.set(std::vector<std::string>(fbset.begin(), fbset.end()));

        PathSet watch = keys_of(before);
        watch.insert(fbset.begin(), fbset.end());
        FingerprintMap after = hash_files(feedback_files(build.doc_dir, build.job_name, watch));
        bool settled = fingerprints_equal(before, after);

        if (build.verbose)
            queue_message(fill_template(pass_template, {{"n", std::to_string(n)},
                                                        {"t", format_seconds(monotonic_seconds() - pass_start)}}));
        if (settled) {
            converged = true;
            break;
        }
        if (build.single) break;
    }

    RecorderFiles rec = read_recorder(recorder, build.doc_dir);
    std::vector<std::string> fb_list = state.fbset.value_or({});
    PathSet fbset(fb_list.begin(), fb_list.end());
    FingerprintMap recorded =
        input_fingerprints(rec.inputs, fbset, start_fingerprints, build.doc_dir, build_start);
    std::optional<std::string> format_now;
    if (plan.use_format) format_now = file_fingerprint(build.format_path, build.doc_dir);
    FingerprintMap inputs =
        plain_build_inputs(recorded, state.fmt_files.value_or({}), build.format_path, format_now);
    FingerprintMap generated = generated_hashes(build);

    state.command.set(build.command);
    state.converged.set(converged);
    state.inputs.set(inputs);
    state.generated.set(generated);
    write_plain_state(build.state_path, state);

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
