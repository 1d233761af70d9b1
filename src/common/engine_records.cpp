/*
 * Parses the tab-separated lines of the record file into SeenRecords, and stores the EngineRecords
 * gathered from them as JSON and reads them back. Malformed input is passed over piece by piece: a
 * bad line or a bad pipe reading is dropped and the rest is kept. The JSON writers group by
 * comparing with the last member written, so they depend on the sorted order of the sets they
 * walk. The environment helpers use the same FNV-1a digest as the records, so a value read then
 * and the value now are compared without storing either.
 */
#include "common/engine_records.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/files.h"
#include "common/utf8.h"

namespace {

struct KindName {
    SeenRecord::Kind kind;
    std::string_view name;
};
// The name is the first field of a record line and is matched exactly; a Kind without a row here
// can never be parsed.
constexpr KindName KINDS[] = {{SeenRecord::Kind::Read, "read"},
                              {SeenRecord::Kind::Lookup, "lookup"},
                              {SeenRecord::Kind::Env, "env"},
                              {SeenRecord::Kind::Pipe, "pipe"},
                              {SeenRecord::Kind::Output, "output"},
                              {SeenRecord::Kind::Stat, "stat"}};

// Takes digits with an optional leading minus, ten characters at most, so n stays within
// 9999999999 and cannot overflow. "-1" starts at i = 1 and gives -1; "", "-" and "+5" give none.
std::optional<int64_t> parse_counter(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    int64_t n = 0;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -n : n;
}

// The layout is kind, counter, rest. For Env the rest is name then digest, for Output reading then
// command, otherwise the text alone: "env", "3", "HOME", "-" gives counter 3, text "HOME" and
// value "-".
std::optional<SeenRecord> parse_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    SeenRecord r;
    std::string_view kind = line.substr(0, t1);
    bool known = false;
    for (const KindName& k : KINDS)
        if (k.name == kind) {
            r.kind = k.kind;
            known = true;
        }
    std::optional<int64_t> counter = parse_counter(line.substr(t1 + 1, t2 - t1 - 1));
    if (!known || !counter) return std::nullopt;
    r.counter = *counter;
    std::string_view rest = line.substr(t2 + 1);
    if (r.kind == SeenRecord::Kind::Env) {
        size_t t3 = rest.find('\t');
        // The name ends at the first tab, so a name holding a tab could not be carried by this
        // format.
        if (t3 == std::string_view::npos) return std::nullopt;
        r.value = std::string(rest.substr(t3 + 1));
        rest = rest.substr(0, t3);
    } else if (r.kind == SeenRecord::Kind::Output) {
        // The reading first: the command may hold tabs.
        size_t t3 = rest.find('\t');
        if (t3 == std::string_view::npos || !parse_pipe_reading(rest.substr(0, t3))) return std::nullopt;
        r.value = std::string(rest.substr(0, t3));
        rest = rest.substr(t3 + 1);
    }
    if (rest.empty()) return std::nullopt;
    // Converted only after the split, so the tabs are found in the raw bytes; the stored text can
    // differ from them where they were not valid UTF-8.
    r.text = utf8_lossy(rest);
    return r;
}

JsonValue by_segment_json(const std::set<std::pair<std::string, std::string>>& pairs) {
    JsonValue obj = JsonValue::make_object();
    for (const auto& [segment, text] : pairs) {
        // The set is sorted by segment first, so the pairs of one segment are adjacent and looking
        // at the last member is enough. (1,a), (1,b), (2,a) becomes {"1": [a, b], "2": [a]}.
        if (obj.members.empty() || obj.members.back().key != segment)
            obj.members.push_back({segment, JsonValue::make_array({})});
        obj.members.back().value.items.push_back(JsonValue::make_string(text));
    }
    return obj;
}

// The reverse of by_segment_json. Null or a value that is not an object gives an empty set, and
// repeated texts collapse into one entry.
std::set<std::pair<std::string, std::string>> by_segment_from_json(const JsonValue* value) {
    std::set<std::pair<std::string, std::string>> out;
    if (!value || !value->is_object()) return out;
    for (const JsonMember& m : value->members)
        for (const std::string& text : json_string_list(m.value)) out.emplace(m.key, text);
    return out;
}

JsonValue outputs_json(const std::set<std::tuple<std::string, std::string, std::string>>& outputs) {
    JsonValue obj = JsonValue::make_object();
    for (const auto& [segment, command, reading] : outputs) {
        if (obj.members.empty() || obj.members.back().key != segment)
            obj.members.push_back({segment, JsonValue::make_object()});
        // Taken after the push_back above, which may move the members and would leave an earlier
        // reference dangling. A new segment starts with no commands, so a command seen in the
        // previous segment gets its own array here.
        std::vector<JsonMember>& commands = obj.members.back().value.members;
        if (commands.empty() || commands.back().key != command)
            commands.push_back({command, JsonValue::make_array({})});
        commands.back().value.items.push_back(JsonValue::make_string(reading));
    }
    return obj;
}

std::set<std::tuple<std::string, std::string, std::string>> outputs_from_json(const JsonValue* value) {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    if (!value || !value->is_object()) return out;
    for (const JsonMember& segment : value->members) {
        if (!segment.value.is_object()) continue;
        // Readings are checked again on the way in, since stored text need not have passed
        // parse_line.
        for (const JsonMember& command : segment.value.members)
            for (const std::string& reading : json_string_list(command.value))
                if (parse_pipe_reading(reading)) out.emplace(segment.key, command.key, reading);
    }
    return out;
}

}  // namespace

std::vector<SeenRecord> parse_seen_records(std::string_view text) {
    std::vector<SeenRecord> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its LF was cut off while being written.
        if (end == std::string_view::npos) break;
        if (auto r = parse_line(text.substr(start, end - start))) out.push_back(std::move(*r));
        start = end + 1;
    }
    return out;
}

// Can be chained: hashing a and then b from the result equals hashing both joined. The
// multiplication wraps modulo 2^64, which is part of the hash.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
    for (char c : bytes) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
        // would flip the upper bits of h too.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

std::string fnv_hex(uint64_t h) {
    char buf[17];
    // Zero-padded because parse_pipe_reading insists on 16 digits: 255 becomes "00000000000000ff".
    // The buffer has one byte more for the terminator.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string env_digest(const char* value) {
    // The marker is shorter than any digest, so an unset variable never compares equal to a set
    // one, even one set to nothing.
    if (!value) return ENV_UNSET;
    return fnv_hex(fnv1a(FNV_OFFSET, value));
}

std::optional<PipeReading> parse_pipe_reading(std::string_view text) {
    // Four fields separated by colons: 16 hex digits, a count, 0 or 1, a status.
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        // At the last field colon is npos and substr clamps the length to the end. Empty fields
        // are kept, so a doubled colon changes the count and fails the check below.
        f.push_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (f.size() != 4 || f[0].size() != 16 || f[0].find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    // A count beyond ten digits is no pipe a document reads.
    std::optional<int64_t> bytes = parse_counter(f[1]), status = parse_counter(f[3]);
    // The upper limit makes the cast to int lossless, as parse_counter lets through values up to
    // 9999999999. "00000000000000ff:12:1:0" means 12 bytes, read to the end, status 0.
    if (!bytes || *bytes < 0 || (f[2] != "0" && f[2] != "1") || !status || *status < -1 || *status > INT32_MAX)
        return std::nullopt;
    return PipeReading{std::string(f[0]), *bytes, f[2] == "1", static_cast<int>(*status)};
}

std::string env_digest_now(const std::string& name) { return env_digest(std::getenv(name.c_str())); }

StringMap env_digests_now(const StringMap& read) {
    StringMap now;
    for (const auto& kv : read) now[kv.first] = env_digest_now(kv.first);
    return now;
}

std::optional<std::string> first_env_change(const StringMap& read, const StringMap& digests_now) {
    for (const auto& [name, digest] : read) {
        auto it = digests_now.find(name);
        // A name absent from digests_now counts as changed, so that map must cover every name in
        // read, as env_digests_now(read) does.
        if (it == digests_now.end() || it->second != digest) return name;
    }
    return std::nullopt;
}

bool is_session_variable(std::string_view name) {
    // What tells one terminal, editor or login from another: a build from the
    // editor and one from a shell would otherwise never share their snapshots.
    static const std::string_view names[] = {
        "_", "PWD", "OLDPWD", "SHLVL", "TERM", "COLORTERM", "COLUMNS", "LINES", "WINDOWID", "DISPLAY",
        "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "STY", "WINDOW",
        "TMUX", "TMUX_PANE", "VTE_VERSION", "INSIDE_EMACS", "LS_COLORS", "MAKEFLAGS", "MAKELEVEL", "MFLAGS"};
    static const std::string_view prefixes[] = {"SSH_", "XDG_SESSION_", "XDG_VTNR", "TERM_PROGRAM",
                                                "VSCODE_", "KONSOLE_", "GNOME_TERMINAL_", "KITTY_", "WEZTERM_"};
    for (std::string_view n : names)
        if (name == n) return true;
    for (std::string_view p : prefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

void add_whole_environment(StringMap& env) {
    static const std::string_view left_out[] = {"LD_PRELOAD", "GLIBC_TUNABLES", "TZ"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        // Entries without "=" or with nothing before it have no usable name.
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(entry.substr(0, eq));
        bool skip = name.rfind("QUORVEL_", 0) == 0 || name.find_first_of("\t\n") != std::string::npos ||
                    is_session_variable(name);
        for (std::string_view l : left_out) skip = skip || name == l;
        // The first entry of a name is the one a reader sees.
        if (!skip && !env.count(name)) env[name] = env_digest(*e + eq + 1);
    }
}

std::string seen_record_path(const std::string& doc_dir, const std::string& text) {
    // An absolute text replaces doc_dir altogether, as join_path does.
    return normalize_path(join_path(doc_dir, text));
}

std::vector<PipeReading> pipe_readings(const EngineRecords& records, const std::string& segment,
                                       const std::string& command) {
    std::vector<PipeReading> out;
    // The empty third part sorts before every reading, so this lands on the first one of the pair.
    // The readings come in the set's text order, not in time order, and equal ones appear once.
    for (auto it = records.outputs.lower_bound({segment, command, ""});
         it != records.outputs.end() && std::get<0>(*it) == segment && std::get<1>(*it) == command; ++it)
        if (auto r = parse_pipe_reading(std::get<2>(*it))) out.push_back(*r);
    return out;
}

// The keys must stay the same as those engine_records_from_json asks for.
JsonValue engine_records_json(const EngineRecords& records) {
    JsonValue obj = JsonValue::make_object();
    obj.members.push_back({"reads", by_segment_json(records.reads)});
    obj.members.push_back({"lookups", by_segment_json(records.lookups)});
    obj.members.push_back({"pipes", by_segment_json(records.pipes)});
    obj.members.push_back({"outputs", outputs_json(records.outputs)});
    obj.members.push_back({"stats", by_segment_json(records.stats)});
    obj.members.push_back({"env", json_string_object(records.env)});
    return obj;
}

EngineRecords engine_records_from_json(const JsonValue* value) {
    EngineRecords r;
    if (!value || !value->is_object()) return r;
    r.reads = by_segment_from_json(json_get(*value, "reads"));
    r.lookups = by_segment_from_json(json_get(*value, "lookups"));
    r.pipes = by_segment_from_json(json_get(*value, "pipes"));
    r.outputs = outputs_from_json(json_get(*value, "outputs"));
    r.stats = by_segment_from_json(json_get(*value, "stats"));
    r.env = json_string_map(json_get(*value, "env"));
    return r;
}
