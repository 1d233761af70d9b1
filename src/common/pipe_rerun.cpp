/*
 * Runs a recorded command once and compares digests of its output with the stored readings.
 * pipe_gives_same collects the wanted lengths, starts the command and feeds its output through one
 * running FNV-1a hash, noting the value at each length. A single deadline covers both the reading
 * and the wait for the exit; the helpers turn it into poll timeouts and kill the command once it
 * has passed. Only then are the readings judged. shell_escape_enabled works apart from this, on
 * the words of a command line alone.
 */
#include "common/pipe_rerun.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/process.h"
#include "fallback/timing.h"

namespace {

void new_session() { ::setsid(); }

int millis_left(double deadline) {
    double left = deadline - monotonic_seconds();
    // A remainder under a millisecond is raised to 1, because 0 tells the callers that the time is
    // up.
    return left <= 0 ? 0 : std::max(1, static_cast<int>(left * 1000));
}

// Ends the command and whatever it started in its group; reaps it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Its wait status once it has ended by the deadline; none (and killed) otherwise.
std::optional<int> wait_until(pid_t pid, double deadline) {
    for (;;) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        // The deadline is tested after waitpid, so a command that has already ended still gives
        // its status when no time is left.
        if (millis_left(deadline) == 0) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        ::usleep(5000);
    }
}

}  // namespace

bool pipe_gives_same(const std::string& command, const std::vector<PipeReading>& readings, const PipeRerun& how) {
    if (readings.empty()) return false;
    // The digest at each length TeX read; one byte past the longest tells
    // whether there is more.
    std::map<int64_t, std::optional<uint64_t>> at_length;
    int64_t enough = 0;
    for (const PipeReading& r : readings) {
        // This makes an empty slot, which stays empty if the output ends before that length.
        // Readings of equal length share one.
        at_length[r.bytes];
        enough = std::max(enough, r.bytes + 1);
    }

    ProcessSpec spec;
    spec.exe = "/bin/sh";  // as the C library's popen runs it
    spec.argv = {"sh", "-c", command};
    spec.cwd = how.doc_dir;
    struct stat st;
    spec.stdin_mode = ::stat("/proc/self/fd/0", &st) == 0 ? StdinMode::Inherit : StdinMode::Null;
    spec.stdout_mode = StdoutMode::Capture;
    spec.stderr_mode = how.own_session ? StderrMode::Null : StderrMode::Inherit;
    spec.die_with_parent = true;
    // setsid fails for a process that already leads a group, so only one of the two is asked for.
    // Either way the group bears the command's pid, which the kill of -pid relies on.
    if (how.own_session) spec.child_setup = new_session;
    else spec.own_process_group = true;
    const double deadline = monotonic_seconds() + how.time_limit_seconds;
    StartedProcess p = start_process(spec);
    if (!p.started()) return false;

    uint64_t h = FNV_OFFSET;
    int64_t total = 0;
    // The loop below notes digests only after taking bytes, so length 0 is filled in here.
    if (auto it = at_length.find(0); it != at_length.end()) it->second = h;
    bool at_end = false, timed_out = false;
    char buf[65536];
    while (total < enough) {
        struct pollfd pfd{p.stdout_read, POLLIN, 0};
        int left = millis_left(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = true;
            break;
        }
        ssize_t n = ::read(p.stdout_read, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, enough - total)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            at_end = true;
            break;
        }
        // Feed up to each length a digest is wanted at.
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            // With lengths 100 and 300, a first chunk of 250 bytes is taken as 100, where a digest
            // is noted, and then 150; the next 50 bytes complete the second.
            auto next = at_length.upper_bound(total);
            int64_t take = next == at_length.end() ? int64_t(chunk.size())
                                                   : std::min<int64_t>(int64_t(chunk.size()), next->first - total);
            h = fnv1a(h, chunk.substr(0, size_t(take)));
            total += take;
            chunk.remove_prefix(size_t(take));
            if (auto it = at_length.find(total); it != at_length.end()) it->second = h;
        }
    }
    close_fd(p.stdout_read);
    std::optional<int> status;
    // A command may close its output and run on, so the wait is bounded too. One with output left
    // over is killed, and status stays empty.
    if (at_end && !timed_out) status = wait_until(p.pid, deadline);
    else kill_and_reap(p.pid);

    for (const PipeReading& r : readings) {
        const std::optional<uint64_t>& got = at_length[r.bytes];
        if (!got || fnv_hex(*got) != r.digest) return false;
        // A reading that stopped early is settled by its digest; further output and the exit
        // status do not matter to it.
        if (!r.to_end) continue;
        if (!at_end || total != r.bytes) return false;
        if (r.status >= 0 && (!status || *status != r.status)) return false;
    }
    // Matching digests are not enough after a timeout, for instance when the command stalls before
    // the one extra byte.
    return !timed_out;
}

bool shell_escape_enabled(const std::vector<std::string>& command) {
    bool enabled = false;
    for (size_t i = 1; i < command.size(); i++) {
        std::string_view w = command[i];
        if (w.size() < 2 || w[0] != '-') continue;
        w.remove_prefix(w[1] == '-' ? 2 : 1);
        // Anything from "=" on is dropped; without one, find gives npos and the whole word stays.
        w = w.substr(0, w.find('='));
        if (w == "shell-escape" || w == "enable-write18") enabled = true;
        if (w == "no-shell-escape" || w == "disable-write18" || w == "shell-restricted") enabled = false;
    }
    return enabled;
}
