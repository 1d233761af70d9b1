// The plain build's state file (job + "-fallback.json"), read in one place into
// a typed record. Members the record does not know, and values it could not
// use, stay in the file as they were; only what a build changes is written back,
// in place, and a member that is new (or removed and set again) goes at the end.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tex_env.h"
#include "common/types.h"
#include "json/json.h"

// One member: the usable value the file held (none when absent or of another
// kind), and whether this build set or cleared it.
template <class T>
class StateMember {
public:
    bool has() const { return value_.has_value(); }
    const std::optional<T>& get() const { return value_; }
    T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }
    void set(T v) {
        value_ = std::move(v);
        changed_ = true;
    }
    // Removes the member from the file, whatever it held.
    void clear() {
        value_.reset();
        changed_ = true;
    }
    bool changed() const { return changed_; }
    void load(std::optional<T> v) { value_ = std::move(v); }
    void mark_written() { changed_ = false; }

private:
    std::optional<T> value_;
    bool changed_ = false;
};

// The pass that failed with the cached format: the key it ran under and every
// file it depended on, with its fingerprint then.
struct FormatSuspect {
    std::string key;
    StringMap read;
    bool operator==(const FormatSuspect&) const = default;
};

struct PlainState {
    // The cached format (owned by the format step).
    StateMember<std::string> fmt_engine;             // command_name that made it
    StateMember<std::string> fmt_mode;               // "default interaction"
    StateMember<std::string> fmt_pre;                // sha256_hex of its preamble
    StateMember<StringMap> fmt_files;                // what its -ini run depended on
    StateMember<std::vector<std::string>> fmt_options;  // the TeX options it was made with
    StateMember<TexEnv> fmt_env;                     // the TeX environment it was made in
    StateMember<std::vector<std::string>> fmt_listing;  // readable_files of fmt_files as made
    StateMember<std::string> fmt_file;               // the format file's fingerprint as made
    StateMember<std::string> fmt_date;               // the day it was made
    StateMember<std::string> fmt_failed;             // a preamble key that is built without it
    StateMember<FormatSuspect> fmt_suspect;
    // The passes.
    StateMember<std::vector<std::string>> fbset;     // feedback files of the last good pass
    StateMember<std::vector<std::string>> command;   // absent also when not all strings
    StateMember<bool> converged;                     // as json_truthy reads the member
    StateMember<StringMap> inputs;
    StateMember<StringMap> generated;
    StateMember<StringMap> output;                   // the output file and its fingerprint
    StateMember<TexEnv> tex_env;                     // the TeX environment of the passes
    StateMember<std::vector<std::string>> listing;   // readable_files at the end of the passes
    StateMember<StringMap> env_read;                 // variables the last pass read -> env_digest
    StateMember<std::vector<std::string>> pipes;     // commands whose output the last pass read
    // Command -> what the last pass read of its output (PipeReading texts).
    StateMember<std::map<std::string, std::vector<std::string>>> pipe_outputs;
    StateMember<std::vector<std::string>> missing;   // files the last pass looked for in vain
    StateMember<StringMap> size_time;                // files whose size or date it used unread, by size and time

    JsonValue file = JsonValue::make_object();       // the object as read
};

// A state file's text; anything but one JSON object gives an empty state.
PlainState parse_plain_state(std::string_view text);
// The file at path; a missing or unreadable file gives an empty state.
PlainState read_plain_state(const std::string& path);
// Puts every changed member into state.file (set: in place or at the end;
// cleared: removed) and answers the object to write.
const JsonValue& plain_state_json(PlainState& state);
// Writes that object as one line; errors are ignored.
void write_plain_state(const std::string& path, PlainState& state);
