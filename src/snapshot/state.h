// state.json: what a snapshot build leaves for the next build of the same
// document. It is read here, once, into a typed record; the build logic works
// on that record. Members this version does not know are kept as read and
// written back. Also the JSON forms of holders and of the launch record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/build.h"
#include "common/engine_records.h"
#include "common/tex_env.h"
#include "common/types.h"
#include "json/json.h"
#include "snapshot/records.h"

inline constexpr int64_t STATE_VERSION = 7;

// The inputs first read in one segment, path -> stored fingerprint (none when
// the file held something other than a string, which never matches).
struct SegmentInputs {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> inputs;
};

struct SnapshotState {
    std::optional<JsonValue> command;                // "command" as stored
    std::optional<std::string> wrap;                 // present only when a string
    std::optional<std::string> lib;
    std::optional<std::vector<std::string>> order;   // none: the last run did not finish
    StringMap names;                                 // segment -> base name of its first input
    std::vector<SegmentInputs> segments;             // in file order
    // The files whose size or date a segment asked for without opening them
    // (fonts luaotfload checks against its cache, \pdffilemoddate), by size and time.
    std::vector<SegmentInputs> size_time;
    std::vector<std::string> fbset;
    bool converged = false;
    std::optional<std::string> body;
    std::optional<LaunchRecord> launch;
    std::optional<JsonValue> image;                  // none for null or absent
    StringMap missing;                               // path -> segment
    StringMap generated;                             // path -> content hash
    std::optional<std::string> full_time;            // its number text, as stored
    std::optional<std::string> day;                  // local date the snapshots' engine started
    std::optional<int64_t> dirty_from;
    std::vector<std::pair<int64_t, Holder>> holders; // well-formed entries, in file order
    bool interrupted = false;
    std::optional<std::string> output;               // content hash of the main output
    std::optional<std::string> synctex;              // content hash of the SyncTeX file it left, if any
    TexEnv tex_env;                                  // the variables that change what TeX reads
    EngineRecords seen;                              // what the preload library saw, by segment
    // The files the run read before it wrote them, each with the segment whose
    // inputs hold its content as read there; none in a state of an earlier
    // version, whose inputs hold such a file as the build left it.
    std::optional<StringMap> fb_read;
    std::vector<JsonMember> other;                   // members of other keys, as read

    // The inputs of the first segment of that name; nullptr when there is none.
    const SegmentInputs* segment(const std::string& name) const;
    // "full_time" read as seconds.
    std::optional<double> full_time_seconds() const;
};

// The record of an Object whose first "version" reads as 7; none otherwise,
// and none for a number out of range ("full_time" beyond a million seconds or
// negative, "dirty_from" no pause number), which no build writes.
std::optional<SnapshotState> state_from_json(const JsonValue& value);
// The state as one object, "holders" from the registry.
JsonValue state_to_json(const SnapshotState& state, const HolderRegistry& holders);

// The accepted state of the file, or none (unreadable, not one JSON document,
// not an object of version 7).
std::optional<SnapshotState> read_state_json(const std::string& path);
// Writes the state over the build's state file with the build's holders;
// a failed write is ignored.
void write_state_json(const SnapshotBuild& build, const SnapshotState& state);

// Before a fresh pass: a state without "order" (and, when it had one,
// "interrupted"), so a build stopped during the pass is found interrupted.
void note_fresh_pass(const SnapshotBuild& build);
// Before a pass resumed from k: "dirty_from" k, so a build stopped during the
// pass resumes there (or earlier) next time.
void note_resumed_pass(const SnapshotBuild& build, int64_t k);

// The whole state of this build, from the build and its recorder file; with
// a negative dirty_from the file holds no "order" (the next build is fresh).
SnapshotState build_state(const SnapshotBuild& build, const std::string& wrap, bool converged,
                          std::optional<int64_t> dirty_from);
// build_state, written with write_state_json.
void save_build_state(const SnapshotBuild& build, const std::string& wrap, bool converged,
                      std::optional<int64_t> dirty_from);

// The document's main output: the PDF (XeTeX's too, unless the command asks
// for no PDF), or the DVI or XDV the run wrote.
std::string main_output_of(const SnapshotBuild& build);
// The content hash of the job's SyncTeX file; none when there is none.
std::optional<std::string> synctex_hash_of(const SnapshotBuild& build);

// [pid, start] with start a string, or null without one.
JsonValue holder_json(const Holder& holder);
// The entries still alive (their pid has the recorded start time), later
// entries of one pause number winning.
HolderRegistry live_holders(const std::vector<std::pair<int64_t, Holder>>& entries);

// The record of an object with a string "exe", an "argv" and an "env"; none otherwise.
std::optional<LaunchRecord> launch_from_json(const JsonValue* value);
JsonValue launch_json(const LaunchRecord& record);
