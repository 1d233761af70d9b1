/*
 * Decides how a TeX build can reuse earlier work (nothing to do, a resume from a live snapshot, a
 * restore from disk, or a fresh run) and then starts it. run_snapshot_build first ends a leftover
 * engine, writes the wrapper and reads the stored state, then collects the present facts in
 * DecisionInputs; decide_build compares the two and runs nothing itself. The outcome is copied
 * into the SnapshotBuild, which carries holders, pipes and records on to run_snapshot_passes. The
 * pipes are opened only after the decision, since that settles whether "out" is made anew.
 */
#include "snapshot/decision.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/fingerprint.h"
#include "common/files.h"
#include "common/process.h"
#include "common/preamble.h"
#include "common/recorder.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/image.h"
#include "snapshot/launch.h"
#include "snapshot/passes.h"
#include "snapshot/wrapper.h"

std::string_view build_word_name(BuildWord word) {
    switch (word) {
        case BuildWord::Fresh: return "fresh";
        case BuildWord::Resume: return "resume";
        case BuildWord::Disk: return "disk";
        case BuildWord::UpToDate: return "uptodate";
    }
    return "fresh";
}

namespace {

// Stands for "no segment": it is the start used when nothing is dirty, and the weight of a name
// that the order does not contain, so that real ones come before it.
constexpr int64_t NO_DIRTY_SEGMENT = 1000000;

// Returns a reference to the caller's out, so returning its result copies the whole outcome,
// including the changed files and records gathered up to that point.
DecisionOutcome& decided(DecisionOutcome& out, BuildWord word, int64_t k = 0,
                         std::optional<std::string> reason = std::nullopt) {
    out.decision = BuildDecision{word, k, std::move(reason)};
    return out;
}

std::string how_found(const std::string& old_fp, const std::string& new_fp) {
    if (old_fp == FINGERPRINT_MISSING) return "appeared";
    if (new_fp == FINGERPRINT_MISSING) return "disappeared";
    return "changed";
}

// An absent key and the stored missing marker read alike, so a file missing on both sides does not
// count as changed.
std::string value_or_missing(const FingerprintMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string(FINGERPRINT_MISSING) : it->second;
}

}  // namespace

// The checks go from causes that make every snapshot useless to those that spoil only later
// segments. A change in the preamble answers Fresh at once; other changes collect in dirty, and
// the earliest one sets the pause to resume from. The changed list may hold a path twice, and
// after an early answer it ends at the file that decided.
DecisionOutcome decide_build(const std::optional<SnapshotState>& state, const DecisionInputs& now) {
    DecisionOutcome out;
    // A state without an order gives nothing to compare; it only helps to word the reason, and an
    // interruption goes before the other one.
    if (!state || !state->order) {
        if (state && state->interrupted) return decided(out, BuildWord::Fresh, 0, "the last build was interrupted");
        if (state && state->full_time_seconds())
            return decided(out, BuildWord::Fresh, 0, "the last build stopped before \\begin{document}");
        return decided(out, BuildWord::Fresh);
    }
    const SnapshotState& st = *state;
    if (!st.command || !(*st.command == json_string_array(now.command)))
        return decided(out, BuildWord::Fresh, 0, "the TeX command changed");
    // A snapshot read the files the search path found then; another path may find others.
    if (auto name = first_tex_env_difference(st.tex_env, now.tex_env))
        return decided(out, BuildWord::Fresh, 0, fill_template("{name} changed", {{"name", *name}}));
    if (!st.wrap || *st.wrap != now.wrap_hash) return decided(out, BuildWord::Fresh, 0, "the preamble changed");
    if (!st.lib || *st.lib != now.library_path) return decided(out, BuildWord::Fresh, 0, "quorvel was updated");
    // A bare run would write it again (and one read back was not there to read),
    // maybe already in the preamble, which a resume does not run again.
    if (now.gone_file)
        return decided(out, BuildWord::Fresh, 0,
                       fill_template("{file}, written by the last build, disappeared",
                                     {{"file", strip_dir_prefix(*now.gone_file, now.doc_dir)}}));
    // Answers given above leave both records empty; those below pass them on, even a Fresh one.
    out.launch = st.launch;
    out.image = st.image;

    // Number 0 is the preamble snapshot. When its process is gone, the image on disk can replace
    // it; later snapshots that still live do not help then, because a restore starts at 0.
    if (!now.holders.count(0)) {
        if (!now.image_usable)
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("the snapshots had ended (a reboot, a logout, or {ttl} without a build)",
                                         {{"ttl", now.lifetime}}));
        out.restore_from_disk = true;
    }

    std::set<std::string> seen;
    std::vector<std::string> dirty;
    for (const std::string& name : *st.order) {
        const SegmentInputs* seg = st.segment(name);
        if (!seg) continue;
        for (const auto& [path, stored] : seg->inputs) {
            seen.insert(path);
            std::string fp = value_or_missing(now.start_fingerprints, path);
            if (stored && *stored == fp) continue;
            std::string how = fp == FINGERPRINT_MISSING ? "disappeared" : "changed";
            out.changed.emplace_back(path, how);
            if (name == "pre")
                return decided(out, BuildWord::Fresh, 0,
                               fill_template("{file}, loaded in the preamble, {how}",
                                             {{"file", strip_dir_prefix(path, now.doc_dir)}, {"how", how}}));
            dirty.push_back(name);
        }
    }

    if (!st.body || *st.body != now.body_hash) {
        out.changed.emplace_back(now.main_file, "changed");
        dirty.push_back("body");
    }

    // The union of both maps is needed: a file only in the old one has disappeared, one only in
    // the new one has appeared.
    std::set<std::string> generated_paths;
    for (const auto& kv : st.generated) generated_paths.insert(kv.first);
    for (const auto& kv : now.generated_now) generated_paths.insert(kv.first);
    for (const std::string& path : generated_paths) {
        std::string old_fp = value_or_missing(st.generated, path);
        std::string new_fp = value_or_missing(now.generated_now, path);
        if (old_fp == new_fp || seen.count(path)) continue;
        std::string how = how_found(old_fp, new_fp);
        out.changed.emplace_back(path, how);
        if (generated_file_kind(now.generated, path) == "pre")
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("{file} {how}, and the preamble reads it",
                                         {{"file", strip_dir_prefix(path, now.doc_dir)}, {"how", how}}));
        // A generated file that the preamble does not read is put down to the body, which leads to
        // pause 0 below.
        dirty.push_back("body");
    }

    out.missing = st.missing;
    for (const auto& [path, segment] : st.missing) {
        if (!now.missing_now_present.count(path)) continue;
        out.changed.emplace_back(path, "appeared");
        if (segment == "pre")
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("{file} {how}, and the preamble reads it",
                                         {{"file", strip_dir_prefix(path, now.doc_dir)}, {"how", "appeared"}}));
        dirty.push_back(segment);
    }

    // TeX reads the date when it starts, and \today of a snapshot made on
    // another day is that day's.
    const bool other_day = !now.date_fixed && st.day != now.today;
    // The date is tested only where a snapshot would be used; an up-to-date output is kept even
    // though the day has changed.
    auto from_snapshot = [&](BuildWord word, int64_t k) -> DecisionOutcome& {
        if (other_day) return decided(out, BuildWord::Fresh, 0, "the date changed since the snapshots were made");
        return decided(out, word, k);
    };
    // A stored dirty_from marks a pass that was cut short, so even unchanged files need a run from
    // that pause on.
    std::optional<int64_t> dirty_from = st.dirty_from;
    if (dirty.empty() && !dirty_from) {
        // The output must be the one the last build made: a run by hand (or a build
        // killed after it) may have left another. None at all when its TeX wrote
        // none (-draftmode, no pages), as a bare run writes none.
        // A bare run writes the SyncTeX file again: one removed or replaced since is not up to date.
        if (st.output == now.main_output && st.converged && (!st.synctex || st.synctex == now.synctex))
            return decided(out, BuildWord::UpToDate);
        // Built again from the preamble snapshot, which is alive (or on disk).
        return from_snapshot(out.restore_from_disk ? BuildWord::Disk : BuildWord::Resume, 0);
    }
    if (out.restore_from_disk) return from_snapshot(BuildWord::Disk, 0);

    std::optional<std::string> first = earliest_segment(dirty, *st.order);
    int64_t start = NO_DIRTY_SEGMENT;
    // Segment "3" begins at pause 3, so its own name is the pause to resume from; "body" begins at
    // pause 0, right after the preamble.
    if (first) start = *first == "body" ? 0 : parse_signed_decimal(*first).value_or(0);
    // Takes the earlier of the two starts, then steps down to a pause whose holder lives. With
    // segment "3" changed, dirty_from 2 and holders 0 and 1, k starts at 2 and ends at 1. It stops
    // at 0 at the latest, whose holder is in the registry, or the restore from disk would have
    // been chosen above.
    int64_t k = dirty_from && *dirty_from < start ? *dirty_from : start;
    while (k > 0 && !now.holders.count(k)) k--;
    return from_snapshot(BuildWord::Resume, k);
}

// Weighs names by their position in the order. With the order pre, body, 1, 2, the names 2 and
// body weigh 3 and 1, so body is answered. A body that the order lacks weighs 1, right after pre;
// other unknown names come last. The first of equal weights wins, and an empty list gives none.
std::optional<std::string> earliest_segment(const std::vector<std::string>& names,
                                            const std::vector<std::string>& order) {
    std::optional<std::string> best;
    size_t best_weight = 0;
    for (const std::string& name : names) {
        size_t weight = NO_DIRTY_SEGMENT;
        size_t i = 0;
        while (i < order.size() && order[i] != name) i++;
        if (i < order.size()) weight = i;
        else if (name == "body") weight = 1;
        if (!best || weight < best_weight) {
            best = name;
            best_weight = weight;
        }
    }
    return best;
}

// Turns a segment name back into the counter that segment_of_counter takes: "3" gives 4. A name
// that does not read, or INT64_MAX, whose successor would overflow, is treated as body.
int64_t segment_ordinal(std::string_view name) {
    if (name == "pre") return 0;
    if (name == "body") return 1;
    std::optional<int64_t> n = parse_signed_decimal(name);
    if (!n || *n == INT64_MAX) return 1;
    return *n + 1;
}

// Uses the largest unit that divides evenly: 28800 gives "8h", 5400 "90min", 45 "45s" and 0 "0h".
// An unset, empty, non-decimal or too large QUORVEL_TTL falls back to 28800.
std::string lifetime_text() {
    uint64_t seconds = 28800;
    if (const char* v = std::getenv("QUORVEL_TTL"); v && *v) {
        std::string_view s(v);
        bool digits = s.find_first_not_of("0123456789") == std::string_view::npos;
        uint64_t n = 0;
        bool fits = digits;
        for (char c : s) {
            if (!fits) break;
            // Tests n * 10 + digit against the limit without computing it: 18446744073709551615 is
            // accepted, and the number after it is refused at its last digit.
            if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) fits = false;
            else n = n * 10 + uint64_t(c - '0');
        }
        if (fits) seconds = n;
    }
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + "min";
    return std::to_string(seconds) + "s";
}

std::vector<std::pair<std::string, std::string>> unique_changed_files(
    const std::vector<std::pair<std::string, std::string>>& changed) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> listed;
    for (const auto& pair : changed)
        if (listed.insert(pair.first).second) out.push_back(pair);
    return out;
}

std::optional<std::string> changed_files_message(
    const std::vector<std::pair<std::string, std::string>>& changed, const std::string& doc_dir) {
    if (changed.empty()) return std::nullopt;
    std::string files;
    for (const auto& [path, how] : changed) {
        if (!files.empty()) files += ", ";
        files += strip_dir_prefix(path, doc_dir) + " (" + how + ")";
    }
    return fill_template("changed since the last build: {files}.", {{"files", files}});
}

void write_live_marker(const std::string& control_dir, std::optional<int64_t> pid) {
    std::string path = join_path(control_dir, "live");
    if (!pid) {
        ::unlink(path.c_str());
        return;
    }
    // The start time tells this process from a later one that gets the same pid. When it cannot be
    // read, the line holds the pid alone, and end_leftover_engine then kills nothing.
    std::optional<std::string> start =
        *pid > 0 && *pid <= INT32_MAX ? process_start_time(int(*pid)) : std::nullopt;
    write_file(path, std::to_string(*pid) + " " + start.value_or(""));
}

namespace {

bool is_self_or_ancestor(int pid) {
    if (pid == 1) return true;
    int p = int(::getpid());
    // Follows the parents up to process 1. The depth limit ends the walk even if the parent links,
    // read one by one while processes come and go, should form a loop.
    for (int depth = 0; p > 1 && depth < 4096; depth++) {
        if (p == pid) return true;
        p = process_parent(p);
    }
    return false;
}

}  // namespace

// Answers true whenever the marker could be read, even if nothing was killed; run_snapshot_build
// takes the marker itself as the sign of an interrupted build.
bool end_leftover_engine(const std::string& control_dir) {
    std::optional<std::string> text = read_text(join_path(control_dir, "live"));
    if (!text) return false;
    std::vector<std::string> words = split_unicode_ws(*text);
    std::optional<int64_t> pid = words.empty() ? std::nullopt : parse_signed_decimal(words[0]);
    // Only an engine: a stale or hand-written marker must never name this
    // build or one of the processes it runs under.
    if (pid && words.size() >= 2 && *pid > 0 && *pid <= INT32_MAX && !is_self_or_ancestor(int(*pid))) {
        int p = int(*pid);
        const std::string& start = words[1];
        // A pid can be given to a new process; only one with the recorded start time is the engine
        // that was written down.
        if (process_start_time(p) == start) {
            ::kill(p, SIGKILL);
            // The process may outlast the call to kill for a moment, so it gets up to 50 waits of
            // 20 ms, one second in all, to disappear.
            for (int i = 0; i < 50 && process_start_time(p) == start; i++) ::usleep(20000);
        }
    }
    write_live_marker(control_dir, std::nullopt);
    return true;
}

namespace {

// The inode numbers that the live snapshots still name; the rest of the
// trash (files the engine deleted) can go.
void empty_trash(const SnapshotBuild& build) {
    std::string trash = join_path(build.control_dir, "trash");
    if (!is_folder(trash)) return;
    std::set<std::string> needed;
    for (const auto& [n, holder] : build.holder_registry) {
        std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(build.control_dir, n));
        if (!meta) continue;
        for (const SavedFile& f : meta->files) needed.insert(std::to_string(f.inode));
    }
    for (const std::string& name : list_dir_sorted(trash)) {
        if (needed.count(name)) continue;
        std::error_code ec;
        std::filesystem::remove_all(join_path(trash, name), ec);
    }
}

// Runs before new pipes are stored and again after the passes, so it leaves the fields empty; a
// kept number could be closed a second time after the system has given it to another file.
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

// Answers 0 when the output is up to date, SnapshotsUnavailable when snapshots cannot be used, and
// otherwise the result of the passes. The flag in SnapshotsUnavailable is true when the main
// file's own text is the cause, and false for trouble with the cache path, the wrapper or the
// pipes.
SnapshotOutcome run_snapshot_build(SnapshotBuild& build) {
    double start = monotonic_seconds();
    __int128 wall = wall_clock_ns();
    build.build_start_ns = wall < 0 ? 0 : static_cast<unsigned __int128>(wall);
    std::error_code ec;
    std::filesystem::create_directories(build.control_dir, ec);
    touch_used_file(build.control_dir);
    // Must come before files are read and fingerprinted below, since an engine left running could
    // still be writing them.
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
        // The engine may run under a name other than the command's, so the program recorded at
        // launch is looked for too.
        std::vector<std::string> names{build.command_name};
        if (state->launch) names.push_back(base_name(state->launch->exe));
        kill_engines(build.control_dir, names);
    }
    build.changed_files.clear();
    build.holder_registry = state ? live_holders(state->holders) : HolderRegistry{};
    build.full_time_stored.reset();
    build.snapshot_day.reset();
    build.start_fingerprints.clear();
    if (state) {
        build.full_time_stored = state->full_time_seconds();
        build.snapshot_day = state->day;
        for (const SegmentInputs& seg : state->segments)
            for (const auto& [path, stored] : seg.inputs)
                build.start_fingerprints[path] = file_fingerprint(path, build.doc_dir);
    }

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
    now.generated = find_generated_files(build.doc_dir, build.job_name, build.includes);
    now.generated_now = hash_files(now.generated);
    if (state)
        for (const auto& [path, segment] : state->missing)
            if (path_exists(path)) now.missing_now_present.insert(path);
    now.main_output = content_hash(main_output_of(build));
    now.synctex = synctex_hash_of(build);
    now.gone_file = gone_run_file(build.doc_dir, build.job_name);
    // decide_build looks at this only when holder 0 is gone, so a live one saves the check of the
    // image. The first test also keeps an absent state from being dereferenced.
    now.image_usable = state && !build.holder_registry.count(0) && image_usable(build, *state, wrapper->wrap_hash);
    now.lifetime = lifetime_text();
    now.today = local_date();
    now.date_fixed = tex_date_fixed(now.tex_env);

    DecisionOutcome outcome = decide_build(state, now);
    const BuildDecision& decision = outcome.decision;
    build.launch_record = outcome.launch;
    build.image_record = outcome.image;
    build.missing_files = outcome.missing;
    build.restore_from_disk = outcome.restore_from_disk;
    build.reason = decision.reason;
    build.changed_files = unique_changed_files(outcome.changed);
    if (interrupted) queue_message("the last build was interrupted; building again.");
    if (build.verbose)
        if (auto msg = changed_files_message(build.changed_files, build.doc_dir)) queue_message(*msg);

    if (decision.word == BuildWord::UpToDate) {
        // Both calls come before the state is written, so that what they leave in image_record is
        // stored with it.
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
    if (decision.word == BuildWord::Resume || decision.word == BuildWord::Disk)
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
    // Closes pipes left from an earlier use of this build before their fields are overwritten.
    // ControlPipes has no destructor, so from here on the build holds the new descriptors and
    // close_channel must release them.
    close_channel(build);
    build.event_channel = std::move(channel);
    build.go_fd = pipes.go_fd;

    SnapshotOutcome result = run_snapshot_passes(build, start, wrapper->wrap_hash, decision.word, decision.k);

    close_channel(build);
    empty_trash(build);
    return result;
}
