/*
 * Starts the recorded engine again from the saved image and waits until it announces itself as
 * holder 0. The holder's pipe and the saved files must stand at their paths before the launch,
 * since the new process opens them by name. After it, the wait ends with a "held 0 PID" line, the
 * child's exit or the deadline. The registry, meta.json and the image record change only after the
 * announcement, so a failed restore leaves them as they were.
 */
#include "snapshot/restore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "json/json.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/image.h"
#include "snapshot/launch.h"
#include "snapshot/state.h"

namespace {

// Each wait for a line of the restored process.
constexpr double READ_SECONDS = 0.1;

// `why` is a clause that opens the sentence; the constant false lets a caller set the reason and
// return in one statement.
bool failed(SnapshotBuild& build, const std::string& why) {
    build.reason = fill_template("{why}, so the snapshot saved on disk could not be used", {{"why", why}});
    return false;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool restore_preamble_from_disk(SnapshotBuild& build, double wait_seconds) {
    const double t0 = monotonic_seconds();
    if (!build.launch_record || !exists(build.launch_record->exe))
        return failed(build, "the engine is no longer installed where it was");
    const LaunchRecord record = *build.launch_record;

    // The restored holder reopens its pipe by name: a named pipe, and nothing else.
    const std::string cmd0 = holder_pipe_path(build.control_dir, 0);
    struct stat st;
    // lstat judges the name itself, so even a symlink to a pipe is removed and replaced.
    if (::lstat(cmd0.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(cmd0.c_str());
    if (::lstat(cmd0.c_str(), &st) != 0) make_fifo(cmd0);

    // So do the files it had open; resume_snapshot puts their content back.
    const std::string ck0 = preamble_snapshot_dir(build.control_dir);
    std::optional<SnapshotMeta> meta = read_snapshot_meta(ck0);
    if (!meta) return failed(build, "its data is incomplete");
    for (const SavedFile& f : meta->files) {
        if (exists(f.path)) continue;
        // Without O_TRUNC, a file that appears after the check keeps its content.
        int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }

    // A result left by an earlier launch would be reported as the reason if this child exits.
    const std::string result = image_result_path(build.image_path);
    ::unlink(result.c_str());
    std::optional<int> child = launch_engine(record, build.image_path, std::nullopt);
    if (!child) return failed(build, "restoring it failed");

    const double deadline = monotonic_seconds() + wait_seconds;
    std::optional<int64_t> pid;
    while (!pid) {
        if (monotonic_seconds() >= deadline) {
            ::kill(*child, SIGKILL);
            return failed(build, "restoring it took too long");
        }
        // The short wait lets the loop notice an exited child long before the deadline.
        std::optional<std::vector<std::string>> words = read_event(*build.event_channel, READ_SECONDS);
        if (words && words->size() >= 3 && (*words)[0] == "held" && (*words)[1] == "0") {
            pid = parse_signed_decimal((*words)[2]).value_or(0);
            // The id is cast to int below: 4294967297 would turn into process 1.
            if (*pid < INT32_MIN || *pid > INT32_MAX) pid = 0;
            break;
        }
        int status;
        if (::waitpid(*child, &status, WNOHANG) == *child) {
            std::optional<std::string> why = read_own_text(result);
            std::string text = why ? std::string(trim_unicode_ws(*why)) : std::string();
            return failed(build, text.empty() ? "restoring it failed" : text);
        }
    }

    Holder holder{*pid, process_start_time(int(*pid))};
    build.holder_registry[0] = holder;
    // After a reboot or a rewrite the saved files have new inodes: the files
    // there now are the snapshot's files.
    for (SavedFile& f : meta->files) {
        // resume_snapshot compares these inodes with the files and refuses on a mismatch. A file
        // that cannot be examined keeps its old number.
        struct stat st;
        if (::stat(f.path.c_str(), &st) == 0) f.inode = int64_t(st.st_ino);
    }
    json_write_file(join_path(ck0, "meta.json"), snapshot_meta_json(*meta));
    // build_state copies this record into the saved state, so the new holder goes with it.
    if (build.image_record) json_insert(*build.image_record, "holder", holder_json(holder));
    build.restore_seconds = monotonic_seconds() - t0;
    if (build.verbose)
        queue_message(fill_template("restored the preamble snapshot from disk ({t}s).",
                                    {{"t", format_seconds(build.restore_seconds)}}));
    return true;
}
