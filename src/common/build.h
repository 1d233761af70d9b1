// The records that carry one build of a document from the command line into the
// builds: `SnapshotBuild` for snapshot builds, `PlainBuild` for plain builds.
// run_tex_command fills them; the builds read them (and fill the run state).
//
// Every word of the user's TeX command is kept twice: `command` holds the text
// (invalid UTF-8 replaced) for keys, records and messages, `raw_args` the bytes
// exactly as typed, which is what gets executed. Both have the same length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_records.h"
#include "common/types.h"
#include "json/json.h"
#include "snapshot/records.h"

// The engine family of a TeX command, found from its real executable.
enum class EngineFamily { Pdftex, Luatex, Xetex };

// "pdftex", "luatex" or "xetex": the word of the family in state files and messages.
constexpr std::string_view engine_family_name(EngineFamily f) {
    switch (f) {
        case EngineFamily::Pdftex: return "pdftex";
        case EngineFamily::Luatex: return "luatex";
        case EngineFamily::Xetex: return "xetex";
    }
    return "pdftex";
}

// One plain build (no snapshots); dropped when run_plain_build returns.
struct PlainBuild {
    std::vector<std::string> command;   // the TeX command as text, program first
    std::vector<std::string> raw_args;  // the same words as typed (bytes), what is executed
    std::string command_name;           // command[0] after its last '/'
    std::string main_file;              // absolute path of the main .tex file
    std::string doc_dir;                // the current working folder; TeX runs here
    std::string main_arg;               // main_file relative to doc_dir (relative_main_arg)
    std::string job_name;
    std::string cache_dir;              // the document's cache folder
    std::string state_path;             // cache_dir / (sanitize_name(job) + "-fallback.json")
    std::string format_job;             // sanitize_name(job) + "-quorvel"
    std::string format_path;            // cache_dir / (format_job + ".fmt")
    // The options of the command that change how TeX runs (shell escape, input
    // translation, -progname...), as text and as typed: the format is made with them.
    std::vector<std::string> format_options;
    std::vector<std::string> format_options_raw;
    EngineFamily engine_family = EngineFamily::Pdftex;  // Pdftex when none was found
    // The installed preload library, which the passes load in its recording-only
    // mode to learn what the engine reads beyond its recorder file; none: without.
    std::optional<std::string> record_library;
    bool verbose = false;
    bool single = false;
    // Pdftex or Xetex, and the TeX line is a file rather than TeX code; the
    // plain build clears it when the main file has no \begin{document}.
    bool format_allowed = false;
    // False when the cache folder cannot be used: no state is read or written there.
    bool keep_state = true;
};

// One snapshot build, with the run state the snapshot build fills in.
struct SnapshotBuild {
    std::optional<int64_t> resumed_from;       // last pause number of the running pass
    std::optional<double> full_time_now;       // seconds of this build's last full pass
    std::optional<double> full_time_stored;    // "full_time" of state.json
    std::optional<std::string> snapshot_day;   // local date the snapshots' engine started ("day")
    std::optional<JsonValue> image_record;     // "image" of state.json
    EngineFamily engine_family = EngineFamily::Pdftex;
    unsigned __int128 build_start_ns = 0;      // wall clock at the start of the build
    std::vector<std::string> command;          // the TeX command as text, program first
    std::vector<std::string> raw_args;         // the same words as typed (bytes)
    std::string command_name;                  // command[0] after its last '/'
    std::string main_file;                     // absolute path of the main .tex file
    std::string doc_dir;                       // the current working folder
    std::string job_name;
    std::string cache_dir;                     // the document's cache folder
    std::string control_dir;                   // the control folder of its snapshots
    std::string wrapper_path;                  // cache_dir / (job + ".quorvel.tex")
    std::string pause_path;                    // control_dir / "quorvelpause"
    std::string recorder_path;                 // doc_dir / (job + ".fls")
    std::string state_path;                    // control_dir / "state.json"
    std::string library_path;                  // the installed preload snapshot library
    std::vector<std::string> includes;         // the \include files of the body
    std::optional<std::string> papersize;      // XeTeX's -papersize, for xdvipdfmx
    std::string image_path;                    // control_dir / "ck000.img"
    std::vector<std::pair<std::string, std::string>> changed_files;  // (path, how)
    std::string body_hash;                     // SHA-256 hex of the body
    std::optional<EventChannel> event_channel; // "ev" and "out", open while passes run
    std::optional<LaunchRecord> launch_record; // the engine's last fresh launch
    std::optional<std::string> reason;         // reason of the build decision
    HolderRegistry holder_registry;
    StringMap missing_files;                   // path -> segment TeX looked for it in, in vain
    EngineRecords engine_records;              // what the preload library saw the engine read
    double restore_seconds = 0;                // seconds the last restore took
    FingerprintMap start_fingerprints;         // stored inputs fingerprinted at the start
    FingerprintMap start_size_times;           // the stored "size_time" paths by size and time at the start
    // The fingerprints of the files as the preamble of the preamble snapshot in
    // use read them (taken when its fresh pass started): a file it read that the
    // passes then rewrote makes that snapshot stale.
    FingerprintMap preamble_reads;
    // Each pass of this build: the pause-file reads before its first segment (0
    // for a fresh pass, k + 1 for one resumed from k) and the wall clock when it
    // started. A file changed before the last pass that read it began was read
    // as it is; one changed later may have been read before the change.
    std::vector<std::pair<int64_t, unsigned __int128>> pass_starts;
    // Each pass of this build that ran: the same count, and the feedback files
    // as it found them when it began (its baseline). What a segment read of a
    // file the run rewrote later is what the pass that ran it found.
    std::vector<std::pair<int64_t, FingerprintMap>> pass_feedback;
    // The feedback files the last pass of this build compared; the baseline of
    // a pass resumed from the preamble covers them too.
    PathSet known_feedback;
    std::optional<int> engine_child;           // the fresh engine, until it is reaped
    // Snapshots a resume replaced, whose holders and folders go once the build is done.
    std::vector<std::pair<int64_t, Holder>> set_aside;
    double pause_seconds = 0;                  // time the running pass spent in its pauses
    // The pauses of the last run, and how many of them got no snapshot (the
    // engine skips one where TeX ran too briefly since the last to pay for it).
    size_t pauses = 0, pauses_skipped = 0;
    // CPU seconds of TeX's own work in the last fresh run, from its usage at exit.
    std::optional<double> engine_cpu_seconds;
    HashStates hash_states;                    // of the stored copies this build wrote or checked
    WrittenFiles written;                      // the files the running pass wrote and closed
    int go_fd = -1;                            // the go FIFO; -1 when not open
    bool verbose = false;
    bool single = false;
    bool restore_from_disk = false;            // the disk image may be used
};
