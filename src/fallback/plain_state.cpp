/*
 * Translates between the JSON object of the state file and a typed record. Loading parses the
 * text, keeps the whole object in the record's file member and copies each known key into its
 * typed member through a small converter that gives nothing for an unusable value. Saving goes the
 * other way: members flagged as changed are put into the kept object or removed from it, and then
 * the whole object is written, so unflagged members go back as they were read.
 */
#include "fallback/plain_state.h"

#include "common/files.h"

namespace {

std::optional<std::string> as_string(const JsonValue* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
}

// Drops entries whose value is not a string instead of refusing the object: {"a": "x", "b": 1}
// loads as a map with just a.
std::optional<StringMap> as_map(const JsonValue* v) {
    if (!v || !v->is_object()) return std::nullopt;
    return json_string_map(v);
}

// Skips elements that are not strings, so ["a", 1] loads as one element, where as_strict_list
// gives nothing.
std::optional<std::vector<std::string>> as_list(const JsonValue* v) {
    if (!v || !v->is_array()) return std::nullopt;
    return json_string_list(v);
}

// Every element a string, or nothing: a list with anything else never matches.
std::optional<std::vector<std::string>> as_strict_list(const JsonValue* v) {
    if (!v || !v->is_array()) return std::nullopt;
    for (const JsonValue& item : v->items)
        if (!item.is_string()) return std::nullopt;
    return json_string_list(v);
}

// A key whose value is not an array stays, with an empty list. Of duplicate keys the first wins,
// because emplace does not overwrite.
std::optional<std::map<std::string, std::vector<std::string>>> as_list_map(const JsonValue* v) {
    if (!v || !v->is_object()) return std::nullopt;
    std::map<std::string, std::vector<std::string>> out;
    for (const JsonMember& m : v->members) out.emplace(m.key, json_string_list(m.value));
    return out;
}

// Absent and false stay distinct: a missing member gives no value, while null or 0 gives a present
// false.
std::optional<bool> as_truthy(const JsonValue* v) {
    if (!v) return std::nullopt;
    return json_truthy(v);
}

// The key is required, but a missing "read" is accepted and becomes an empty map.
std::optional<FormatSuspect> as_suspect(const JsonValue* v) {
    if (!v || !v->is_object()) return std::nullopt;
    std::optional<std::string> key = as_string(json_get(*v, "key"));
    if (!key) return std::nullopt;
    return FormatSuspect{*key, json_string_map(json_get(*v, "read"))};
}

// Overloads that plain_state_json picks by the member's type. A bare string literal would choose
// the bool overload, so pass a std::string.
JsonValue to_json(const std::string& s) { return JsonValue::make_string(s); }
JsonValue to_json(const StringMap& m) { return json_string_object(m); }
JsonValue to_json(const std::vector<std::string>& l) { return json_string_array(l); }
JsonValue to_json(bool b) { return JsonValue::make_bool(b); }
JsonValue to_json(const std::map<std::string, std::vector<std::string>>& m) {
    JsonValue o = JsonValue::make_object();
    for (const auto& [key, list] : m) o.members.push_back({key, json_string_array(list)});
    return o;
}
JsonValue to_json(const FormatSuspect& s) {
    JsonValue o = JsonValue::make_object();
    json_insert(o, "key", JsonValue::make_string(s.key));
    json_insert(o, "read", json_string_object(s.read));
    return o;
}

// Calls f(key, member) for every member, in the order new members are appended.
template <class State, class F>
void each_member(State& s, F&& f) {
    // Each key must be spelled as in parse_plain_state; otherwise a value saved under one name
    // would not be found at the next load.
    f("fmt_engine", s.fmt_engine);
    f("fmt_mode", s.fmt_mode);
    f("fmt_pre", s.fmt_pre);
    f("fmt_files", s.fmt_files);
    f("fmt_options", s.fmt_options);
    f("fmt_env", s.fmt_env);
    f("fmt_file", s.fmt_file);
    f("fmt_date", s.fmt_date);
    f("fmt_failed", s.fmt_failed);
    f("fmt_suspect", s.fmt_suspect);
    f("fbset", s.fbset);
    f("command", s.command);
    f("converged", s.converged);
    f("inputs", s.inputs);
    f("generated", s.generated);
    f("output", s.output);
    f("tex_env", s.tex_env);
    // Members added later go at the end, so that files keep their order.
    f("fmt_listing", s.fmt_listing);
    f("listing", s.listing);
    f("env_read", s.env_read);
    f("pipes", s.pipes);
    f("pipe_outputs", s.pipe_outputs);
    f("missing", s.missing);
    f("size_time", s.size_time);
}

}  // namespace

PlainState parse_plain_state(std::string_view text) {
    PlainState s;
    std::optional<JsonValue> v = json_parse_document(text);
    // The early return leaves file as an empty object, which json_insert needs: it ignores values
    // of any other kind.
    if (!v || !v->is_object()) return s;
    // Moved before the members load, since json_get returns pointers into this object. load leaves
    // the changed flag alone, so a freshly read state has nothing to write back.
    s.file = std::move(*v);
    const JsonValue& f = s.file;
    s.fmt_engine.load(as_string(json_get(f, "fmt_engine")));
    s.fmt_mode.load(as_string(json_get(f, "fmt_mode")));
    s.fmt_pre.load(as_string(json_get(f, "fmt_pre")));
    s.fmt_files.load(as_map(json_get(f, "fmt_files")));
    s.fmt_options.load(as_strict_list(json_get(f, "fmt_options")));
    s.fmt_env.load(as_map(json_get(f, "fmt_env")));
    s.fmt_file.load(as_string(json_get(f, "fmt_file")));
    s.fmt_listing.load(as_strict_list(json_get(f, "fmt_listing")));
    s.fmt_date.load(as_string(json_get(f, "fmt_date")));
    s.fmt_failed.load(as_string(json_get(f, "fmt_failed")));
    s.fmt_suspect.load(as_suspect(json_get(f, "fmt_suspect")));
    s.fbset.load(as_list(json_get(f, "fbset")));
    s.command.load(as_strict_list(json_get(f, "command")));
    s.converged.load(as_truthy(json_get(f, "converged")));
    s.inputs.load(as_map(json_get(f, "inputs")));
    s.generated.load(as_map(json_get(f, "generated")));
    s.output.load(as_map(json_get(f, "output")));
    s.tex_env.load(as_map(json_get(f, "tex_env")));
    s.listing.load(as_strict_list(json_get(f, "listing")));
    s.env_read.load(as_map(json_get(f, "env_read")));
    s.pipes.load(as_list(json_get(f, "pipes")));
    s.pipe_outputs.load(as_list_map(json_get(f, "pipe_outputs")));
    s.missing.load(as_list(json_get(f, "missing")));
    s.size_time.load(as_map(json_get(f, "size_time")));
    return s;
}

PlainState read_plain_state(const std::string& path) {
    std::optional<std::string> text = read_own_text(path);
    return text ? parse_plain_state(*text) : PlainState{};
}

const JsonValue& plain_state_json(PlainState& state) {
    JsonValue& out = state.file;
    each_member(state, [&out](const char* key, auto& member) {
        if (!member.changed()) return;
        // A member set to an empty list or map still has a value and is written as [] or {};
        // clear() is what removes the key.
        if (member.has())
            json_insert(out, key, to_json(*member.get()));
        else
            json_remove(out, key);
        // The flag says whether the object lags behind the record, not whether the disk does. The
        // value stays in the object, so a later write includes it.
        member.mark_written();
    });
    return out;
}

void write_plain_state(const std::string& path, PlainState& state) {
    json_write_file(path, plain_state_json(state));
}
