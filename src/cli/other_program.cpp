/*
 * Runs a foreign command as a child process in a prepared environment and turns the report left by
 * its TeX runs into messages. run_other_program drives the steps: it collects the library and its
 * own executable's path, falls back to a bare run when either is lacking, and otherwise creates
 * the report before the child starts and reads it after the child has ended. The report's name
 * carries this process's id, which lets a later run tell a leftover from a report still in use.
 * While the child runs, the signal handlers share its id and the last passed signal with
 * run_program.
 */
#include "cli/other_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli/run_report.h"
#include "common/cache.h"
#include "common/files.h"
#include "common/fingerprint.h"
#include "common/process.h"
#include "common/signals.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "shim/install.h"

extern char** environ;

std::optional<std::string> self_variable(std::string_view exe, bool verbose, bool no_snapshots) {
    if (exe.empty() || !is_valid_utf8(exe) || exe.find(SELF_FIELD_SEPARATOR) != std::string_view::npos)
        return std::nullopt;
    // With "/opt/quorvel" and both flags the value is "/opt/quorvel", 0x1f, "--verbose", 0x1f,
    // "--no-snapshots"; without flags it is the bare path.
    std::string v(exe);
    if (verbose) v += std::string(1, SELF_FIELD_SEPARATOR) + "--verbose";
    if (no_snapshots) v += std::string(1, SELF_FIELD_SEPARATOR) + "--no-snapshots";
    return v;
}

std::string program_preload(const std::string& library, const char* old_value) {
    // Returning the library alone avoids a dangling ':' after it when there is no old value.
    if (old_value == nullptr || *old_value == '\0' || !is_valid_utf8(old_value)) return library;
    return library + ":" + old_value;
}

std::string report_path(const std::string& root, pid_t pid, __int128 wall_ns) {
    // A minus sign would put a second '-' in the name, which report_owner refuses, so the file
    // could never be cleaned up as stale.
    if (wall_ns < 0) wall_ns = 0;
    return join_path(root, "runs-" + std::to_string(pid) + "-" + int128_text(wall_ns));
}

std::optional<pid_t> report_owner(std::string_view name) {
    constexpr std::string_view prefix = "runs-";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    // In "runs-4711-1700" the rest is "4711-1700" and dash is 4. Both sides of the dash must hold
    // something, and at most nine digits before it keep the sum below within a 32-bit pid_t.
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); i++)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return std::nullopt;
    pid_t pid = 0;
    for (size_t i = 0; i < dash; i++) pid = pid * 10 + (name[i] - '0');
    // Zero must not get through: kill with pid 0 addresses the caller's own process group, not one
    // process.
    if (pid <= 0) return std::nullopt;
    return pid;
}

void remove_stale_reports(const std::string& root) {
    for (const std::string& name : list_dir_sorted(root)) {
        std::optional<pid_t> pid = report_owner(name);
        if (!pid || *pid == ::getpid()) continue;
        // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves it gone;
        // EPERM, for example, means it lives under another user, so its report stays.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        const std::string path = join_path(root, name);
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link named like a report is not a regular
        // file here and is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        ::unlink(path.c_str());
    }
}

std::vector<std::string> environment_with(char* const* env, const std::vector<std::string>& set) {
    // An entry without '=' counts as a name in full, because substr with npos takes the whole
    // text.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char* const* e = env; e && *e; e++) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& s : set) replaced = replaced || name_of(s) == name_of(entry);
        if (!replaced) out.emplace_back(entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

std::optional<std::string> own_executable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path without an error and adds no terminating null, so a completely
    // filled buffer is treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    struct stat self, named;
    // /proc/self/exe leads to the running file even after its name is gone; equal device and inode
    // show that the path still leads to that file.
    if (::stat("/proc/self/exe", &self) != 0 || ::stat(path.c_str(), &named) != 0 ||
        self.st_dev != named.st_dev || self.st_ino != named.st_ino)
        return std::nullopt;
    return path;
}

namespace {

// Starts the program and waits for it. SIGINT is ignored meanwhile, so that a
// Ctrl-C from the terminal ends the program as usual while quorvel stays to
// report. A SIGTERM or SIGHUP sent to quorvel is passed on to the program and
// the program waited for, so that it never runs on without quorvel; the answer
// is then 128 + that signal. 127 when it cannot be started or waited for.
int run_program(const ProcessSpec& spec) {
    StartedProcess child = start_process(spec);
    if (!child.started()) return EXIT_NOT_STARTED;
    // Cleared before the handlers go in, so that a signal passed on in an earlier run cannot
    // decide this run's answer.
    PASSED_SIGNAL.store(0);
    CHILD_PID.exchange(child.pid);
    // Done after the start on purpose: an ignored signal stays ignored across exec, so a program
    // started later would inherit that and survive Ctrl-C.
    ignore_signal(SIGINT);
    install_signal_handler(SIGTERM, pass_signal_on);
    install_signal_handler(SIGHUP, pass_signal_on);
    std::optional<int> code = wait_exit_code(child.pid);
    // Once the child has been waited for, its id may be given to another process, which a late
    // signal must not reach.
    CHILD_PID.exchange(0);
    restore_wait_signals();
    // A passed signal outranks the child's own exit code: SIGTERM (15) gives 143.
    if (const int sig = PASSED_SIGNAL.load()) return 128 + sig;
    return code.value_or(EXIT_NOT_STARTED);
}

// Creates the report empty; a failure only means that the inner runs find no file.
void create_report(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

RunResult run_other_program(const CliOptions& options) {
    const std::string command = base_name(options.args.at(0));
    if (options.force)
        return RunError{fill_template("{opt} works only with a TeX command, not with {command}; use "
                                      "quorvel --clean on the document first.",
                                      {{"opt", "--force"}, {"command", command}}),
                        2};

    ProcessSpec spec;
    spec.argv = options.raw_args;
    std::string why = "quorvel's cache is not writable";
    std::optional<std::string> library = install_library("quorvelwatch", &why);
    std::optional<std::string> exe = own_executable();
    std::optional<std::string> self =
        exe ? self_variable(*exe, options.verbose, options.no_snapshots) : std::nullopt;
    if (!library || !self) {
        // Flushed before the program starts, so the notice comes ahead of the program's own
        // output.
        queue_message(fill_template("can't reach {command}'s TeX runs ({why}); running it without quorvel.",
                                    {{"command", command}, {"why", why}}));
        flush_messages();
        return run_program(spec);
    }

    const std::string root = cache_root();
    ensure_private_dir(root);
    remove_stale_reports(root);
    const std::string report = report_path(root, ::getpid(), wall_clock_ns());
    create_report(report);

    spec.env = environment_with(environ, {"LD_PRELOAD=" + program_preload(*library, std::getenv("LD_PRELOAD")),
                                          "QUORVEL_SELF=" + *self, "QUORVEL_REPORT=" + report});
    // The monotonic clock is not moved by a change of the system time; the wall clock serves just
    // the report's name.
    const double start = monotonic_seconds();
    const int code = run_program(spec);

    // Only the file this run made: not a link put in its place, nor anyone else's.
    std::vector<ReportedRun> runs = read_run_report(read_own_text(report).value_or(""));
    ::unlink(report.c_str());
    for (const std::string& line : shown_run_lines(runs, options.verbose)) queue_message(line);
    queue_message(run_summary(command, monotonic_seconds() - start, runs));
    flush_messages();
    return code;
}
