/*
 * Drives the engine runs of a snapshot build and decides after each one whether another is needed.
 * Each turn of the loop either launches a fresh engine or resumes a snapshot, waits for it to end,
 * then reads the records and recorder file it left. Those results go into the shared
 * SnapshotBuild, which later turns and the final save read. The helpers before the loop work out
 * what the preamble read, which files were looked for in vain and how a pass is worded. A failed
 * run leaves the loop at once; otherwise XDV conversion and the finishing step follow the last
 * pass.
 */
#include "snapshot/passes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/process.h"
#include "common/recorder.h"
#include "common/signals.h"
#include "common/utf8.h"
#include "common/watch.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/finish.h"
#include "snapshot/launch.h"
#include "snapshot/restore.h"
#include "snapshot/resume.h"
#include "snapshot/state.h"

namespace {

// For states the callers must rule out: the process aborts, so no exit code reaches the caller and
// no fallback to plain runs takes place.
[[noreturn]] void broken_invariant(const char* what) {
    write_line(std::string("quorvel: internal error: ") + what, true);
    std::abort();
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A clock before the epoch gives 0, because converting a negative value to unsigned would turn it
// into an enormous time.
unsigned __int128 wall_clock_now() {
    __int128 t = wall_clock_ns();
    return t < 0 ? 0 : static_cast<unsigned __int128>(t);
}

// Answers -1 when the call fails or the system headers lack its number, so a caller must be able
// to work from the pid alone.
int open_pidfd(int64_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

// The greatest registered pause number below k.
std::string xdv_path(const SnapshotBuild& build) { return join_path(build.doc_dir, build.job_name + ".xdv"); }

// xdvipdfmx's exit code: 127 when it could not start, 1 when a signal ended it.
// It reads the XDV on its standard input and names the PDF, and gets the paper
// size, as XeTeX runs it itself: the PDF's identifier depends on the names it is given.
int run_xdvipdfmx(const SnapshotBuild& build) {
    int xdv = open_regular_file(xdv_path(build), O_RDONLY);
    if (xdv < 0) return 1;
    ProcessSpec child;
    child.argv = {"xdvipdfmx", "-q", "-E", "-o", build.job_name + ".pdf"};
    if (build.papersize) {
        child.argv.push_back("-p");
        child.argv.push_back(*build.papersize);
    }
    child.cwd = build.doc_dir;
    child.stdin_fd = xdv;
    child.stdout_mode = StdoutMode::Null;
    child.stderr_mode = StderrMode::Null;
    StartedProcess p = start_process(child);
    // The child has its own copy of the descriptor by now, so this one is closed whether or not
    // the start succeeded.
    close_fd(xdv);
    if (!p.started()) return EXIT_NOT_STARTED;
    int status;
    // A signal arriving during the wait only interrupts the call, so it is repeated; another error
    // means the exit status can't be had and counts as failure.
    while (::waitpid(p.pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// XeTeX turns its XDV into the PDF itself, unless -no-pdf is given.
bool converts_xdv(const SnapshotBuild& build) {
    // This looks at the command as the user gave it, not at the engine's argument list, where the
    // passes below add -no-pdf for XeTeX themselves.
    return build.engine_family == EngineFamily::Xetex && !has_no_pdf_option(build.command);
}

// Runs xdvipdfmx on the build's XDV and says how it went; its exit code.
int convert_xdv(const SnapshotBuild& build) {
    const double t0 = monotonic_seconds();
    int code = run_xdvipdfmx(build);
    if (code != 0)
        queue_message(fill_template("xdvipdfmx failed to turn {xdv} into a PDF.", {{"xdv", build.job_name + ".xdv"}}));
    else if (build.verbose)
        queue_message(fill_template("xdvipdfmx ({t}s).", {{"t", format_seconds(monotonic_seconds() - t0)}}));
    return code;
}

// What the preamble of a fresh pass is about to read: the inputs as the build
// found them, and the files the last run wrote as they are now.
FingerprintMap preamble_reads_now(const SnapshotBuild& build) {
    // Must run before the engine is launched, since the recorder file has to be the last run's
    // still. In a second pass a .toc written by the first replaces its older fingerprint from the
    // start of the build.
    FingerprintMap reads = build.start_fingerprints;
    for (const std::string& path : read_recorder(build.recorder_path, build.doc_dir).outputs)
        if (is_tracked_input(path)) reads[path] = file_fingerprint(path, build.doc_dir);
    return reads;
}

}  // namespace

// Example: reads a.sty, main.toc, the pause file, main.aux, with main.toc and main.aux also
// written. Only main.toc can be returned, because main.aux was first read after the pause. If the
// pause file was never read, every input counts as early.
std::vector<std::string> preamble_reads_written(const std::vector<RecorderEntry>& entries,
                                                const std::string& pause_path) {
    PathSet early;
    for (const RecorderEntry& e : entries) {
        if (e.is_output) continue;
        if (e.path == pause_path) break;
        early.insert(e.path);
    }
    std::vector<std::string> out;
    for (const std::string& path : recorder_files(entries).outputs)
        if (early.count(path) && is_tracked_input(path)) out.push_back(path);
    return out;
}

// A path without a recorded fingerprint counts as stale, so doubt leads to a full run instead of
// reuse of the preamble snapshot.
std::optional<std::string> stale_preamble_read(const std::vector<std::string>& paths, const FingerprintMap& at_read,
                                               const std::string& doc_dir) {
    for (const std::string& path : paths) {
        auto it = at_read.find(path);
        if (it == at_read.end() || it->second != file_fingerprint(path, doc_dir)) return path;
    }
    return std::nullopt;
}

std::optional<MissingFile> record_missing_files(StringMap& missing_files, std::string_view records,
                                                const std::string& first_segment, const std::string& doc_dir,
                                                const std::string& cache_dir) {
    // The segments this run went through report afresh.
    const int64_t first = segment_ordinal(first_segment);
    // Entries from the resumed segment on are dropped first, so a file the run no longer looks for
    // disappears. Entries of earlier segments stay, because that part of the document was not run
    // again.
    for (auto it = missing_files.begin(); it != missing_files.end();)
        it = segment_ordinal(it->second) >= first ? missing_files.erase(it) : std::next(it);
    // The trailing slash makes the prefix test stop at a folder boundary: /work/doc/ does not
    // match /work/doc2/a.tex.
    const std::string inside = doc_dir + "/", cache = cache_dir + "/";
    std::optional<MissingFile> there_now;
    for (const MissingRecord& r : parse_missing_records(records)) {
        std::string segment = segment_of_counter(r.counter);
        std::string path = normalize_path(join_path(doc_dir, utf8_lossy(r.path)));
        if (!starts_with(path, inside) || starts_with(path, cache)) continue;
        // Kept even when the file is there now, so that a build that stops here
        // still sees it appear next time.
        if (path_exists(path) && (!there_now || segment_ordinal(segment) < segment_ordinal(there_now->segment)))
            there_now = MissingFile{path, segment};
        // A path already known from segment 2 keeps that segment when segment 5 reports it too,
        // since a file that appears affects the document from its earliest look-up.
        auto known = missing_files.find(path);
        if (known != missing_files.end() && segment_ordinal(known->second) <= segment_ordinal(segment)) continue;
        missing_files[path] = segment;
    }
    return there_now;
}

void record_engine_records(EngineRecords& records, std::string_view text, const std::string& first_segment,
                           const std::string& doc_dir) {
    // The segments this run went through report afresh; a variable read
    // before stays (the run's engine had it already).
    const int64_t first = segment_ordinal(first_segment);
    // These four lists hold pairs keyed by segment, so one rule trims them all; outputs are tuples
    // with the segment in front and need their own line.
    for (auto* pairs : {&records.reads, &records.lookups, &records.pipes, &records.stats})
        std::erase_if(*pairs, [first](const auto& p) { return segment_ordinal(p.first) >= first; });
    std::erase_if(records.outputs, [first](const auto& o) { return segment_ordinal(std::get<0>(o)) >= first; });
    // Ordinal 0 means the run began with the preamble in a new engine process, so variables noted
    // for an earlier engine no longer apply.
    if (first == 0) records.env.clear();
    add_engine_records(records, parse_seen_records(text), doc_dir, segment_of_counter);
}

// Includes count from 1 here, so k = 2 takes includes[1]. A k beyond the list, for instance 7 with
// three includes, gives "#7".
std::string resumed_file_name(const StringMap& names, const std::vector<std::string>& includes, int64_t k) {
    if (auto it = names.find(std::to_string(k)); it != names.end()) return it->second;
    if (k >= 1 && static_cast<uint64_t>(k) <= includes.size()) return base_name(includes[size_t(k - 1)]);
    return "#" + std::to_string(k);
}

std::string snapshots_unusable_reason(const std::string& cause) {
    std::string why = cause.empty() ? "QUORVEL_DEBUG=1 shows why" : cause;
    if (!cause.empty() && !debug_enabled()) why += "; QUORVEL_DEBUG=1 shows more";
    return fill_template("the snapshots could not be used ({why})", {{"why", why}});
}

std::string pass_message(int n, bool fresh, int64_t k, const std::string& file, double seconds, size_t skipped,
                         size_t pauses) {
    std::vector<TemplateArg> args{{"n", std::to_string(n)},
                                  {"t", format_seconds(seconds)},
                                  {"file", file},
                                  {"m", std::to_string(skipped)},
                                  {"p", std::to_string(pauses)}};
    // The tail is joined on before the template is filled, so its placeholders are replaced in the
    // same step as the pass number and file name.
    const std::string tail = skipped > 0 ? "{t}s; no snapshot at {m} of {p} pauses)." : "{t}s).";
    if (fresh) return fill_template("pass {n} (full run, " + tail, args);
    if (k == 0) return fill_template("pass {n} (resumed from the preamble snapshot, " + tail, args);
    return fill_template("pass {n} (resumed before {file}, " + tail, args);
}

size_t count_pauses(const std::vector<RecorderEntry>& entries, const std::string& pause_path) {
    size_t n = 0;
    for (const RecorderEntry& e : entries)
        if (!e.is_output && e.path == pause_path) n++;
    return n;
}

// On Fresh the incoming k has no effect. SnapshotsUnavailable is answered only when the engine
// command can't be found or started; a snapshot that can't be resumed leads to a fresh pass
// instead.
SnapshotOutcome run_snapshot_passes(SnapshotBuild& build, double start, const std::string& wrap,
                                    BuildWord mode, int64_t k) {
    if (!build.event_channel) broken_invariant("snapshot passes without an event channel");
    if (mode == BuildWord::Disk) {
        // The preamble snapshot comes back from its disk image and is resumed
        // like a live one; when it can't, the build runs fresh with the reason.
        if (restore_preamble_from_disk(build)) {
            mode = BuildWord::Resume;
            k = 0;
        } else {
            mode = BuildWord::Fresh;
        }
    }
    if (mode == BuildWord::UpToDate) broken_invariant("snapshot passes for an up-to-date build");

    // The cap ends documents whose references never settle; the loop then leaves with converged
    // still false, and the finishing step is told so.
    const int max_passes = build.single ? 1 : 4;
    const std::string& ctl = build.control_dir;
    const std::string missing = join_path(ctl, "missing");
    const std::string seen = join_path(ctl, SEEN_FILE_NAME);
    const std::string written = join_path(ctl, WRITTEN_FILE_NAME);
    const std::vector<std::string>& words = build.raw_args.empty() ? build.command : build.raw_args;
    bool fresh = mode == BuildWord::Fresh;
    std::optional<FingerprintMap> baseline;
    bool converged = false;
    int n = 0;

    for (;;) {
        const double t_pass = monotonic_seconds();
        // Taken before the engine starts, so that after an error an XDV from an earlier run can be
        // told from one this pass wrote.
        const std::string xdv_before = converts_xdv(build) ? size_time_fingerprint(xdv_path(build)) : "";
        ::unlink(missing.c_str());
        ::unlink(seen.c_str());
        ::unlink(written.c_str());
        int64_t pid = 0;
        int pidfd = -1;
        if (fresh) {
            // A fresh pass replaces the whole set of snapshots: the registered ones are discarded
            // first, then holders without a record are found by their environment and killed.
            note_fresh_pass(build);
            build.missing_files.clear();
            discard_snapshots_after(build, -1);
            kill_holders(ctl);
            std::error_code ec;
            std::filesystem::remove_all(join_path(ctl, "trash"), ec);

            // XeTeX is made to stop at the XDV in every fresh pass, which leaves the conversion to
            // a single xdvipdfmx run after the last one.
            std::vector<std::string> argv = engine_argv(words, build.engine_family, std::nullopt, true);
            std::string not_found =
                fill_template("{command} was not found on your PATH.", {{"command", utf8_lossy(argv[0])}});
            std::optional<std::string> exe = find_in_path(argv[0]);
            if (!exe) return SnapshotsUnavailable{not_found, false};
            build.event_channel->terminal.clear();
            build.written = WrittenFiles{};
            // Taken before the launch, because the engine overwrites both the recorder file and
            // the files it lists. Resumed passes leave this map alone, as the preamble they build
            // on read those same contents.
            build.preamble_reads = preamble_reads_now(build);
            // The instant is read before the launch so that whatever the engine writes comes after
            // it. Starts are numbered by first segment: 0 for a fresh pass, 1 after the preamble
            // snapshot, k + 1 after snapshot k.
            build.pass_starts.emplace_back(0, wall_clock_now());
            LaunchRecord record{*exe, argv,
                                engine_environment(program_environment(), ctl, build.main_file,
                                                   build.wrapper_path, build.library_path)};
            std::optional<int> child = launch_engine(record, std::nullopt, join_path(ctl, "out"));
            if (!child) return SnapshotsUnavailable{not_found, false};
            build.launch_record = std::move(record);
            build.snapshot_day = local_date();
            build.engine_child = *child;
            build.resumed_from.reset();
            baseline.reset();
            pid = *child;
            pidfd = open_pidfd(pid);
        } else {
            note_resumed_pass(build, k);
            const unsigned __int128 resumed_at = wall_clock_now();
            std::string cause;
            // On failure the loop starts over with fresh set. That attempt adds nothing to n, so
            // it uses up none of the allowed passes, and it can't repeat because a fresh pass
            // never resumes.
            std::optional<ResumedRun> run = resume_nearest(build, k, 10, &cause);
            if (!run) {
                build.reason = snapshots_unusable_reason(cause);
                fresh = true;
                continue;
            }
            // The snapshot actually resumed may not be the one asked for, and all that follows
            // must use its number. If 5 answers a request for 7, the pass start is numbered 6 and
            // the first segment is "5".
            k = run->from;
            baseline = std::move(run->baseline);
            build.resumed_from = k;
            build.pass_starts.emplace_back(k + 1, resumed_at);
            pid = run->pid;
        }

        build.pause_seconds = 0;
        // Remembered before the engine is watched, so that a change afterwards shows that a Ctrl-C
        // was passed on during this pass and not an earlier one.
        const int32_t interrupts = SIGINT_FORWARDED.load();
        // The pid is published before forwarding is switched on, so a Ctrl-C has a process to go
        // to. A pid that does not fit 32 bits is published as 0.
        CHILD_PID.exchange(pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0);
        FORWARD_SIGINT.exchange(1);
        install_wait_handlers();
        // Should this build be killed while it waits, the marker lets end_leftover_engine find the
        // engine later; it is removed as soon as the wait is over.
        write_live_marker(ctl, pid);
        int status = watch_engine(build, pid, fresh, baseline, pidfd);
        close_fd(pidfd);
        build.pass_feedback.emplace_back(fresh ? 0 : k + 1, baseline.value_or(FingerprintMap{}));
        CHILD_PID.exchange(0);
        restore_wait_signals();
        write_live_marker(ctl, std::nullopt);

        // Records from this segment on are replaced by this run's: "pre" covers everything, "body"
        // all but the preamble, and "3" what follows from the third pause.
        std::string first_segment = fresh ? "pre" : k == 0 ? "body" : std::to_string(k);
        std::optional<MissingFile> appeared = record_missing_files(
            build.missing_files, read_own_text(missing).value_or(std::string()), first_segment, build.doc_dir,
            build.cache_dir);
        record_engine_records(build.engine_records, read_own_text(seen).value_or(std::string()), first_segment,
                              build.doc_dir);
        if (build.engine_family == EngineFamily::Luatex) add_whole_environment(build.engine_records.env);
        // Counted before the status is examined, so n is the number of engine runs that ended,
        // whatever their result.
        n++;
        ::unlink(missing.c_str());
        ::unlink(seen.c_str());

        // State is saved before any return here, so the next build knows how far this one came.
        // The Ctrl-C check precedes the conversion, so an interrupted build answers 130 and makes
        // no PDF.
        if (status != 0) {
            save_build_state(build, wrap, false, build.resumed_from ? *build.resumed_from : -1);
            remove_recorder_input(build.recorder_path, build.pause_path);
            set_action(snapshot_action(fresh || build.full_time_now));
            // TeX answers a Ctrl-C with an error of its own; the build was interrupted.
            if (SIGINT_FORWARDED.load() != interrupts) return 128 + SIGINT;
            // XeTeX that ends with an error still makes the PDF of the pages it wrote.
            if (status < 128 && converts_xdv(build)) {
                std::string xdv_now = size_time_fingerprint(xdv_path(build));
                // A missing or unchanged XDV means this pass wrote no pages. The conversion's own
                // exit code is dropped, because the engine's error is what the build answers.
                if (xdv_now != FINGERPRINT_MISSING && xdv_now != xdv_before) convert_xdv(build);
            }
            return status;
        }

        const std::vector<RecorderEntry> entries = parse_recorder(build.recorder_path, build.doc_dir);
        RecorderFiles recorded = recorder_files(entries);
        build.pauses = count_pauses(entries, build.pause_path);
        // The comparison guards an unsigned subtraction, which would wrap if there were more
        // holders than pauses. With 12 pauses and 9 holders, 3 were skipped.
        build.pauses_skipped = build.pauses > build.holder_registry.size() ? build.pauses - build.holder_registry.size() : 0;
        PathSet names;
        // Candidates for feedback are the files in the baseline and those this run both read and
        // wrote, which catches auxiliary files whatever their extension.
        if (baseline)
            for (const auto& kv : *baseline) names.insert(kv.first);
        for (const std::string& p : recorded.inputs)
            if (recorded.outputs.count(p)) names.insert(p);
        PathSet feedback = feedback_files(build.doc_dir, build.job_name, names);
        build.known_feedback.insert(feedback.begin(), feedback.end());
        // What the preamble read is compared with what it read then, not with
        // what the file held at the pause (multibib empties it there).
        const std::vector<std::string> early = preamble_reads_written(entries, build.pause_path);
        const std::optional<std::string> stale = stale_preamble_read(early, build.preamble_reads, build.doc_dir);
        // Early preamble files are taken out of both maps because the stale check has judged them
        // already; left in, a file emptied at the pause would look changed after every pass.
        FingerprintMap before = baseline.value_or(FingerprintMap{}), after = hash_files(feedback);
        for (const std::string& p : early) {
            before.erase(p);
            after.erase(p);
        }
        // All three must hold: no file sought in vain has turned up, the preamble's reads are
        // still current, and the feedback files match what the run started from.
        converged = !appeared && !stale && feedback_settled(before, after, recorded);
        const double seconds = std::max(0.0, monotonic_seconds() - t_pass);

        // What a run without quorvel would take: the pauses' own cost is left
        // out, the captures' as measured here and the forks' by the engine's own
        // CPU time, which a loaded machine does not inflate as much as the clock.
        if (fresh) {
            // Example: 10 s on the clock with 3 s of pauses gives 7; an engine CPU time of 6 s
            // lowers it to 6. Only a fresh pass covers the whole document, so resumed ones leave
            // the figure alone.
            double bare = std::max(0.0, seconds - build.pause_seconds);
            if (build.engine_cpu_seconds) bare = std::min(bare, *build.engine_cpu_seconds);
            build.full_time_now = bare;
        }
        if (build.verbose) {
            std::string file;
            if (!fresh && k > 0) {
                std::optional<SnapshotState> state = read_state_json(build.state_path);
                file = resumed_file_name(state ? state->names : StringMap{}, build.includes, k);
            }
            queue_message(pass_message(n, fresh, k, file, seconds, build.pauses_skipped, build.pauses));
        }
        if (converged || n >= max_passes) break;
        // The preamble snapshot looked for that file in vain, or read what the
        // pass rewrote: only a full run reads it as it is now.
        const bool appeared_early = appeared && appeared->segment == "pre";
        fresh = appeared_early || stale;
        if (build.verbose) {
            if (appeared_early)
                queue_message(fill_template("{file} appeared, and the preamble reads it; rerunning in full.",
                                            {{"file", strip_dir_prefix(appeared->path, build.doc_dir)}}));
            else if (stale)
                queue_message(fill_template("{file} changed, and the preamble reads it; rerunning in full.",
                                            {{"file", strip_dir_prefix(*stale, build.doc_dir)}}));
            else
                queue_message("references changed; rerunning from the preamble snapshot.");
        }
        // Later passes start at the preamble snapshot even if the first resumed further on, since
        // changed references can alter any page.
        k = 0;
    }

    // Reached only after a pass that ended with status 0. If the conversion fails, its code
    // becomes the build's answer and the finishing step is not run.
    if (converts_xdv(build)) {
        if (int code = convert_xdv(build); code != 0) {
            set_action(snapshot_action(build.full_time_now.has_value()));
            return code;
        }
    }
    return finish_snapshot_build(build, start, wrap, converged, n);
}
