#include "snapshot/events.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <filesystem>

#include "common/files.h"
#include "common/process.h"
#include "common/utf8.h"
#include "fallback/timing.h"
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
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + uint64_t(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(v);
}

// The regular files the process has open for writing, each once, in byte order.
PathSet write_open_files(int64_t pid) {
    PathSet targets;
    std::string proc = "/proc/" + std::to_string(pid);
    for (const std::string& name : list_dir_sorted(proc + "/fd")) {
        std::error_code ec;
        fs::path link = fs::read_symlink(proc + "/fd/" + name, ec);
        if (ec) continue;
        std::string target = utf8_lossy(link.native());
        std::optional<uint32_t> flags = descriptor_flags(proc + "/fdinfo/" + name);
        if (!flags || (*flags & 3) == 0) continue;
        if (target.empty() || target[0] != '/' || !is_regular_file(target)) continue;
        targets.insert(target);
    }
    return targets;
}

int64_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : 0;
}

// The words as read back: the pid of a line, if it is an exit line for pid.
bool is_exit_of(const std::vector<std::string>& words, int64_t pid) {
    return words.size() >= 2 && words[0] == "exit" && word_as_i64(words, 1) == pid;
}

int exit_status_of(const std::vector<std::string>& words) {
    std::optional<int64_t> status = word_as_i64(words, 2);
    if (!status || *status < INT32_MIN || *status > INT32_MAX) return 1;
    return static_cast<int>(*status);
}

}  // namespace

JsonValue snapshot_meta_json(const SnapshotMeta& meta) {
    JsonValue files = JsonValue::make_object();
    for (const SavedFile& f : meta.files)
        files.members.push_back(
            {f.path, JsonValue::make_array({JsonValue::make_string(f.copy), json_number_from_i64(f.inode)})});
    JsonValue obj = JsonValue::make_object();
    obj.members.push_back({"files", std::move(files)});
    obj.members.push_back({"fb_in", json_string_object(meta.fb_in)});
    obj.members.push_back({"holder", holder_json(meta.holder)});
    return obj;
}

std::vector<SavedFile> saved_files(const JsonValue& files) {
    std::vector<SavedFile> out;
    if (!files.is_object()) return out;
    for (const JsonMember& m : files.members) {
        const JsonValue& v = m.value;
        if (!v.is_array() || v.items.size() < 2 || !v.items[0].is_string()) continue;
        std::optional<int64_t> inode = json_as_i64(v.items[1]);
        if (!inode) continue;
        out.push_back({m.key, v.items[0].text, *inode});
    }
    return out;
}

std::optional<SnapshotMeta> read_snapshot_meta(const std::string& snapshot_folder) {
    std::optional<std::string> text = read_own_text(join_path(snapshot_folder, "meta.json"));
    if (!text) return std::nullopt;
    std::optional<JsonValue> doc = json_parse_document(*text);
    if (!doc) return std::nullopt;
    SnapshotMeta meta;
    if (const JsonValue* files = json_get(*doc, "files")) meta.files = saved_files(*files);
    meta.fb_in = json_string_map(json_get(*doc, "fb_in"));
    if (const JsonValue* h = json_get(*doc, "holder"); h && h->is_array() && !h->items.empty()) {
        meta.holder.pid = json_as_i64(h->items[0]).value_or(0);
        if (h->items.size() > 1 && h->items[1].is_string()) meta.holder.start = h->items[1].text;
    }
    return meta;
}

std::string preamble_snapshot_dir(const std::string& control_dir) { return join_path(control_dir, "ck000"); }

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
        int timeout = std::max(1, static_cast<int>((deadline - now) * 1000));
        struct pollfd fds[3] = {{channel.ev_fd, POLLIN, 0}, {channel.out_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, wake_fd >= 0 ? 3 : 2, timeout);
        if (r <= 0) continue;
        if (fds[1].revents) drain_engine_output(channel);
        if (fds[0].revents) {
            char buf[4096];
            ssize_t n = ::read(channel.ev_fd, buf, sizeof buf);
            if (n > 0) channel.pending.append(buf, static_cast<size_t>(n));
        }
        if (wake_fd >= 0 && fds[2].revents && channel.pending.find('\n') == std::string::npos)
            return std::nullopt;
    }
}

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

int watch_engine(SnapshotBuild& build, int64_t pid, bool fresh, std::optional<FingerprintMap>& baseline,
                 int pidfd) {
    EventChannel& channel = *build.event_channel;
    for (;;) {
        std::optional<std::vector<std::string>> words = read_event(channel, 0.25, pidfd);
        if (!words) {
            if (fresh) {
                if (!build.engine_child) continue;
                int status;
                if (::waitpid(*build.engine_child, &status, WNOHANG) == *build.engine_child) {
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
            return 1;
        }
        if (words->empty()) continue;
        if (is_exit_of(*words, pid)) {
            drain_engine_output(channel);
            return exit_status_of(*words);
        }
        EngineEvent event = parse_event(*words);
        if (auto* pause = std::get_if<PauseEvent>(&event); pause && pause->engine_pid == pid)
            capture_snapshot(build, pause->pause, pid, pause->holder_pid, baseline);
    }
}

void capture_snapshot(SnapshotBuild& build, int64_t n, int64_t engine_pid, int64_t holder_pid,
                      std::optional<FingerprintMap>& baseline) {
    EventChannel& channel = *build.event_channel;
    drain_engine_output(channel);
    if (n == 0) baseline = feedback_digests(build);

    std::string dir = snapshot_dir(build.control_dir, n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(join_path(dir, "files"), ec);

    SnapshotMeta meta;
    size_t index = 0;
    std::string cache_prefix = build.cache_dir + "/";
    for (const std::string& path : write_open_files(engine_pid)) {
        size_t i = index++;
        // The wrapper and the control folder's own files are never saved; SyncTeX's
        // work file, which lives in the control folder, is.
        if (starts_with(path, cache_prefix) && !ends_with(path, ".synctex(busy)")) continue;
        std::string copy = join_path(join_path(dir, "files"), std::to_string(i));
        if (!copy_to_own_file(path, copy)) continue;
        meta.files.push_back({path, copy, inode_of(path)});
    }
    write_own_file(join_path(dir, "term"), channel.terminal);
    meta.fb_in = baseline.value_or(FingerprintMap{});
    meta.holder = Holder{holder_pid, start_time_of(holder_pid)};
    json_write_file(join_path(dir, "meta.json"), snapshot_meta_json(meta));

    build.holder_registry[n] = meta.holder;
    // Only a fresh run reaches pause 0: a new preamble snapshot, which the image
    // of the one before must never be restored over.
    if (n == 0) forget_image(build);
    build.resumed_from = n;
    if (build.go_fd >= 0) send_go(build.go_fd);
}

void kill_holder(const Holder& holder, const std::string& control_dir) {
    if (!holder.start) return;
    std::optional<std::string> now = start_time_of(holder.pid);
    // A record names a pid and a start time that anyone can read; only a holder
    // of this folder by its name and environment is ended.
    if (now && *now == *holder.start && is_holder_of(holder.pid, control_dir))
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
}

void write_stdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}
