#include "snapshot/resume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/process.h"
#include "common/watch.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/feedback.h"
#include "snapshot/launch.h"
#include "snapshot/state.h"

namespace fs = std::filesystem;

namespace {

// A path that cannot be looked up answers -1, so that it differs from a saved inode number.
int64_t inode_at(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : -1;
}

// ["a", "b"] as the debug line shows an event's words.
std::string quoted_words(const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); i++) {
        if (i) out += ", ";
        out += '"';
        for (unsigned char c : words[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
        out += '"';
    }
    return out + "]";
}

bool is_resumed(const std::vector<std::string>& words, int64_t k) {
    // The size check lets callers read words[2] after a true answer. A second word that is no
    // number compares unequal to k.
    return words.size() >= 3 && words[0] == "resumed" && parse_signed_decimal(words[1]) == k;
}

// The bytes go to the file at `at`, and the file ends after them; it keeps
// its inode (the frozen engine holds it open). 0, or the error number.
int put_in_place(const std::string& target, std::string_view bytes, int64_t at) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (!pwrite_all(fd, bytes, at)) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int err = ::ftruncate(fd, static_cast<off_t>(at + int64_t(bytes.size()))) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// What a file held before the resume changed it: its bytes from `from` on
// (before that it already was the snapshot's), kept in "backup".
struct Backup {
    std::string copy;
    int64_t from = 0;
};

void put_back_from(const std::vector<Backup>& backups, const std::vector<SavedFile>& files, size_t count) {
    for (size_t j = 0; j < count && j < files.size() && j < backups.size(); j++)
        if (std::optional<std::string> bytes = read_own_bytes(backups[j].copy))
            put_in_place(files[j].path, *bytes, backups[j].from);
}

std::string shown(const SnapshotBuild& build, const std::string& path) { return strip_dir_prefix(path, build.doc_dir); }

// A file the run had written and closed by the pause that is another now: the
// trash entry that holds it (empty: it was gone by then), and whether a file
// stands at its path, which goes aside for a resume that fails.
struct ClosedPutBack {
    std::string path, kept, aside;
    bool there = false;
};

// Puts files[0, count) back as the last run left them, the last first.
void undo_closed(const std::vector<ClosedPutBack>& files, size_t count) {
    for (size_t j = std::min(count, files.size()); j-- > 0;) {
        const ClosedPutBack& f = files[j];
        if (!f.kept.empty()) ::rename(f.path.c_str(), f.kept.c_str());
        if (f.there) ::rename(f.aside.c_str(), f.path.c_str());
    }
}

}  // namespace

namespace {

// Why an attempt failed, as far as the attempts below it care.
struct Refusal {
    std::string cause;                       // what a user is told
    std::optional<SavedFile> replaced;       // a saved file that is no longer the engine's
};

std::optional<ResumedRun> attempt(SnapshotBuild& build, int64_t k, double wait_seconds, Refusal& refusal) {
    const std::string ks = std::to_string(k);
    auto refuse = [&ks, &refusal](const char* tmpl, std::vector<TemplateArg> args,
                                  std::string why) -> std::optional<ResumedRun> {
        args.push_back({"k", ks});
        debug_log(fill_template(tmpl, args));
        refusal.cause = std::move(why);
        return std::nullopt;
    };
    const std::string missing_data = "their data is missing or damaged";

    auto entry = build.holder_registry.find(k);
    if (entry == build.holder_registry.end() || !holder_alive(entry->second))
        return refuse("resuming snapshot {k} failed (process {pid} is not alive)",
                      {{"pid", entry == build.holder_registry.end() ? "None" : std::to_string(entry->second.pid)}},
                      "their processes had ended");
    const Holder holder = entry->second;

    const std::string dir = snapshot_dir(build.control_dir, k);
    std::optional<SnapshotMeta> meta = read_snapshot_meta(dir);
    if (!meta)
        return refuse("resuming snapshot {k} failed (its data is missing; {err})", {{"err", "unreadable"}},
                      missing_data);

    // Each saved file must still be the one the frozen engine holds, or its
    // deleted self in the trash.
    const std::string trash = join_path(build.control_dir, "trash");
    for (const SavedFile& f : meta->files) {
        if (inode_at(f.path) == f.inode) continue;
        std::string t = join_path(trash, std::to_string(f.inode));
        if (inode_at(t) == f.inode) {
            ::rename(t.c_str(), f.path.c_str());
            continue;
        }
        refusal.replaced = f;
        return refuse("resuming snapshot {k} failed ({file} was replaced or deleted)", {{"file", f.path}},
                      fill_template("{file} was replaced or deleted", {{"file", shown(build, f.path)}}));
    }

    // The stored contents, each checked against its hash.
    std::vector<std::string> contents;
    for (const SavedFile& f : meta->files) {
        std::optional<std::string> bytes = read_stored(f.stored(), &build.hash_states);
        if (!bytes)
            return refuse("resuming snapshot {k} failed (its data is missing; {err})",
                          {{"err", f.copy + " is damaged"}}, missing_data);
        contents.push_back(std::move(*bytes));
    }
    std::optional<std::string> term = read_stored(meta->term, &build.hash_states);
    if (!term)
        return refuse("resuming snapshot {k} failed (its data is missing; {err})",
                      {{"err", meta->term.copy + " is damaged"}}, missing_data);

    // The files the run had written and closed by the pause, where they are
    // other now: the last run wrote them anew after it (the engine's preload
    // library kept the old file in the trash), or deleted them.
    std::optional<std::string> log = read_stored(meta->closed, &build.hash_states);
    std::optional<std::vector<ClosedFile>> lines = log ? read_closed_log(*log) : std::nullopt;
    if (!lines)
        return refuse("resuming snapshot {k} failed (its data is missing; {err})",
                      {{"err", meta->closed.copy + " is damaged"}}, missing_data);
    std::map<std::string, ClosedFile> closed;
    for (ClosedFile& f : *lines) closed[f.path] = std::move(f);
    for (const SavedFile& f : meta->files) closed.erase(f.path);  // open at the pause: put back below
    const std::string backup = join_path(build.control_dir, "backup");
    std::vector<ClosedPutBack> closed_back;
    for (const auto& [path, f] : closed) {
        struct stat st;
        const bool there = ::lstat(path.c_str(), &st) == 0;
        auto is_it = [&f](const struct stat& s) {
            return S_ISREG(s.st_mode) && int64_t(s.st_ino) == f.file->inode && int64_t(s.st_size) == f.file->size;
        };
        ClosedPutBack back{path, "", join_path(backup, "c" + std::to_string(closed_back.size())), there};
        bool found = !there || S_ISREG(st.st_mode);
        if (found && f.file) {
            if (there && is_it(st)) continue;
            back.kept = join_path(trash, std::to_string(f.file->inode));
            struct stat ks;
            found = ::lstat(back.kept.c_str(), &ks) == 0 && is_it(ks);
        } else if (found && !there) {
            continue;
        }
        if (!found)
            return refuse("resuming snapshot {k} failed ({file} was replaced or deleted)", {{"file", path}},
                          fill_template("{file} was replaced or deleted", {{"file", shown(build, path)}}));
        closed_back.push_back(std::move(back));
    }

    // The feedback files as the continuation's run reads them: from k > 0 as
    // the last run left them (the segments before k read them so, or the build
    // would go on from before them, and those after k read them now); from 0
    // as put back, taken below.
    std::optional<FingerprintMap> baseline;
    if (k > 0) baseline = feedback_digests(build);

    std::string error;
    int fd = open_live_holder_pipe(build.control_dir, k, holder, error);
    if (fd < 0)
        return refuse("resuming snapshot {k} failed (it cannot be reached; {err})", {{"err", error}},
                      "they could not be reached");

    // Backups of what the last run left, then the content at the pause. Where
    // the file still begins with it (the later run only appended), only its
    // end is kept and cut. A file that cannot be put back would make the
    // continuation read a wrong state.
    std::error_code ec;
    fs::remove_all(backup, ec);
    fs::create_directories(backup, ec);
    std::vector<Backup> backups;
    for (size_t j = 0; j < meta->files.size(); j++) {
        const std::string& want = contents[j];
        std::string now = read_file_bytes(meta->files[j].path).value_or(std::string());
        Backup b{join_path(backup, std::to_string(j)), 0};
        if (now.size() >= want.size() && now.compare(0, want.size(), want) == 0) b.from = int64_t(want.size());
        write_own_file(b.copy, std::string_view(now).substr(size_t(b.from)));
        backups.push_back(std::move(b));
    }
    for (size_t j = 0; j < meta->files.size(); j++) {
        const int64_t from = backups[j].from;
        if (int err = put_in_place(meta->files[j].path, std::string_view(contents[j]).substr(size_t(from)), from);
            err != 0) {
            put_back_from(backups, meta->files, j + 1);
            close_fd(fd);
            return refuse("resuming snapshot {k} failed ({file} could not be put back; {err})",
                          {{"file", meta->files[j].path}, {"err", os_error_text(err)}},
                          fill_template("{file} could not be put back", {{"file", shown(build, meta->files[j].path)}}));
        }
    }
    for (size_t j = 0; j < closed_back.size(); j++) {
        const ClosedPutBack& f = closed_back[j];
        int err = 0;
        if (f.there && ::rename(f.path.c_str(), f.aside.c_str()) != 0) err = errno;
        if (!err && !f.kept.empty() && ::rename(f.kept.c_str(), f.path.c_str()) != 0) {
            err = errno;
            if (f.there) ::rename(f.aside.c_str(), f.path.c_str());
        }
        if (err != 0) {
            undo_closed(closed_back, j);
            put_back_from(backups, meta->files, meta->files.size());
            close_fd(fd);
            return refuse("resuming snapshot {k} failed ({file} could not be put back; {err})",
                          {{"file", f.path}, {"err", os_error_text(err)}},
                          fill_template("{file} could not be put back", {{"file", shown(build, f.path)}}));
        }
    }

    if (k == 0) baseline = feedback_digests(build);

    EventChannel& channel = *build.event_channel;
    channel.terminal = std::move(*term);
    write_stdout(channel.terminal);

    // The snapshots after k belong to the run being replaced. Dropped before the
    // continuation starts (it makes its own "cmd" pipes and folders from k + 1
    // on); their holders and folders go when the build is done.
    set_aside_snapshots_after(build, k);

    struct stat st;
    ResumeCommand command;
    if (::stat("/proc/self/fd/0", &st) == 0) command.stdin_path = "/proc/" + std::to_string(::getpid()) + "/fd/0";
    write_command(fd, command.line());
    close_fd(fd);

    // Lines of others (the continuation's first pause among them) are kept for
    // the watcher that follows.
    std::vector<std::vector<std::string>> others;
    std::optional<int64_t> pid;
    const double deadline = monotonic_seconds() + wait_seconds;
    for (double left; !pid && (left = deadline - monotonic_seconds()) > 0;) {
        std::optional<std::vector<std::string>> words = read_event(channel, left);
        debug_log(fill_template("resuming snapshot {k} (event {ev})",
                                {{"k", ks}, {"ev", words ? "Some(" + quoted_words(*words) + ")" : "None"}}));
        if (!words) continue;
        if (is_resumed(*words, k)) pid = parse_signed_decimal((*words)[2]).value_or(0);
        else others.push_back(std::move(*words));
    }

    if (!pid) {
        debug_log(fill_template("resuming snapshot {k} failed (it did not answer)", {{"k", ks}}));
        refusal.cause = "they did not answer";
        // A holder that answers late would start TeX over the files put back below.
        kill_holder(holder, build.control_dir);
        build.holder_registry.erase(k);
        while (std::optional<std::vector<std::string>> late = read_event(channel, 0.05)) {
            if (is_resumed(*late, k)) {
                std::optional<int64_t> cont = parse_signed_decimal((*late)[2]);
                if (cont && *cont > 0 && *cont <= INT32_MAX) ::kill(static_cast<pid_t>(*cont), SIGKILL);
            } else {
                others.push_back(std::move(*late));
            }
        }
        put_back_from(backups, meta->files, meta->files.size());
        undo_closed(closed_back, closed_back.size());
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) channel.held.push_front(std::move(*it));
    if (!pid) return std::nullopt;
    // The continuation has the files now; what they held before is not needed.
    fs::remove_all(backup, ec);
    resume_written_files(build, *meta, std::move(*log));
    return ResumedRun{*pid, std::move(*baseline), k};
}

// The nearest pause below k that has a snapshot.
std::optional<int64_t> lower_snapshot(const HolderRegistry& registry, int64_t k) {
    auto it = registry.lower_bound(k);
    if (it == registry.begin()) return std::nullopt;
    return std::prev(it)->first;
}

bool saved_there(const SnapshotBuild& build, int64_t k, const SavedFile& file) {
    std::optional<SnapshotMeta> meta = read_snapshot_meta(snapshot_dir(build.control_dir, k));
    if (!meta) return false;
    for (const SavedFile& f : meta->files)
        if (f.path == file.path && f.inode == file.inode) return true;
    return false;
}

}  // namespace

std::optional<ResumedRun> resume_snapshot(SnapshotBuild& build, int64_t k, double wait_seconds,
                                         std::string* cause) {
    Refusal refusal;
    std::optional<ResumedRun> run = attempt(build, k, wait_seconds, refusal);
    if (!run && cause) *cause = refusal.cause;
    return run;
}

std::optional<ResumedRun> resume_nearest(SnapshotBuild& build, int64_t k, double wait_seconds,
                                        std::string* cause) {
    // One holder that does not answer in time (stopped, swapped out) makes the
    // others of its build likely to do the same: they share one wait.
    const double deadline = monotonic_seconds() + wait_seconds;
    std::vector<SavedFile> replaced;
    Refusal refusal;
    for (std::optional<int64_t> at = k; at; at = lower_snapshot(build.holder_registry, *at)) {
        const double left = deadline - monotonic_seconds();
        if (left <= 0) break;
        bool same_fault = false;
        for (const SavedFile& f : replaced) same_fault = same_fault || saved_there(build, *at, f);
        if (same_fault) {
            debug_log(fill_template("resuming snapshot {k} passed over ({why})",
                                    {{"k", std::to_string(*at)}, {"why", refusal.cause}}));
            continue;
        }
        refusal.replaced.reset();
        if (std::optional<ResumedRun> run = attempt(build, *at, left, refusal)) return run;
        if (refusal.replaced) replaced.push_back(*refusal.replaced);
    }
    if (cause) *cause = refusal.cause;
    return std::nullopt;
}

int overwrite_in_place(const std::string& source, const std::string& target) {
    errno = 0;
    std::optional<std::string> bytes = read_own_bytes(source);
    if (!bytes) return errno ? errno : EIO;
    return put_in_place(target, *bytes, 0);
}
