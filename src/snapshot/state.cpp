#include "snapshot/state.h"

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/recorder.h"
#include "common/watch.h"
#include "snapshot/control.h"
#include "snapshot/launch.h"

namespace {

constexpr double MAX_FULL_TIME_SECONDS = 1e6;
constexpr int64_t MAX_PAUSE_NUMBER = 1000000;

constexpr std::string_view KNOWN_KEYS[] = {
    "version", "command", "wrap", "lib", "order", "names", "segments", "fbset", "converged",
    "body", "launch", "image", "missing", "generated", "full_time", "dirty_from", "holders",
    "interrupted", "output", "synctex", "tex_env", "day", "seen", "size_time", "fb_read",
};

bool is_known_key(std::string_view key) {
    for (std::string_view k : KNOWN_KEYS)
        if (k == key) return true;
    return false;
}

std::optional<std::string> string_of(const JsonValue& v) {
    if (!v.is_string()) return std::nullopt;
    return v.text;
}

// Members that are not objects are dropped. Two segments of the same name both stay in the list,
// and a lookup by name then finds the first.
std::vector<SegmentInputs> read_segments(const JsonValue& v) {
    std::vector<SegmentInputs> out;
    if (!v.is_object()) return out;
    for (const JsonMember& seg : v.members) {
        if (!seg.value.is_object()) continue;
        SegmentInputs s;
        s.name = seg.key;
        // A path whose value is not a string stays in the list without a fingerprint, so it still
        // counts as an input; segments_json writes it back as null.
        for (const JsonMember& in : seg.value.members) s.inputs.emplace_back(in.key, string_of(in.value));
        out.push_back(std::move(s));
    }
    return out;
}

// Malformed entries are skipped one by one, without giving up the rest. {"3": [4711, "812"]} gives
// pause 3 with pid 4711 and start "812"; [4711, null], the form holder_json gives a holder without
// a start time, is dropped here.
std::vector<std::pair<int64_t, Holder>> read_holders(const JsonValue& v) {
    std::vector<std::pair<int64_t, Holder>> out;
    if (!v.is_object()) return out;
    for (const JsonMember& m : v.members) {
        std::optional<int64_t> n = parse_signed_decimal(m.key);
        if (!n || !m.value.is_array() || m.value.items.empty()) continue;
        std::optional<int64_t> pid = json_as_i64(m.value.items[0]);
        if (!pid || m.value.items.size() < 2 || !m.value.items[1].is_string()) continue;
        out.emplace_back(*n, Holder{*pid, m.value.items[1].text});
    }
    return out;
}

JsonValue segments_json(const std::vector<SegmentInputs>& segments) {
    JsonValue obj = JsonValue::make_object();
    for (const SegmentInputs& s : segments) {
        JsonValue inputs = JsonValue::make_object();
        for (const auto& [path, fp] : s.inputs)
            inputs.members.push_back({path, fp ? JsonValue::make_string(*fp) : JsonValue::null()});
        obj.members.push_back({s.name, std::move(inputs)});
    }
    return obj;
}

JsonValue holders_json(const HolderRegistry& holders) {
    JsonValue obj = JsonValue::make_object();
    for (const auto& [n, h] : holders) obj.members.push_back({std::to_string(n), holder_json(h)});
    return obj;
}

// When the last pass that ran the segment after `counter` pause-file reads
// began: what it read there is as it was then. The build's start when no pass
// of this build ran it (the snapshot of an earlier build read it).
__int128 reading_pass_start(const SnapshotBuild& build, int64_t counter) {
    for (auto it = build.pass_starts.rbegin(); it != build.pass_starts.rend(); ++it)
        if (it->first <= counter) return static_cast<__int128>(it->second);
    return static_cast<__int128>(build.build_start_ns);
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// What a read of path in the segment after `counter` pause-file reads found,
// of a file the run wrote only after that read: the file as the last pass
// that ran that segment found it when it began. A segment no pass of this
// build ran read what the build found at its start (the decision resumed
// after it only while that was so); what is not known never matches.
std::string feedback_as_read(const SnapshotBuild& build, const std::string& path, int64_t counter) {
    auto at_start = [&] {
        auto it = build.start_fingerprints.find(path);
        return it == build.start_fingerprints.end() ? std::string(FINGERPRINT_EDITED) : it->second;
    };
    for (size_t i = build.pass_feedback.size(); i-- > 0;) {
        const auto& [first, found] = build.pass_feedback[i];
        if (first > counter) continue;
        if (auto it = found.find(path); it != found.end()) return it->second;
        // The first pass began with the files as the build found them.
        return i == 0 ? at_start() : std::string(FINGERPRINT_EDITED);
    }
    return at_start();
}

}  // namespace

// The pointer leads into the segments vector, so it is valid only until that vector changes or the
// state goes away.
const SegmentInputs* SnapshotState::segment(const std::string& name) const {
    for (const SegmentInputs& s : segments)
        if (s.name == name) return &s;
    return nullptr;
}

// The field keeps the number's text, so that reading and rewriting a state does not alter its
// digits; the conversion happens only here.
std::optional<double> SnapshotState::full_time_seconds() const {
    if (!full_time) return std::nullopt;
    return json_as_f64(JsonValue::make_number_text(*full_time));
}

std::optional<SnapshotState> state_from_json(const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    const JsonValue* version = json_get(value, "version");
    std::optional<int64_t> v = version ? json_as_i64(*version) : std::nullopt;
    if (!v || *v != STATE_VERSION) return std::nullopt;

    SnapshotState s;
    std::set<std::string_view> seen;
    for (const JsonMember& m : value.members) {
        if (!is_known_key(m.key)) {
            s.other.push_back(m);
            continue;
        }
        // Readers take the first member of a key.
        if (!seen.insert(m.key).second) continue;
        const std::string& key = m.key;
        const JsonValue& x = m.value;
        if (key == "command") s.command = x;
        else if (key == "wrap") s.wrap = string_of(x);
        else if (key == "lib") s.lib = string_of(x);
        else if (key == "body") s.body = string_of(x);
        else if (key == "order") s.order = json_string_list(x);
        else if (key == "names") s.names = json_string_map(x);
        else if (key == "segments") s.segments = read_segments(x);
        else if (key == "size_time") s.size_time = read_segments(x);
        else if (key == "fbset") s.fbset = json_string_list(x);
        else if (key == "converged") s.converged = json_truthy(x);
        else if (key == "launch") s.launch = launch_from_json(&x);
        else if (key == "image") { if (!x.is_null()) s.image = x; }
        else if (key == "missing") s.missing = json_string_map(x);
        else if (key == "generated") s.generated = json_string_map(x);
        else if (key == "full_time") {
            if (!x.is_number()) continue;
            // A time no build takes is no record of one: the file is not to be trusted.
            std::optional<double> t = json_as_f64(x);
            if (!t || !(*t >= 0 && *t <= MAX_FULL_TIME_SECONDS)) return std::nullopt;
            s.full_time = x.text;
        } else if (key == "dirty_from") {
            s.dirty_from = json_as_i64(x);
            // A pause number: -1 (from the start) up to far more pauses than a run has.
            if (x.is_number() && (!s.dirty_from || *s.dirty_from < -1 || *s.dirty_from > MAX_PAUSE_NUMBER))
                return std::nullopt;
        }
        else if (key == "holders") s.holders = read_holders(x);
        else if (key == "interrupted") s.interrupted = json_truthy(x);
        else if (key == "output") s.output = string_of(x);
        else if (key == "synctex") s.synctex = string_of(x);
        else if (key == "tex_env") s.tex_env = json_string_map(x);
        else if (key == "day") s.day = string_of(x);
        else if (key == "seen") s.seen = engine_records_from_json(&x);
        else if (key == "fb_read") { if (x.is_object()) s.fb_read = json_string_map(x); }
    }
    return s;
}

JsonValue state_to_json(const SnapshotState& s, const HolderRegistry& holders) {
    JsonValue obj = JsonValue::make_object();
    auto put = [&obj](const char* key, JsonValue v) { obj.members.push_back({key, std::move(v)}); };
    auto put_string = [&put](const char* key, const std::optional<std::string>& v) {
        if (v) put(key, JsonValue::make_string(*v));
    };
    put("version", json_number_from_i64(STATE_VERSION));
    if (s.command) put("command", *s.command);
    put_string("wrap", s.wrap);
    put_string("lib", s.lib);
    if (s.order) put("order", json_string_array(*s.order));
    put("names", json_string_object(s.names));
    put("segments", segments_json(s.segments));
    put("fbset", json_string_array(s.fbset));
    put("converged", JsonValue::make_bool(s.converged));
    put_string("body", s.body);
    put("launch", s.launch ? launch_json(*s.launch) : JsonValue::null());
    put("image", s.image ? *s.image : JsonValue::null());
    put("missing", json_string_object(s.missing));
    put("generated", json_string_object(s.generated));
    put("full_time", s.full_time ? JsonValue::make_number_text(*s.full_time) : JsonValue::null());
    if (s.dirty_from) put("dirty_from", json_number_from_i64(*s.dirty_from));
    put_string("output", s.output);
    put_string("synctex", s.synctex);
    put("tex_env", json_string_object(s.tex_env));
    put_string("day", s.day);
    put("seen", engine_records_json(s.seen));
    put("size_time", segments_json(s.size_time));
    if (s.fb_read) put("fb_read", json_string_object(*s.fb_read));
    put("holders", holders_json(holders));
    if (s.interrupted) put("interrupted", JsonValue::make_bool(true));
    for (const JsonMember& m : s.other) obj.members.push_back(m);
    return obj;
}

std::optional<SnapshotState> read_state_json(const std::string& path) {
    std::optional<std::string> text = read_own_text(path);
    if (!text) return std::nullopt;
    std::optional<JsonValue> v = json_parse_document(*text);
    if (!v) return std::nullopt;
    return state_from_json(*v);
}

void write_state_json(const SnapshotBuild& build, const SnapshotState& state) {
    json_write_file(build.state_path, state_to_json(state, build.holder_registry));
}

// Works on the file, not on a record in memory, and does nothing when no state of this version is
// there. The rewrite happens even without an order to remove, which brings the holders in the file
// in line with the registry.
void note_fresh_pass(const SnapshotBuild& build) {
    std::optional<SnapshotState> s = read_state_json(build.state_path);
    if (!s) return;
    // A state already without an order keeps its flag as it was: only a finished state that is now
    // being given up becomes interrupted here.
    if (s->order) {
        s->order.reset();
        s->interrupted = true;
    }
    write_state_json(build, *s);
}

// The order stays in place, unlike before a fresh pass, so the segments before k remain usable if
// this pass is stopped.
void note_resumed_pass(const SnapshotBuild& build, int64_t k) {
    std::optional<SnapshotState> s = read_state_json(build.state_path);
    if (!s) return;
    s->dirty_from = k;
    write_state_json(build, *s);
}

SnapshotState build_state(const SnapshotBuild& build, const std::string& wrap, bool converged,
                          std::optional<int64_t> dirty_from) {
    // Each input once, in the segment that first read it; the reads of the
    // pause file mark where one segment ends and the next begins. A recorder
    // line that the library saw to be a look-up (opened and closed unread, as
    // LaTeX's \include checks its file before the pause in front of it) does
    // not count as a read: the file's content belongs to the segment that reads it.
    const EngineRecords& seen = build.engine_records;
    std::map<int64_t, std::string> segment_names{{0, "pre"}};  // ordinal -> name, every segment the run had
    std::vector<std::pair<std::string, std::string>> read;      // (segment, path) in the recorder's order
    PathSet outputs;
    std::unordered_map<std::string, int64_t> first_written;  // path -> ordinal of its first OUTPUT line
    std::string control_prefix = build.control_dir + "/";
    auto own_or_system = [&](const std::string& path) {
        return starts_with(path, "/dev/") || starts_with(path, "/proc/") || starts_with(path, control_prefix) ||
               path == build.main_file || path == build.wrapper_path;
    };
    // A segment is named by the file it starts with, read before or not.
    StringMap names;
    int64_t pauses = 0;
    // Where in the recorder file each path was first written, and first read in each segment.
    std::unordered_map<std::string, size_t> first_output_line;
    std::map<std::pair<std::string, std::string>, size_t> first_input_line;
    const std::vector<RecorderEntry> entries = parse_recorder(build.recorder_path, build.doc_dir);
    for (size_t line = 0; line < entries.size(); line++) {
        const RecorderEntry& e = entries[line];
        if (e.is_output) {
            outputs.insert(e.path);
            first_written.emplace(e.path, pauses);
            first_output_line.emplace(e.path, line);
            continue;
        }
        if (e.path == build.pause_path) {
            pauses++;
            continue;
        }
        std::string segment = segment_of_counter(pauses);
        first_input_line.emplace(std::make_pair(segment, e.path), line);
        segment_names.emplace(pauses, segment);
        if (pauses >= 2 && !names.count(segment) && !own_or_system(e.path)) names[segment] = base_name(e.path);
        read.emplace_back(std::move(segment), e.path);
    }
    // A path the library saw opened is read where it saw it read; its other
    // recorder lines (look-ups, and primitives such as \pdffilesize that open
    // nothing) only tell that it was there. A path the library never saw keeps
    // every line.
    std::unordered_set<std::string> opened;
    for (const auto& kv : seen.reads) opened.insert(kv.second);
    for (const auto& kv : seen.lookups) opened.insert(kv.second);
    EngineRecords stored = seen;
    std::erase_if(read, [&](const std::pair<std::string, std::string>& r) {
        if (!opened.count(r.second) || seen.reads.count(r)) return false;
        stored.lookups.insert(r);
        return true;
    });
    // A file gone by the end of the build was the build's own (minted's doc.w18,
    // written by its shell escape and removed again): a bare run makes it anew.
    std::erase_if(stored.lookups, [](const std::pair<std::string, std::string>& l) { return !path_exists(l.second); });
    // The files only the library saw read (fonts loaded by XeTeX's font
    // libraries, files Lua opened) are inputs like the rest.
    for (const auto& [segment, path] : seen.reads) {
        if (!is_tracked_input(path)) continue;
        read.emplace_back(segment, path);
    }
    for (const auto& kv : seen.lookups) segment_names.emplace(segment_ordinal(kv.first), kv.first);
    for (const auto& kv : seen.reads) segment_names.emplace(segment_ordinal(kv.first), kv.first);
    for (const auto& kv : seen.stats) segment_names.emplace(segment_ordinal(kv.first), kv.first);

    // Each path in its earliest segment.
    std::unordered_map<std::string, std::string> first_segment;
    for (const auto& [segment, path] : read) {
        auto [it, added] = first_segment.emplace(path, segment);
        if (!added && segment_ordinal(segment) < segment_ordinal(it->second)) it->second = segment;
    }
    std::vector<std::string> written_and_read;
    std::unordered_set<std::string> listed;
    for (const auto& [segment, path] : read)
        if (outputs.count(path) && listed.insert(path).second) written_and_read.push_back(path);
    PathSet fbset = feedback_files(build.doc_dir, build.job_name, written_and_read);

    // A file whose size or date a segment asked for without opening it there
    // (luaotfload checks a font against its cache by them, \pdffilemoddate
    // prints one) is an input of that segment by size and time. Where the
    // segment opened it (\IfFileExists asks for the size, then opens the
    // file), what it opened counts; and \include asks for its file's size
    // before the pause in front of it, only to find the file. So touching a
    // chapter changes nothing.
    std::map<std::string, StringMap> size_times;
    const std::unordered_set<std::string> included(build.includes.begin(), build.includes.end());
    // Only those without an open are kept for the next build (they are few).
    std::erase_if(stored.stats, [&seen](const auto& st) { return seen.reads.count(st) || seen.lookups.count(st); });
    for (const auto& [segment, path] : stored.stats) {
        if (included.count(path)) continue;
        // The main file counts (its date may be printed); quorvel's own files and the run's outputs do not.
        if ((path != build.main_file && own_or_system(path)) || fbset.count(path) || outputs.count(path) ||
            !is_tracked_input(path))
            continue;
        size_times[segment][path] = input_fingerprint(path, build.doc_dir, build.start_size_times,
                                                      reading_pass_start(build, segment_ordinal(segment)), true);
    }

    // Whether the first read of a path the run wrote came before the run first
    // wrote it: then it read what an earlier run left. Within one segment the
    // recorder file tells the order, unless the library saw a read it does not list.
    auto read_before_written = [&](const std::string& path, const std::string& segment, int64_t written_at) {
        const int64_t ordinal = segment_ordinal(segment);
        if (ordinal != written_at) return ordinal < written_at;
        if (seen.reads.count({segment, path})) return true;
        auto in = first_input_line.find({segment, path});
        return in == first_input_line.end() || in->second < first_output_line.at(path);
    };
    const std::string doc_prefix = build.doc_dir + "/";

    SnapshotState s;
    s.fb_read = StringMap{};
    s.command = json_string_array(build.command);
    s.wrap = wrap;
    s.lib = build.library_path;
    s.order = std::vector<std::string>{};
    s.names = std::move(names);
    std::map<std::string, StringMap> inputs;
    for (const auto& kv : segment_names) {
        s.order->push_back(kv.second);
        inputs[kv.second];
    }
    for (const auto& [path, segment] : first_segment) {
        if (own_or_system(path)) continue;
        const int64_t ordinal = segment_ordinal(segment);
        auto written = first_written.find(path);
        if (written == first_written.end() || !is_tracked_input(path)) {
            inputs[segment][path] = input_fingerprint(path, build.doc_dir, build.start_fingerprints,
                                                      reading_pass_start(build, ordinal));
            continue;
        }
        // A file the run read back is an input as the build left it, so that an
        // edit by hand shows; it counts from where the run first read or wrote
        // it, since a resume after that point would not write it again.
        std::string where = segment;
        if (written->second < ordinal && segment_names.count(written->second))
            where = segment_names.at(written->second);
        if (ordinal == 0) {
            // The preamble snapshot holds what the preamble read; the passes may
            // have rewritten it since (counts kept for the next run).
            auto at_read = build.preamble_reads.find(path);
            inputs[where][path] = at_read == build.preamble_reads.end() ? FINGERPRINT_EDITED : at_read->second;
        } else if (starts_with(path, doc_prefix) && read_before_written(path, segment, written->second)) {
            // Read before the run wrote it (the .toc, the .aux): the snapshots
            // after that read hold what it read then, which the run may have
            // rewritten since (references not yet settled).
            inputs[where][path] = feedback_as_read(build, path, ordinal);
            (*s.fb_read)[path] = where;
        } else {
            inputs[where][path] = file_fingerprint(path, build.doc_dir);
        }
    }
    for (const std::string& name : *s.order) {
        SegmentInputs seg{name, {}};
        for (const auto& [path, fp] : inputs[name]) seg.inputs.emplace_back(path, fp);
        s.segments.push_back(std::move(seg));
        SegmentInputs sized{name, {}};
        for (const auto& [path, fp] : size_times[name]) sized.inputs.emplace_back(path, fp);
        if (!sized.inputs.empty()) s.size_time.push_back(std::move(sized));
    }

    s.fbset.assign(fbset.begin(), fbset.end());
    s.converged = converged;
    s.body = build.body_hash;
    s.launch = build.launch_record;
    s.image = build.image_record;
    s.missing = build.missing_files;
    for (const auto& [path, kind] : find_generated_files(build.doc_dir, build.job_name, build.includes))
        s.generated[path] = content_hash(path);
    std::optional<double> full = build.full_time_now ? build.full_time_now : build.full_time_stored;
    if (full) s.full_time = json_number_from_f64(*full).text;
    s.dirty_from = dirty_from;
    if (dirty_from && *dirty_from < 0) s.order.reset();
    // A build only is up to date while its output is the one it made.
    s.output = content_hash(main_output_of(build));
    s.synctex = synctex_hash_of(build);
    s.tex_env = current_tex_env();
    s.day = build.snapshot_day;
    s.seen = std::move(stored);
    return s;
}

void save_build_state(const SnapshotBuild& build, const std::string& wrap, bool converged,
                      std::optional<int64_t> dirty_from) {
    write_state_json(build, build_state(build, wrap, converged, dirty_from));
}

// XeTeX writes an XDV that becomes a PDF unless the command forbids it, so the path depends on
// both the engine and its options.
std::string main_output_of(const SnapshotBuild& build) {
    bool xdv_becomes_pdf = build.engine_family == EngineFamily::Xetex && !has_no_pdf_option(build.command);
    return main_output_path(build.doc_dir, build.job_name, xdv_becomes_pdf);
}

std::optional<std::string> synctex_hash_of(const SnapshotBuild& build) {
    std::optional<std::string> path = synctex_path(build.doc_dir, build.job_name);
    if (!path) return std::nullopt;
    return content_hash(*path);
}

JsonValue holder_json(const Holder& holder) {
    return JsonValue::make_array({json_number_from_i64(holder.pid),
                                  holder.start ? JsonValue::make_string(*holder.start) : JsonValue::null()});
}

HolderRegistry live_holders(const std::vector<std::pair<int64_t, Holder>>& entries) {
    HolderRegistry out;
    for (const auto& [n, h] : entries)
        if (holder_alive(h)) out[n] = h;
    return out;
}

// "env" must be present but may be of another type, which gives an empty environment; variables
// whose value is not a string are skipped.
std::optional<LaunchRecord> launch_from_json(const JsonValue* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const JsonValue* exe = json_get(*value, "exe");
    const JsonValue* argv = json_get(*value, "argv");
    const JsonValue* env = json_get(*value, "env");
    if (!exe || !exe->is_string() || !argv || !env) return std::nullopt;
    LaunchRecord r;
    r.exe = exe->text;
    r.argv = json_string_list(*argv);
    if (env->is_object())
        for (const JsonMember& m : env->members)
            if (m.value.is_string()) r.env.emplace_back(m.key, m.value.text);
    return r;
}

JsonValue launch_json(const LaunchRecord& record) {
    JsonValue env = JsonValue::make_object();
    for (const auto& [name, value] : record.env) env.members.push_back({name, JsonValue::make_string(value)});
    JsonValue obj = JsonValue::make_object();
    obj.members.push_back({"exe", JsonValue::make_string(record.exe)});
    obj.members.push_back({"argv", json_string_array(record.argv)});
    obj.members.push_back({"env", std::move(env)});
    return obj;
}
