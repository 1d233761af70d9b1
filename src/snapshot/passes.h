// The passes of a snapshot build: a fresh run of the whole document or a run
// resumed from a snapshot, repeated from the preamble snapshot until the
// feedback files settle; then XeTeX's output through xdvipdfmx and the end of
// the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build.h"
#include "common/recorder.h"
#include "common/types.h"
#include "snapshot/decision.h"
#include "snapshot/outcome.h"

// Runs the passes for the decision's word and k. start: the monotonic
// instant the build began. Needs the build's event channel open.
SnapshotOutcome run_snapshot_passes(SnapshotBuild& build, double start, const std::string& wrap,
                                    BuildWord mode, int64_t k);

// A file a run looked for in vain: its path and the segment that looked.
struct MissingFile {
    std::string path;
    std::string segment;
};

// Adds the "missing" records of a run to missing_files: its own segments
// (from first_segment on) report afresh, each path keeps the earliest segment
// that looked for it, and only files of the document folder count. Answers
// the earliest of this run's records whose file is there now (the run, or
// someone, wrote it after the look-up): a next run reads it, so the run has
// not settled.
std::optional<MissingFile> record_missing_files(StringMap& missing_files, std::string_view records,
                                                const std::string& first_segment,
                                                const std::string& doc_dir, const std::string& cache_dir);

// Adds the library's "seen" records of a run to records: its own segments
// (from first_segment on) report afresh, the earlier ones stay.
void record_engine_records(EngineRecords& records, std::string_view text, const std::string& first_segment,
                           const std::string& doc_dir);
// The files a run read before its first read of the pause file (in the
// preamble) that it also wrote, in byte order.
std::vector<std::string> preamble_reads_written(const std::vector<RecorderEntry>& entries,
                                                const std::string& pause_path);
// The first of paths whose fingerprint now is not the one at_read holds (or
// that at_read lacks): the preamble snapshot read another content of it.
std::optional<std::string> stale_preamble_read(const std::vector<std::string>& paths, const FingerprintMap& at_read,
                                               const std::string& doc_dir);

// The name a pass resumed from k > 0 is shown with: names[k] of the state,
// else the base name of the k-th include, else "#k".
std::string resumed_file_name(const StringMap& names, const std::vector<std::string>& includes,
                              int64_t k);

// Why a build ran in full when no snapshot could be resumed, naming the
// cause of the last refusal; QUORVEL_DEBUG is pointed at only when not set.
std::string snapshots_unusable_reason(const std::string& cause);

// "pass {n} (full run, {t}s)." and its resumed forms.
// With skipped > 0 it adds "; no snapshot at {m} of {p} pauses".
std::string pass_message(int n, bool fresh, int64_t k, const std::string& file, double seconds,
                         size_t skipped = 0, size_t pauses = 0);

// The reads of the pause file in a recorder file: the pauses the run reached.
size_t count_pauses(const std::vector<RecorderEntry>& entries, const std::string& pause_path);
