#include "snapshot/events.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <filesystem>
#include <map>

#include "common/files.h"
#include "common/process.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/feedback.h"
#include "snapshot/image.h"
#include "snapshot/launch.h"
#include "snapshot/state.h"

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The start time of a pid given as a 64-bit number; none out of range.
std::optional<std::string> start_time_of(int64_t pid) {
    // The range check comes before the cast, which could otherwise turn a large number into the
    // pid of some other process.
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    return process_start_time(static_cast<int>(pid));
}

// The access mode of an open descriptor of pid, from the "flags:" line of its fdinfo.
std::optional<uint32_t> descriptor_flags(const std::string& fdinfo) {
    std::optional<std::string> text = read_text(fdinfo);
    if (!text) return std::nullopt;
    size_t at = text->find("flags:");
    if (at == std::string::npos) return std::nullopt;
    std::vector<std::string> words = split_unicode_ws(std::string_view(*text).substr(at + 6));
    if (words.empty()) return std::nullopt;
    std::string_view w = words[0];
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : w) {
        // The kernel prints the flags in octal. "0102001" has 1 in its two lowest bits, which
        // means write only.
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + uint64_t(c - '0');
        // Checked after each digit, so v stays below 2^32 and the next multiplication by 8 cannot
        // overflow 64 bits.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(v);
}

// The regular files the process has open for writing, each once, in byte
// order, with the first of its descriptors in the listing.
std::map<std::string, int64_t> write_open_files(int64_t pid) {
    std::map<std::string, int64_t> targets;
    std::string proc = "/proc/" + std::to_string(pid);
    for (const std::string& name : list_dir_sorted(proc + "/fd")) {
        // The flags first: most of TeX's descriptors are read-only (fonts, inputs).
        std::optional<uint32_t> flags = descriptor_flags(proc + "/fdinfo/" + name);
        if (!flags || (*flags & 3) == 0) continue;
        std::error_code ec;
        fs::path link = fs::read_symlink(proc + "/fd/" + name, ec);
        if (ec) continue;
        std::string target = utf8_lossy(link.native());
        if (target.empty() || target[0] != '/' || !is_regular_file(target)) continue;
        std::optional<int64_t> fd = parse_signed_decimal(name);
        if (fd) targets.emplace(target, *fd);
    }
    return targets;
}

// The folder a path names a file in.
std::string folder_of(const std::string& path) {
    const std::string base = base_name(path);
    return path.size() > base.size() ? path.substr(0, path.size() - base.size() - 1) : std::string(".");
}

// How much of a stored prefix is compared with the file before only the
// added bytes are stored: all of a small one, the ends of a larger one.
constexpr int64_t SAMPLE_BYTES = 4096;
constexpr int64_t COMPARED_WHOLE = 65536;

// Bytes [from, to) of src go to dst at the same place, and into the hash.
bool copy_range(int src, int dst, int64_t from, int64_t to, Sha256& hash) {
    char buf[65536];
    for (int64_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(to - at, sizeof buf));
        if (!pread_all(src, buf, n, at) || !pwrite_all(dst, std::string_view(buf, n), at)) return false;
        hash.update(buf, n);
        at += static_cast<int64_t>(n);
    }
    return true;
}

// The stored prefix, or its first and last bytes, are still the file's.
bool ends_match(int file, int copy, const StoredBytes& stored) {
    const int64_t n = stored.length <= COMPARED_WHOLE ? stored.length : SAMPLE_BYTES;
    std::string a(static_cast<size_t>(n), '\0'), b(a);
    for (int64_t at : {int64_t(0), stored.length - n}) {
        if (!pread_all(file, a.data(), a.size(), at) || !pread_all(copy, b.data(), b.size(), at) || a != b)
            return false;
        if (n == stored.length) break;
    }
    return true;
}

// Whether descriptor fd of pid is the open file that descriptor other_fd of
// other_pid has; none when the kernel cannot tell.
std::optional<bool> same_open_file(int64_t pid, int64_t fd, int64_t other_pid, int64_t other_fd) {
#ifdef SYS_kcmp
    long r = ::syscall(SYS_kcmp, static_cast<pid_t>(pid), static_cast<pid_t>(other_pid), KCMP_FILE,
                       static_cast<unsigned long>(fd), static_cast<unsigned long>(other_fd));
    if (r < 0) return std::nullopt;
    return r == 0;
#else
    (void)pid, (void)fd, (void)other_pid, (void)other_fd;
    return std::nullopt;
#endif
}

// The hash state after the stored bytes: from the state this build noted for
// their copy, and the bytes after their last whole block, or else from all
// of them; none when they do not give their check.
std::optional<Sha256> hash_after(const StoredBytes& stored, int copy, const HashStates& states) {
    if (auto it = states.find(stored.copy); it != states.end() && it->second.first == stored.length) {
        const int64_t tail = stored.length % 64;
        std::string bytes(static_cast<size_t>(tail), '\0');
        if (!pread_all(copy, bytes.data(), bytes.size(), stored.length - tail)) return std::nullopt;
        std::optional<Sha256> hash = sha256_state_from_text(it->second.second, uint64_t(stored.length), bytes);
        if (hash && sha256_check(*hash) == stored.check) return hash;
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(stored.length), '\0');
    if (!pread_all(copy, bytes.data(), bytes.size(), 0)) return std::nullopt;
    Sha256 hash;
    hash.update(bytes);
    if (sha256_check(hash) != stored.check) return std::nullopt;
    return hash;
}

StoredBytes noted(HashStates& states, std::string copy, int64_t n, const Sha256& hash) {
    if (!copy.empty()) states[copy] = {n, sha256_state_text(hash)};
    return StoredBytes{std::move(copy), n, sha256_check(hash)};
}

// A new copy of the first n bytes of src (none for no bytes: nothing to keep).
std::optional<StoredBytes> store_whole(int src, int64_t n, const std::string& copy, HashStates& states) {
    Sha256 hash;
    if (n == 0) return noted(states, "", 0, hash);
    // The folder of a snapshot's new copies is made for the first one.
    int dst = open_own_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
    if (dst < 0 && ::mkdir(folder_of(copy).c_str(), 0777) == 0) dst = open_own_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
    bool ok = dst >= 0 && copy_range(src, dst, 0, n, hash);
    if (dst >= 0) ::close(dst);
    if (!ok) return std::nullopt;
    return noted(states, copy, n, hash);
}

// The stored bytes of `before` go on with bytes [before.length, n) of src, in
// its copy, which is cut to its length first (a later snapshot of a replaced
// run may have added to it); none when src no longer begins and ends its
// stored part as the copy does.
std::optional<StoredBytes> store_continued(int src, int64_t n, const StoredBytes& before, HashStates& states) {
    int dst = before.copy.empty() ? -1 : open_own_file(before.copy, O_RDWR);
    if (dst < 0) return std::nullopt;
    std::optional<Sha256> hash;
    if (ends_match(src, dst, before)) hash = hash_after(before, dst, states);
    bool ok = hash && (n == before.length || (::ftruncate(dst, before.length) == 0 &&
                                              copy_range(src, dst, before.length, n, *hash)));
    ::close(dst);
    if (!ok) return std::nullopt;
    return noted(states, before.copy, n, *hash);
}

// The file that descriptor fd of the paused engine writes, stored as the
// continuation of `before` (its state at the snapshot before) when TeX only
// appended to it since, else whole into new_copy.
std::optional<SavedFile> store_file(int64_t pid, int64_t fd, const std::string& path, const SavedFile* before,
                                    const Holder& before_holder, const std::string& new_copy, HashStates& states) {
    int src = ::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return std::nullopt;
    struct stat st;
    if (::fstat(src, &st) != 0) {
        ::close(src);
        return std::nullopt;
    }
    const int64_t inode = static_cast<int64_t>(st.st_ino), length = static_cast<int64_t>(st.st_size);
    std::optional<StoredBytes> stored;
    // The holder before shares the engine's open files: another one on that
    // descriptor means TeX opened the file again, and wrote it anew.
    if (before && before->length > 0 && before->inode == inode && before->length <= length &&
        same_open_file(pid, fd, before_holder.pid, before->fd).value_or(true))
        stored = store_continued(src, length, before->stored(), states);
    if (!stored) stored = store_whole(src, length, new_copy, states);
    ::close(src);
    if (!stored) return std::nullopt;
    return SavedFile{path, stored->copy, inode, length, fd, stored->check};
}

// A text that only grows along the chain (the terminal record, the log of
// closed files), stored as the continuation of the one before when it still
// ends as that one does, else whole into new_copy.
StoredBytes store_text(const std::string& terminal, const StoredBytes* before, const std::string& new_copy,
                       HashStates& states) {
    const int64_t n = int64_t(terminal.size());
    int copy = before && before->length <= n && !before->copy.empty()
                   ? open_own_file(before->copy, O_RDWR)
                   : -1;
    if (copy >= 0) {
        const int64_t sample = std::min(before->length, SAMPLE_BYTES);
        std::string end(static_cast<size_t>(sample), '\0');
        std::optional<Sha256> hash;
        if (pread_all(copy, end.data(), end.size(), before->length - sample) &&
            terminal.compare(size_t(before->length - sample), size_t(sample), end) == 0)
            hash = hash_after(*before, copy, states);
        const std::string_view added = std::string_view(terminal).substr(size_t(before->length));
        bool ok = hash && ::ftruncate(copy, before->length) == 0 &&
                  pwrite_all(copy, added, before->length);
        ::close(copy);
        if (ok) {
            hash->update(added);
            return noted(states, before->copy, n, *hash);
        }
    }
    Sha256 hash;
    hash.update(terminal);
    if (n > 0 && !write_own_file(new_copy, terminal)) return StoredBytes{new_copy, n, ""};
    return noted(states, n > 0 ? new_copy : "", n, hash);
}

// Up to n bytes from the start of a file; none when it cannot be read.
std::optional<std::string> read_prefix(const std::string& path, int64_t n) {
    int fd = open_own_file(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string bytes(static_cast<size_t>(n), '\0');
    bool ok = pread_all(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

std::optional<StoredBytes> stored_from_json(const JsonValue* copy, const JsonValue* length, const JsonValue* hash) {
    if (!copy || !copy->is_string() || !length || !hash || !hash->is_string()) return std::nullopt;
    std::optional<int64_t> n = json_as_i64(*length);
    if (!n || *n < 0) return std::nullopt;
    return StoredBytes{copy->text, *n, hash->text};
}

bool is_snapshot_folder_name(const std::string& name) {
    return name.size() > 2 && name.compare(0, 2, "ck") == 0 &&
           name.find_first_not_of("0123456789", 2) == std::string::npos;
}

// Only the document's own files are put back as a snapshot found them: never
// one elsewhere, nor the program's cache.
bool is_document_file(const SnapshotBuild& build, const std::string& path) {
    return is_inside_dir(path, build.doc_dir) && !is_inside_dir(path, build.cache_dir);
}

// The files of the document folder that the engine's record of its writes
// names from byte `from` on (whole lines only; `from` moves past them).
std::vector<std::string> newly_written(const SnapshotBuild& build, int64_t& from) {
    std::vector<std::string> out;
    int fd = open_own_file(join_path(build.control_dir, WRITTEN_FILE_NAME), O_RDONLY);
    if (fd < 0) return out;
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size > from) {
        text.resize(static_cast<size_t>(st.st_size - from));
        if (!pread_all(fd, text.data(), text.size(), from)) text.clear();
    }
    ::close(fd);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    from += static_cast<int64_t>(text.size());
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
        // "w" or "d", a tab, then a line of the form of "missing"'s.
        std::string_view line(text.data() + at, lf - at);
        if (line.size() < 2 || (line[0] != 'w' && line[0] != 'd') || line[1] != '\t') continue;
        std::optional<MissingRecord> r = parse_missing_record(line.substr(2));
        // A name that is no text could not be named back.
        if (!r || r->path[0] != '/' || !is_valid_utf8(r->path)) continue;
        std::string path = normalize_path(r->path);
        if (is_document_file(build, path)) out.push_back(std::move(path));
    }
    return out;
}

// The files the run wrote and closed (or deleted) since the capture before,
// as they are at this pause (their inode and size: a look, no copy), onto the
// log; those open for writing now wait for a capture after they are closed.
void store_closed_files(SnapshotBuild& build, const std::map<std::string, int64_t>& open) {
    WrittenFiles& w = build.written;
    for (std::string& path : newly_written(build, w.read)) w.pending.insert(std::move(path));
    for (const auto& kv : open)
        if (is_document_file(build, kv.first)) w.pending.insert(kv.first);
    for (auto it = w.pending.begin(); it != w.pending.end();) {
        if (open.count(*it)) {
            ++it;
            continue;
        }
        ClosedFile closed{*it, std::nullopt};
        struct stat st;
        const bool there = ::lstat(it->c_str(), &st) == 0;
        if (there && S_ISREG(st.st_mode)) closed.file = ClosedFile::Kept{int64_t(st.st_ino), int64_t(st.st_size)};
        // What is no file (a symbolic link, a folder) is left as the run leaves it.
        if (closed.file || !there) w.log += closed_file_line(closed);
        it = w.pending.erase(it);
    }
}

// The words as read back: the pid of a line, if it is an exit line for pid.
bool is_exit_of(const std::vector<std::string>& words, int64_t pid) {
    return words.size() >= 2 && words[0] == "exit" && word_as_i64(words, 1) == pid;
}

// "exit 4711 0" gives 0. A status that is missing, not a number or too large for an int gives 1,
// so a damaged line never passes as success.
int exit_status_of(const std::vector<std::string>& words) {
    std::optional<int64_t> status = word_as_i64(words, 2);
    if (!status || *status < INT32_MIN || *status > INT32_MAX) return 1;
    return static_cast<int>(*status);
}

// The user and system CPU seconds a process has used, from its stat line.
std::optional<std::pair<double, double>> cpu_seconds_of(int64_t pid) {
    std::optional<std::vector<std::string>> words = process_stat_fields(pid);
    // utime and stime are the 14th and 15th fields; the state is the 3rd.
    if (!words || words->size() < 13) return std::nullopt;
    std::optional<int64_t> user = parse_signed_decimal((*words)[11]), sys = parse_signed_decimal((*words)[12]);
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!user || !sys || hz <= 0) return std::nullopt;
    return std::make_pair(double(*user) / double(hz), double(*sys) / double(hz));
}

}  // namespace

std::string sha256_check(const Sha256& state) {
    Sha256 done = state;
    return sha256_finish_hex(done).substr(0, 16);
}

std::string sha256_state_text(const Sha256& state) {
    std::string out;
    char buf[16];
    for (uint32_t w : state.h) {
        std::snprintf(buf, sizeof buf, "%08x", w);
        out += buf;
    }
    return out + ":" + sha256_check(state);
}

std::optional<Sha256> sha256_state_from_text(std::string_view text, uint64_t length, std::string_view tail) {
    if (text.size() != 64 + 1 + 16 || text[64] != ':' || tail.size() != length % 64) return std::nullopt;
    Sha256 state;
    for (size_t i = 0; i < 8; i++) {
        uint32_t v = 0;
        for (char c : text.substr(8 * i, 8)) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + uint32_t(d);
        }
        state.h[i] = v;
    }
    state.length = length - tail.size();
    state.update(tail);
    if (sha256_state_text(state) != text) return std::nullopt;
    return state;
}

JsonValue snapshot_meta_json(const SnapshotMeta& meta) {
    // Copies are named from the control folder, which holds every snapshot.
    const std::string base = meta.control_dir.empty() ? "" : meta.control_dir + "/";
    auto named = [&base](const std::string& copy) {
        return JsonValue::make_string(!base.empty() && starts_with(copy, base) ? copy.substr(base.size()) : copy);
    };
    // The files are named from the document's folder when they lie in it.
    const std::string dir = meta.doc_dir.empty() ? "" : meta.doc_dir + "/";
    auto key = [&dir](const std::string& path) {
        return !dir.empty() && starts_with(path, dir) ? path.substr(dir.size()) : path;
    };
    JsonValue files = JsonValue::make_object();
    for (const SavedFile& f : meta.files)
        files.members.push_back({key(f.path), JsonValue::make_array({named(f.copy),
                                                                json_number_from_i64(f.inode),
                                                                json_number_from_i64(f.length),
                                                                json_number_from_i64(f.fd),
                                                                JsonValue::make_string(f.check)})});
    JsonValue obj = JsonValue::make_object();
    obj.members.push_back({"dir", JsonValue::make_string(meta.doc_dir)});
    obj.members.push_back({"files", std::move(files)});
    obj.members.push_back({"term", JsonValue::make_array({named(meta.term.copy),
                                                          json_number_from_i64(meta.term.length),
                                                          JsonValue::make_string(meta.term.check)})});
    obj.members.push_back({"closed", JsonValue::make_array({named(meta.closed.copy),
                                                            json_number_from_i64(meta.closed.length),
                                                            JsonValue::make_string(meta.closed.check)})});
    obj.members.push_back({"holder", holder_json(meta.holder)});
    return obj;
}

std::optional<SnapshotMeta> read_snapshot_meta(const std::string& snapshot_folder) {
    std::optional<std::string> text = read_own_text(join_path(snapshot_folder, "meta.json"));
    if (!text) return std::nullopt;
    std::optional<JsonValue> doc = json_parse_document(*text);
    if (!doc) return std::nullopt;
    SnapshotMeta meta;
    meta.control_dir = folder_of(snapshot_folder);
    auto resolved = [&meta](StoredBytes s) {
        if (!s.copy.empty() && s.copy[0] != '/') s.copy = join_path(meta.control_dir, s.copy);
        return s;
    };
    const JsonValue* dir = json_get(*doc, "dir");
    if (!dir || !dir->is_string()) return std::nullopt;
    meta.doc_dir = dir->text;
    const JsonValue* files = json_get(*doc, "files");
    if (!files || !files->is_object()) return std::nullopt;
    for (const JsonMember& m : files->members) {
        const JsonValue& v = m.value;
        if (!v.is_array() || v.items.size() < 5) return std::nullopt;
        std::optional<StoredBytes> stored = stored_from_json(&v.items[0], &v.items[2], &v.items[4]);
        std::optional<int64_t> inode = json_as_i64(v.items[1]), fd = json_as_i64(v.items[3]);
        if (!stored || !inode || !fd) return std::nullopt;
        stored = resolved(*stored);
        std::string path = m.key.empty() || m.key[0] == '/' ? m.key : join_path(meta.doc_dir, m.key);
        meta.files.push_back({std::move(path), stored->copy, *inode, stored->length, *fd, stored->check});
    }
    const JsonValue* term = json_get(*doc, "term");
    if (!term || !term->is_array() || term->items.size() < 3) return std::nullopt;
    std::optional<StoredBytes> stored = stored_from_json(&term->items[0], &term->items[1], &term->items[2]);
    if (!stored) return std::nullopt;
    meta.term = resolved(*stored);
    const JsonValue* closed = json_get(*doc, "closed");
    if (!closed || !closed->is_array() || closed->items.size() < 3) return std::nullopt;
    stored = stored_from_json(&closed->items[0], &closed->items[1], &closed->items[2]);
    if (!stored) return std::nullopt;
    meta.closed = resolved(*stored);
    if (const JsonValue* h = json_get(*doc, "holder"); h && h->is_array() && !h->items.empty()) {
        meta.holder.pid = json_as_i64(h->items[0]).value_or(0);
        if (h->items.size() > 1 && h->items[1].is_string()) meta.holder.start = h->items[1].text;
    }
    return meta;
}

std::optional<std::string> read_stored(const StoredBytes& stored, HashStates* states) {
    std::optional<std::string> bytes = stored.length == 0 ? std::string() : read_prefix(stored.copy, stored.length);
    if (!bytes) return std::nullopt;
    Sha256 hash;
    hash.update(*bytes);
    if (sha256_check(hash) != stored.check) return std::nullopt;
    if (states) noted(*states, stored.copy, stored.length, hash);
    return bytes;
}

std::string closed_file_line(const ClosedFile& file) {
    // Written by hand, as json_write would: a capture writes one per file.
    std::string text = "[";
    json_write_string(file.path, text);
    if (file.file) text += ", " + std::to_string(file.file->inode) + ", " + std::to_string(file.file->size);
    return text + "]\n";
}

std::optional<std::vector<ClosedFile>> read_closed_log(std::string_view log) {
    std::vector<ClosedFile> out;
    while (!log.empty()) {
        const size_t lf = log.find('\n');
        if (lf == std::string_view::npos) return std::nullopt;
        std::optional<JsonValue> v = json_parse_document(log.substr(0, lf));
        log.remove_prefix(lf + 1);
        if (!v || !v->is_array() || (v->items.size() != 1 && v->items.size() != 3) || !v->items[0].is_string())
            return std::nullopt;
        ClosedFile f{v->items[0].text, std::nullopt};
        if (v->items.size() == 3) {
            std::optional<int64_t> inode = json_as_i64(v->items[1]), size = json_as_i64(v->items[2]);
            if (!inode || !size || *size < 0) return std::nullopt;
            f.file = ClosedFile::Kept{*inode, *size};
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::string preamble_snapshot_dir(const std::string& control_dir) { return join_path(control_dir, "ck000"); }

// How long the engine's output gathers in "out" before it is copied: short
// enough to look live, long enough that TeX's lines do not each wake us.
constexpr double OUTPUT_BATCH_SECONDS = 0.01;

std::optional<std::vector<std::string>> read_event(EventChannel& channel, double seconds, int wake_fd) {
    if (!channel.held.empty()) {
        std::vector<std::string> words = std::move(channel.held.front());
        channel.held.pop_front();
        return words;
    }
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        size_t lf = channel.pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = channel.pending.substr(0, lf);
            channel.pending.erase(0, lf + 1);
            return event_words(line);
        }
        double now = monotonic_seconds();
        if (now >= deadline) return std::nullopt;
        const bool watch_out = now >= channel.out_quiet_until;
        const double until = watch_out ? deadline : std::min(deadline, channel.out_quiet_until);
        int timeout = std::max(1, static_cast<int>((until - now) * 1000));
        struct pollfd fds[3] = {
            {channel.ev_fd, POLLIN, 0}, {watch_out ? channel.out_fd : -1, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, wake_fd >= 0 ? 3 : 2, timeout);
        if (r <= 0) continue;
        if (fds[1].revents) {
            drain_engine_output(channel);
            channel.out_quiet_until = monotonic_seconds() + OUTPUT_BATCH_SECONDS;
        }
        if (fds[0].revents) {
            char buf[4096];
            ssize_t n = ::read(channel.ev_fd, buf, sizeof buf);
            if (n > 0) channel.pending.append(buf, static_cast<size_t>(n));
        }
        if (wake_fd >= 0 && fds[2].revents && channel.pending.find('\n') == std::string::npos)
            return std::nullopt;
    }
}

// Reads until nothing is left, so out_fd has to be non-blocking or the last read would wait. The
// bytes go both to the terminal text kept for snapshots and to standard output.
void drain_engine_output(EventChannel& channel) {
    if (channel.out_fd < 0) return;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(channel.out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        channel.terminal.append(buf, static_cast<size_t>(n));
        write_stdout(std::string_view(buf, static_cast<size_t>(n)));
    }
}

namespace {

// Until the process has ended (or 10 s have passed), with its output copied meanwhile.
void wait_until_gone(EventChannel& channel, int64_t pid) {
    const double until = monotonic_seconds() + 10;
    while (start_time_of(pid) && monotonic_seconds() < until) {
        drain_engine_output(channel);
        ::usleep(1000);
    }
}

}  // namespace

int watch_engine(SnapshotBuild& build, int64_t pid, bool fresh, std::optional<FingerprintMap>& baseline,
                 int pidfd) {
    EventChannel& channel = *build.event_channel;
    std::optional<double> preamble_sys;  // the engine's system time at its first pause
    build.engine_cpu_seconds.reset();
    for (;;) {
        std::optional<std::vector<std::string>> words = read_event(channel, 0.25, pidfd);
        if (!words) {
            if (fresh) {
                if (!build.engine_child) continue;
                int status;
                struct rusage use;
                if (::wait4(*build.engine_child, &status, WNOHANG, &use) == *build.engine_child) {
                    // TeX's own work: its user time, and its system time up to the
                    // first pause; after that the forks and their copied pages count there.
                    const double sys = double(use.ru_stime.tv_sec) + double(use.ru_stime.tv_usec) / 1e6;
                    build.engine_cpu_seconds = double(use.ru_utime.tv_sec) + double(use.ru_utime.tv_usec) / 1e6 +
                                               (preamble_sys ? std::min(*preamble_sys, sys) : sys);
                    build.engine_child.reset();
                    drain_engine_output(channel);
                    return exit_code_from_status(status);
                }
                continue;
            }
            if (start_time_of(pid)) continue;
            // The continuation is gone; its holder's report may still be on its way.
            double until = monotonic_seconds() + 1.0;
            for (double left; (left = until - monotonic_seconds()) > 0;) {
                std::optional<std::vector<std::string>> late = read_event(channel, left);
                if (late && is_exit_of(*late, pid)) {
                    drain_engine_output(channel);
                    return exit_status_of(*late);
                }
            }
            drain_engine_output(channel);
            queue_message("the resumed run ended and nothing reported its exit code (its snapshot ended too); "
                          "it counts as failed.");
            return 1;
        }
        if (words->empty()) continue;
        if (is_exit_of(*words, pid)) {
            // A continuation reports its own exit before the C library has
            // flushed its files; its holder reports after reaping it.
            if (!fresh) wait_until_gone(channel, pid);
            drain_engine_output(channel);
            return exit_status_of(*words);
        }
        EngineEvent event = parse_event(*words);
        if (auto* pause = std::get_if<PauseEvent>(&event); pause && pause->engine_pid == pid) {
            if (fresh && !preamble_sys)
                if (std::optional<std::pair<double, double>> cpu = cpu_seconds_of(pid)) preamble_sys = cpu->second;
            capture_snapshot(build, pause->pause, pid, pause->holder_pid, baseline);
        }
    }
}

void capture_snapshot(SnapshotBuild& build, int64_t n, int64_t engine_pid, int64_t holder_pid,
                      std::optional<FingerprintMap>& baseline) {
    const double t0 = monotonic_seconds();
    EventChannel& channel = *build.event_channel;
    drain_engine_output(channel);
    if (n == 0) baseline = feedback_digests(build);

    // The snapshot before this one in the chain (the registry holds none
    // after n), whose stored streams this one continues.
    std::optional<SnapshotMeta> before;
    Holder before_holder;
    if (auto it = build.holder_registry.lower_bound(n); n > 0 && it != build.holder_registry.begin()) {
        --it;
        before = read_snapshot_meta(snapshot_dir(build.control_dir, it->first));
        before_holder = it->second;
    }

    std::string dir = snapshot_dir(build.control_dir, n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ::mkdir(dir.c_str(), 0777);

    SnapshotMeta meta;
    meta.control_dir = build.control_dir;
    meta.doc_dir = build.doc_dir;
    size_t index = 0;
    std::string cache_prefix = build.cache_dir + "/";
    const std::map<std::string, int64_t> open = write_open_files(engine_pid);
    for (const auto& [path, fd] : open) {
        size_t i = index++;
        // The wrapper and the control folder's own files are never saved; SyncTeX's
        // work file, which lives in the control folder, is.
        if (starts_with(path, cache_prefix) && !ends_with(path, ".synctex(busy)")) continue;
        const SavedFile* prior = nullptr;
        if (before)
            for (const SavedFile& f : before->files)
                if (f.path == path) prior = &f;
        std::optional<SavedFile> saved = store_file(engine_pid, fd, path, prior, before_holder,
                                                    join_path(join_path(dir, "files"), std::to_string(i)),
                                                    build.hash_states);
        if (saved) meta.files.push_back(std::move(*saved));
    }
    meta.term = store_text(channel.terminal, before ? &before->term : nullptr, join_path(dir, "term"),
                               build.hash_states);
    store_closed_files(build, open);
    meta.closed = store_text(build.written.log, before ? &before->closed : nullptr, join_path(dir, "closed"),
                             build.hash_states);
    meta.holder = Holder{holder_pid, start_time_of(holder_pid)};
    json_write_file(join_path(dir, "meta.json"), snapshot_meta_json(meta));

    build.holder_registry[n] = meta.holder;
    // Only a fresh run reaches pause 0: a new preamble snapshot, which the image
    // of the one before must never be restored over.
    if (n == 0) forget_image(build);
    build.resumed_from = n;
    const double took = monotonic_seconds() - t0;
    build.pause_seconds += took;
    if (debug_enabled()) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f", took * 1000);
        debug_log(fill_template("snapshot {n} stored ({ms}ms)", {{"n", std::to_string(n)}, {"ms", ms}}));
    }
    if (build.go_fd >= 0) send_go(build.go_fd);
}

void resume_written_files(SnapshotBuild& build, const SnapshotMeta& meta, std::string log) {
    build.written = WrittenFiles{std::move(log), {}, 0};
    for (const SavedFile& f : meta.files)
        if (is_document_file(build, f.path)) build.written.pending.insert(f.path);
}

void kill_holder(const Holder& holder, const std::string& control_dir) {
    // A record names a pid and a start time that anyone can read; only a holder
    // of this folder by its name and environment is ended.
    if (holder_alive(holder) && is_holder_of(holder.pid, control_dir))
        ::kill(static_cast<pid_t>(holder.pid), SIGKILL);
}

void discard_snapshots_after(SnapshotBuild& build, int64_t n) {
    auto& registry = build.holder_registry;
    for (auto it = registry.upper_bound(n); it != registry.end();) {
        kill_holder(it->second, build.control_dir);
        std::error_code ec;
        fs::remove_all(snapshot_dir(build.control_dir, it->first), ec);
        ::unlink(holder_pipe_path(build.control_dir, it->first).c_str());
        it = registry.erase(it);
    }
    if (n >= 0) return;
    // Folders of snapshots whose holders had ended would keep their copies.
    for (const std::string& name : list_dir_sorted(build.control_dir)) {
        std::error_code ec;
        if (is_snapshot_folder_name(name)) fs::remove_all(join_path(build.control_dir, name), ec);
    }
    build.hash_states.clear();
}

void set_aside_snapshots_after(SnapshotBuild& build, int64_t n) {
    auto& registry = build.holder_registry;
    for (auto it = registry.upper_bound(n); it != registry.end(); it = registry.erase(it))
        build.set_aside.emplace_back(it->first, it->second);
}

void remove_set_aside_snapshots(SnapshotBuild& build) {
    for (const auto& [k, holder] : build.set_aside) {
        kill_holder(holder, build.control_dir);
        // A snapshot the run made again keeps its new folder and pipe.
        if (build.holder_registry.count(k)) continue;
        std::error_code ec;
        fs::remove_all(snapshot_dir(build.control_dir, k), ec);
        ::unlink(holder_pipe_path(build.control_dir, k).c_str());
    }
    build.set_aside.clear();
}


