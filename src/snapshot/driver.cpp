#include "snapshot/driver.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/cache.h"
#include "common/fingerprint.h"
#include "common/files.h"
#include "common/preamble.h"
#include "common/pipe_rerun.h"
#include "common/process.h"
#include "common/recorder.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/decision.h"
#include "snapshot/events.h"
#include "snapshot/image.h"
#include "snapshot/launch.h"
#include "snapshot/passes.h"
#include "snapshot/wrapper.h"

namespace {

// The inode numbers that the live snapshots still name; the rest of the
// trash (files the engine deleted) can go.
void empty_trash(const SnapshotBuild& build) {
    std::string trash = join_path(build.control_dir, "trash");
    if (!is_folder(trash)) return;
    std::vector<std::string> names = list_dir_sorted(trash);
    if (names.empty()) return;
    std::set<std::string> needed;
    // Each log of closed files is read once, as far as its longest part in use
    // (the snapshots of a chain share one).
    std::map<std::string, StoredBytes> logs;
    for (const auto& [n, holder] : build.holder_registry) {
        std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(build.control_dir, n));
        if (!meta) continue;
        for (const SavedFile& f : meta->files) needed.insert(std::to_string(f.inode));
        StoredBytes& log = logs[meta->closed.copy];
        if (meta->closed.length >= log.length) log = meta->closed;
    }
    for (const auto& [copy, part] : logs) {
        std::optional<std::string> text = read_stored(part);
        std::optional<std::vector<ClosedFile>> closed = text ? read_closed_log(*text) : std::nullopt;
        for (const ClosedFile& f : closed.value_or(std::vector<ClosedFile>{}))
            if (f.file) needed.insert(std::to_string(f.file->inode));
    }
    for (const std::string& name : names) {
        if (needed.count(name)) continue;
        std::error_code ec;
        std::filesystem::remove_all(join_path(trash, name), ec);
    }
}

void close_channel(SnapshotBuild& build) {
    if (build.event_channel) {
        close_fd(build.event_channel->ev_fd);
        close_fd(build.event_channel->out_fd);
        build.event_channel.reset();
    }
    close_fd(build.go_fd);
    build.go_fd = -1;
}

}  // namespace

SnapshotOutcome run_snapshot_build(SnapshotBuild& build) {
    double start = monotonic_seconds();
    __int128 wall = wall_clock_ns();
    build.build_start_ns = wall < 0 ? 0 : static_cast<unsigned __int128>(wall);
    make_control_dir(build.control_dir);
    // Holders run what they find here: a folder another user can change is not used.
    if (std::optional<std::string> why = untrusted_folder_reason(build.control_dir, false))
        return SnapshotsUnavailable{
            fill_template("the folder {dir} cannot hold snapshots: {why}", {{"dir", build.control_dir}, {"why", *why}}),
            false};
    touch_used_file(build.control_dir);
    bool interrupted = end_leftover_engine(build.control_dir);

    std::string main_text = read_file_bytes(build.main_file).value_or(std::string());
    if (!split_main_text(main_text))
        return SnapshotsUnavailable{fill_template("no \\begin{{document}} found in {file}",
                                                  {{"file", base_name(build.main_file)}}),
                                    true};
    // TeX looks for "%&" on the first line of the file it was given, which is the
    // wrapper, where the pause macro comes first.
    if (first_line_chooses_format(main_text))
        return SnapshotsUnavailable{
            fill_template("the first line of {file} chooses the format", {{"file", base_name(build.main_file)}}),
            true};
    // The pause macro names the pause file inside TeX code; a path TeX would
    // read otherwise would break every run or never pause.
    if (!pause_path_usable(build.pause_path))
        return SnapshotsUnavailable{
            fill_template("TeX cannot read the path of quorvel's cache folder {dir}; set XDG_CACHE_HOME "
                          "to a path without %, #, braces, backslashes, quotes or doubled blanks",
                          {{"dir", build.cache_dir}}),
            false};
    std::optional<WrapperResult> wrapper = prepare_wrapper(
        build.raw_args.empty() ? build.command : build.raw_args, main_text, build.doc_dir,
        build.cache_dir, build.wrapper_path, build.pause_path);
    // Without its wrapper an engine would not pause, and a resumed one would
    // read an old text.
    if (wrapper->written == WrapperWrite::Failed)
        return SnapshotsUnavailable{
            fill_template("the file {file} could not be written", {{"file", build.wrapper_path}}), false};
    build.includes = wrapper->includes;
    build.body_hash = wrapper->body_hash;

    std::optional<SnapshotState> state = read_state_json(build.state_path);
    // A build killed while it started a continuation could not name it in
    // "live"; the state says a pass was cut short, and such an engine is ended.
    if (state && (state->dirty_from || state->interrupted)) {
        std::vector<std::string> names{build.command_name};
        if (state->launch) names.push_back(base_name(state->launch->exe));
        kill_engines(build.control_dir, names);
    }
    build.changed_files.clear();
    build.holder_registry = state ? live_holders(state->holders) : HolderRegistry{};
    // A record is only a pid and a start time: what it names must be a holder of this document.
    for (auto it = build.holder_registry.begin(); it != build.holder_registry.end();)
        it = is_holder_of(it->second.pid, build.control_dir) ? std::next(it) : build.holder_registry.erase(it);
    // Holders whose pipes were replaced would answer nobody, or die writing to a
    // pipe nobody reads: they are ended, and the build starts afresh.
    std::optional<std::string> pipes_lost = holder_pipes_problem(build.control_dir, build.holder_registry);
    if (pipes_lost) {
        kill_holders(build.control_dir);
        build.holder_registry.clear();
    }
    build.full_time_stored.reset();
    build.snapshot_day.reset();
    build.start_fingerprints.clear();
    build.start_size_times.clear();
    if (state) {
        build.full_time_stored = state->full_time_seconds();
        build.snapshot_day = state->day;
        for (const SegmentInputs& seg : state->segments)
            for (const auto& [path, stored] : seg.inputs)
                build.start_fingerprints[path] = file_fingerprint(path, build.doc_dir);
        for (const SegmentInputs& seg : state->size_time)
            for (const auto& [path, stored] : seg.inputs) build.start_size_times[path] = size_time_fingerprint(path);
    }
    // A snapshot of an earlier build is resumed only while its preamble's
    // inputs are as they were, so as they are now.
    build.preamble_reads = build.start_fingerprints;

    DecisionInputs now;
    now.command = build.command;
    now.tex_env = current_tex_env();
    now.wrap_hash = wrapper->wrap_hash;
    now.library_path = build.library_path;
    now.body_hash = build.body_hash;
    now.main_file = build.main_file;
    now.doc_dir = build.doc_dir;
    now.holders = build.holder_registry;
    now.start_fingerprints = build.start_fingerprints;
    now.size_time_now = build.start_size_times;
    now.generated = find_generated_files(build.doc_dir, build.job_name, build.includes);
    now.generated_now = hash_files(now.generated);
    if (state)
        for (const auto& [path, segment] : state->missing)
            if (path_exists(path)) now.missing_now_present.insert(path);
    if (state) {
        for (const auto& [segment, path] : state->seen.lookups)
            if (!path_exists(path)) now.lookups_gone.insert(path);
        now.env_now = env_digests_now(state->seen.env);
    }
    now.main_output = content_hash(main_output_of(build));
    now.synctex = synctex_hash_of(build);
    now.gone_file = gone_run_file(build.doc_dir, build.job_name);
    now.image_usable =
        state && !build.holder_registry.count(0) && image_usable(build, *state, wrapper->wrap_hash, &now.image_problem);
    now.lifetime = lifetime_text();
    now.pipes_lost = pipes_lost;
    now.today = local_date();
    now.date_fixed = tex_date_fixed(now.tex_env);
    // Only a command TeX was allowed to run is run again, in a session of its own as the engine was.
    if (state && shell_escape_enabled(build.command)) {
        now.pipe_gives_same = [&seen = state->seen, &build](const std::string& segment, const std::string& command) {
            return pipe_gives_same(command, pipe_readings(seen, segment, command), PipeRerun{build.doc_dir, true});
        };
    }

    DecisionOutcome outcome = decide_build(state, now);
    const BuildDecision& decision = outcome.decision;
    build.launch_record = outcome.launch;
    build.image_record = outcome.image;
    build.missing_files = outcome.missing;
    build.engine_records = state ? state->seen : EngineRecords{};
    build.restore_from_disk = outcome.restore_from_disk;
    build.reason = decision.reason;
    build.changed_files = unique_changed_files(outcome.changed);
    if (interrupted) queue_message("the last build was interrupted; building again.");
    if (build.verbose)
        if (auto msg = changed_files_message(build.changed_files, build.doc_dir)) queue_message(*msg);

    if (decision.word == BuildWord::UpToDate) {
        report_image_save(build, wrapper->wrap_hash);
        request_image_save(build, wrapper->wrap_hash);
        if (state) {
            state->image = build.image_record;
            write_state_json(build, *state);
        }
        // Standing in for a TeX run of another build program, which looks at its files' times.
        if (is_inner()) touch_run_files(build.doc_dir, build.job_name, main_output_of(build));
        queue_message("nothing changed; the output is up to date.");
        set_action("uptodate");
        return 0;
    }

    // Holders that no record knows (a build killed while its continuation ran,
    // or while it restored the preamble snapshot, whose process then reads
    // holder 0's pipe beside the next restored one) would stay until their
    // lifetime ends; a fresh pass ends them all anyway.
    // Only a build cut short leaves such holders: a look at every process of the
    // machine is not the price of every resume.
    const bool cut_short = interrupted || (state && (state->dirty_from || state->interrupted));
    if (decision.word == BuildWord::Disk || (decision.word == BuildWord::Resume && cut_short))
        kill_stray_holders(build.control_dir, build.holder_registry);

    make_control_dir(build.control_dir);
    create_pause_file(build.control_dir);
    ControlPipes pipes;
    std::string error;
    if (!open_control_pipes(build.control_dir, decision.word == BuildWord::Fresh, pipes, error))
        return SnapshotsUnavailable{error, false};
    EventChannel channel;
    channel.ev_fd = pipes.ev_fd;
    channel.out_fd = pipes.out_fd;
    close_channel(build);
    build.event_channel = std::move(channel);
    build.go_fd = pipes.go_fd;

    SnapshotOutcome result = run_snapshot_passes(build, start, wrapper->wrap_hash, decision.word, decision.k);

    close_channel(build);
    // The snapshots a resume replaced go once the result is in place.
    remove_set_aside_snapshots(build);
    empty_trash(build);
    return result;
}
