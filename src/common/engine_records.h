// The record file "seen" that the preload library writes while an engine runs:
// what the engine read that its recorder file does not tell. Files other code
// opened (font libraries, Lua), which of TeX's opens were only look-ups (opened
// and closed unread), the environment variables it read, the pipes it read
// from and what it read of them, and the files whose size or date it asked for
// itself, each tagged with the pause counter at the time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/types.h"
#include "json/json.h"

inline constexpr const char* SEEN_FILE_NAME = "seen";
// The environment variable that puts the library into its recording-only mode
// (plain builds): the folder of its record file.
inline constexpr const char* RECORD_DIR_VARIABLE = "QUORVEL_RECORD";
// The digest recorded for a variable that was not set.
inline constexpr const char* ENV_UNSET = "-";

// One line of the record file.
struct SeenRecord {
    enum class Kind { Read, Lookup, Env, Pipe, Output, Stat };
    Kind kind = Kind::Read;
    int64_t counter = 0;  // the pause counter when it happened
    std::string text;     // the path, the variable's name or the command
    std::string value;    // Env: the digest of the value, or ENV_UNSET; Output: a PipeReading's text
};

// What TeX read of a command's output, as the library writes it at the pipe's
// close: "digest:bytes:eof:status", the FNV-1a of the bytes read (16 hex
// digits), their number, 1 when it read to the end, and the wait status the
// command ended with (-1 when unknown).
struct PipeReading {
    std::string digest;
    int64_t bytes = 0;
    bool to_end = false;
    int status = -1;
};
std::optional<PipeReading> parse_pipe_reading(std::string_view text);

// FNV-1a of bytes, from h (the library's digest of variables and pipes).
inline constexpr uint64_t FNV_OFFSET = 14695981039346656037ULL;
uint64_t fnv1a(uint64_t h, std::string_view bytes);
std::string fnv_hex(uint64_t h);

// Every well-formed line of the file's text, in order; others are passed over.
std::vector<SeenRecord> parse_seen_records(std::string_view text);

// The digest the library records for a variable's value (FNV-1a, 16 hex
// digits); ENV_UNSET for none.
std::string env_digest(const char* value);
// env_digest of the variable in the program's own environment.
std::string env_digest_now(const std::string& name);

// Of the variables read, the first (in name order) whose value now is another
// than the one read; digests_now holds the present digests by name.
std::optional<std::string> first_env_change(const StringMap& read, const StringMap& digests_now);
// The present digest of every variable of the map.
StringMap env_digests_now(const StringMap& read);

// Adds every variable of the program's environment with its digest, as read:
// LuaTeX's Lua libraries read the environment through a table filled once from
// it (os.env), which no getenv call shows. quorvel's own and the loader's
// variables, the time zone and the session's variables are left out.
void add_whole_environment(StringMap& env);

// The shell's own bookkeeping (_, PWD, SHLVL) and what describes the terminal,
// the editor or the login session (TERM, DISPLAY, SSH_*, TMUX, MAKEFLAGS...).
bool is_session_variable(std::string_view name);

// What the records of a run (or of several runs) tell, by segment name.
struct EngineRecords {
    std::set<std::pair<std::string, std::string>> reads;    // (segment, path)
    std::set<std::pair<std::string, std::string>> lookups;  // (segment, path)
    std::set<std::pair<std::string, std::string>> pipes;    // (segment, command)
    // (segment, command, PipeReading text): what the engine read of each pipe.
    std::set<std::tuple<std::string, std::string, std::string>> outputs;
    std::set<std::pair<std::string, std::string>> stats;    // (segment, path): size or date asked for
    StringMap env;                                           // name -> digest of the value read
    bool operator==(const EngineRecords&) const = default;
};

// The readings of the command's output in the segment, in order; those that
// do not parse are left out.
std::vector<PipeReading> pipe_readings(const EngineRecords& records, const std::string& segment,
                                       const std::string& command);

// Adds the records: paths joined to doc_dir and normalised, the counter named
// by segment_of (a plain build has one segment).
template <class SegmentOf>
void add_engine_records(EngineRecords& into, const std::vector<SeenRecord>& records, const std::string& doc_dir,
                        SegmentOf segment_of);

// The object stored in state files: {"reads": {segment: [paths]}, "lookups":
// ..., "pipes": ..., "stats": ..., "outputs": {segment: {command: [readings]}},
// "env": {name: digest}}.
JsonValue engine_records_json(const EngineRecords& records);
EngineRecords engine_records_from_json(const JsonValue* value);

// Implementation of the template.
std::string seen_record_path(const std::string& doc_dir, const std::string& text);
template <class SegmentOf>
void add_engine_records(EngineRecords& into, const std::vector<SeenRecord>& records, const std::string& doc_dir,
                        SegmentOf segment_of) {
    for (const SeenRecord& r : records) {
        std::string segment = segment_of(r.counter);
        switch (r.kind) {
            case SeenRecord::Kind::Read: into.reads.emplace(segment, seen_record_path(doc_dir, r.text)); break;
            case SeenRecord::Kind::Lookup: into.lookups.emplace(segment, seen_record_path(doc_dir, r.text)); break;
            case SeenRecord::Kind::Pipe: into.pipes.emplace(segment, r.text); break;
            case SeenRecord::Kind::Output: into.outputs.emplace(segment, r.text, r.value); break;
            case SeenRecord::Kind::Stat: into.stats.emplace(segment, seen_record_path(doc_dir, r.text)); break;
            case SeenRecord::Kind::Env: into.env[r.text] = r.value; break;
        }
    }
}
