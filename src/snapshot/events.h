// Serving a running engine: its event lines on "ev", its terminal output on
// "out" (shown live and kept as the terminal record), and the capture of a
// snapshot at every pause point it reports. Also the snapshot folder's
// meta.json, the only place that reads or writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build.h"
#include "common/types.h"
#include "json/json.h"
#include "snapshot/records.h"

// A file the engine had open for writing at a pause, and its saved copy.
struct SavedFile {
    std::string path;   // the absolute path the engine had open
    std::string copy;   // the copy in the snapshot folder
    int64_t inode = 0;  // the file's inode at the pause; 0 when unknown
};

// meta.json of a snapshot folder.
struct SnapshotMeta {
    std::vector<SavedFile> files;  // byte order of the paths
    FingerprintMap fb_in;          // the run's feedback baseline at the pause
    Holder holder;
};

JsonValue snapshot_meta_json(const SnapshotMeta& meta);
// The meta.json of a snapshot folder; none when unreadable or not one JSON
// document. Members of other forms read as empty.
std::optional<SnapshotMeta> read_snapshot_meta(const std::string& snapshot_folder);
// The members of a "files" object that have the form [copy, inode].
std::vector<SavedFile> saved_files(const JsonValue& files);

// The preamble snapshot's folder, "ck000".
std::string preamble_snapshot_dir(const std::string& control_dir);

// The next event line's words, waiting up to `seconds`; "out" is copied to
// the terminal meanwhile. None at the deadline, or once wake_fd (when >= 0)
// is ready and no whole line is pending. Lines held back by an earlier
// reader come first.
std::optional<std::vector<std::string>> read_event(EventChannel& channel, double seconds,
                                                   int wake_fd = -1);

// Copies everything "out" holds now to the terminal record and to standard output.
void drain_engine_output(EventChannel& channel);

// Writes the bytes to standard output and flushes; errors are ignored.
void write_stdout(std::string_view bytes);

// Serves the run of pid until it ends and answers its exit status (128 + the
// signal for a killed engine). fresh: pid is the program's own child
// (build.engine_child), pidfd its process descriptor or -1; otherwise pid is a
// continuation, whose end its holder reports. Every pause of pid is captured;
// the capture of pause 0 sets the baseline.
int watch_engine(SnapshotBuild& build, int64_t pid, bool fresh,
                 std::optional<FingerprintMap>& baseline, int pidfd);

// Snapshot n of the paused engine: its write-open files and terminal record
// into the snapshot folder, the holder into the registry, then "go".
void capture_snapshot(SnapshotBuild& build, int64_t n, int64_t engine_pid, int64_t holder_pid,
                      std::optional<FingerprintMap>& baseline);

// Drops the snapshots after n (all for -1): their holders are killed (when
// still the recorded process and a holder of the folder), their folders and
// pipes removed.
void discard_snapshots_after(SnapshotBuild& build, int64_t n);

// Kills the holder when its pid still has the recorded start time and is a
// holder of the control folder (is_holder_of).
void kill_holder(const Holder& holder, const std::string& control_dir);
