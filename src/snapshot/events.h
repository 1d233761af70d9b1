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
#include "sha256/sha256.h"
#include "snapshot/records.h"

// TeX only appends to the files it writes, and the terminal record only
// grows, so a snapshot stores such a stream as a prefix of one copy shared
// along the chain of snapshots: the first `length` bytes of `copy`, with the
// SHA-256 state after them, which checks the bytes and lets the next pause
// hash only what it adds. The copy lives in the folder of the snapshot where
// it began; a later snapshot of the chain extends it. The hash state after
// the bytes is kept by the build (HashStates), not stored.
struct StoredBytes {
    std::string copy;   // empty when there are no bytes
    int64_t length = 0;
    std::string check;  // sha256_check of the first `length` bytes
};

// A file the engine had open for writing at a pause, and its stored content.
struct SavedFile {
    std::string path;    // the absolute path the engine had open
    std::string copy;    // the shared copy its content at the pause begins
    int64_t inode = 0;   // the file's inode at the pause; 0 when unknown
    int64_t length = 0;  // its length at the pause
    int64_t fd = -1;     // one of the engine's descriptors of it
    std::string check;
    StoredBytes stored() const { return {copy, length, check}; }
};

// A file of the document folder that the run had written and closed again by
// a pause (or deleted, or renamed away), as the snapshots from that pause on
// know it: the file (inode) it was then and its size, or none when it was
// gone. The preload library never lets the engine change such a file in place:
// what the run writes over it after the pause goes to a new file, and the old
// one to the trash, named by its inode.
struct ClosedFile {
    struct Kept {
        int64_t inode = 0;
        int64_t size = 0;
        bool operator==(const Kept&) const = default;
    };
    std::string path;
    std::optional<Kept> file;
    bool operator==(const ClosedFile&) const = default;
};

// meta.json of a snapshot folder. It does not grow with the document: the
// files the run had written and closed by the pause, which are every
// chapter's .aux, are a log shared along the chain, named here by its part.
struct SnapshotMeta {
    std::string control_dir;       // where the copies are named from; not stored
    std::string doc_dir;           // where the files in it are named from
    std::vector<SavedFile> files;  // byte order of the paths
    StoredBytes term;              // the terminal record at the pause
    StoredBytes closed;            // the log of closed files at the pause (closed_file_line)
    Holder holder;
};

// A line of the log of closed files: the JSON array [path, inode, size], or
// [path] for a file gone.
std::string closed_file_line(const ClosedFile& file);
// Every line of a log, in order (a later line of a path replaces an earlier
// one); none when a line does not read.
std::optional<std::vector<ClosedFile>> read_closed_log(std::string_view log);

JsonValue snapshot_meta_json(const SnapshotMeta& meta);
// The meta.json of a snapshot folder; none when unreadable, not one JSON
// document, or not of this form throughout (a snapshot whose data cannot
// all be read cannot be resumed).
std::optional<SnapshotMeta> read_snapshot_meta(const std::string& snapshot_folder);

// The stream's bytes at the pause; none when the copy is shorter or they do
// not match their check (the cache was damaged or cut). Their hash state goes
// into `states`, when given, for the snapshots that continue them.
std::optional<std::string> read_stored(const StoredBytes& stored, HashStates* states = nullptr);

// The SHA-256 state after some bytes as text: the state words after their
// last whole block and the start of their digest, in hex. Back from the text,
// the bytes' length and those after the last whole block; none when they do
// not give that digest.
std::string sha256_state_text(const Sha256& state);
// The start of the digest of the bytes fed so far, 16 hex characters.
std::string sha256_check(const Sha256& state);
std::optional<Sha256> sha256_state_from_text(std::string_view text, uint64_t length, std::string_view tail);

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


// Serves the run of pid until it ends and answers its exit status (128 + the
// signal for a killed engine). fresh: pid is the program's own child
// (build.engine_child), pidfd its process descriptor or -1; otherwise pid is a
// continuation, whose end its holder reports. Every pause of pid is captured;
// the capture of pause 0 sets the baseline.
int watch_engine(SnapshotBuild& build, int64_t pid, bool fresh,
                 std::optional<FingerprintMap>& baseline, int pidfd);

// Snapshot n of the paused engine: its write-open files, the files it wrote
// and closed since the snapshot before, and its terminal record into the
// snapshot folder, the holder into the registry, then "go". What it stores
// grows with what TeX wrote since the snapshot before it.
void capture_snapshot(SnapshotBuild& build, int64_t n, int64_t engine_pid, int64_t holder_pid,
                      std::optional<FingerprintMap>& baseline);

// The captures of a run resumed from the snapshot go on from its log of
// closed files and wait for the files it had open for writing to close.
void resume_written_files(SnapshotBuild& build, const SnapshotMeta& meta, std::string log);

// Drops the snapshots after n (all for -1) at once: their holders are killed
// (when still the recorded process and a holder of the folder), their folders
// and pipes removed. Before a fresh run, every other snapshot folder of the
// control folder goes too.
void discard_snapshots_after(SnapshotBuild& build, int64_t n);

// Drops the snapshots after n from the registry and leaves their holders and
// folders for remove_set_aside_snapshots, so that a resumed run does not pay
// for the run it replaces.
void set_aside_snapshots_after(SnapshotBuild& build, int64_t n);
// Kills the holders set aside and removes what the run did not capture again.
void remove_set_aside_snapshots(SnapshotBuild& build);

// Kills the holder when its pid still has the recorded start time and is a
// holder of the control folder (is_holder_of).
void kill_holder(const Holder& holder, const std::string& control_dir);
