#include "snapshot/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string_view>

#include "common/cache.h"
#include "common/engine_records.h"
#include "common/files.h"
#include "common/process.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"

extern char** environ;

PathSet tex_option_names(const std::vector<std::string>& command) {
    PathSet names;
    for (size_t i = 1; i < command.size(); i++) {
        std::string_view w = command[i];
        if (w.empty() || w[0] != '-') continue;
        size_t start = w.find_first_not_of('-');
        if (start == std::string_view::npos) {
            names.insert(std::string());
            continue;
        }
        std::string_view rest = w.substr(start);
        names.insert(std::string(rest.substr(0, rest.find('='))));
    }
    return names;
}

bool has_no_pdf_option(const std::vector<std::string>& command) {
    return tex_option_names(command).count("no-pdf") > 0;
}

std::vector<std::string> engine_argv(const std::vector<std::string>& command, EngineFamily family,
                                     const std::optional<std::string>& extra, bool no_pdf) {
    std::vector<std::string> argv;
    if (command.empty()) return argv;
    PathSet names = tex_option_names(command);
    argv.push_back(command[0]);
    if (extra) argv.push_back(*extra);
    if (!names.count("recorder")) argv.push_back("-recorder");
    if (no_pdf && family == EngineFamily::Xetex && !names.count("no-pdf")) argv.push_back("-no-pdf");
    argv.insert(argv.end(), command.begin() + 1, command.end());
    return argv;
}

namespace {

// The program's environment without the named variables, and the first value
// the program had for LD_PRELOAD (what getenv sees).
std::vector<std::pair<std::string, std::string>> environment_without(
    const std::vector<std::string>& program_env, std::initializer_list<std::string_view> replaced,
    std::optional<std::string>& preload, std::optional<std::string>* tunables) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const std::string& entry : program_env) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        bool ours = name == "LD_PRELOAD";
        for (std::string_view r : replaced) ours = ours || name == r;
        if (!ours) {
            env.emplace_back(std::move(name), std::move(value));
            continue;
        }
        // A name that is set here appears once: a second entry of it would be
        // what some reader of the environment sees instead.
        if (name == "LD_PRELOAD" && !preload) preload = value;
        if (tunables && name == "GLIBC_TUNABLES" && !*tunables) *tunables = value;
    }
    return env;
}

// The library first in LD_PRELOAD, before what the program had there.
std::string preload_value(const std::string& library_path, const std::optional<std::string>& preload) {
    return preload && !preload->empty() ? library_path + ":" + *preload : library_path;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::vector<std::string>& program_env, const std::string& control_dir,
    const std::string& main_file, const std::string& wrapper_path, const std::string& library_path) {
    std::optional<std::string> preload, tunables;
    std::vector<std::pair<std::string, std::string>> env = environment_without(
        program_env, {"QUORVEL_CTL", "QUORVEL_MAIN", "QUORVEL_MAIN_SUB", "GLIBC_TUNABLES", "QUORVEL_RESTORE"},
        preload, &tunables);
    env.emplace_back("QUORVEL_CTL", control_dir);
    env.emplace_back("QUORVEL_MAIN", main_file);
    env.emplace_back("QUORVEL_MAIN_SUB", wrapper_path);
    env.emplace_back("LD_PRELOAD", preload_value(library_path, preload));
    // glibc obeys the last setting of a tunable, so ours goes after the user's.
    std::string rseq = "glibc.pthread.rseq=0";
    env.emplace_back("GLIBC_TUNABLES", tunables && !tunables->empty() ? *tunables + ":" + rseq : rseq);
    return env;
}

std::vector<std::string> recording_environment(const std::vector<std::string>& program_env,
                                               const std::string& library_path, const std::string& record_dir) {
    std::optional<std::string> preload;
    std::vector<std::string> env;
    for (auto& [name, value] : environment_without(
             program_env, {"QUORVEL_CTL", "QUORVEL_MAIN", "QUORVEL_MAIN_SUB", "QUORVEL_RESTORE", RECORD_DIR_VARIABLE},
             preload, nullptr))
        env.push_back(name + "=" + value);
    env.push_back(std::string(RECORD_DIR_VARIABLE) + "=" + record_dir);
    env.push_back("LD_PRELOAD=" + preload_value(library_path, preload));
    return env;
}

std::vector<std::string> program_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

std::string restore_value(const std::optional<std::string>& image) {
    std::string value = image ? *image : std::string("-");
    if (value.size() < 700) value.resize(700, ' ');
    return value;
}

std::vector<std::string> launch_environment(const LaunchRecord& record,
                                            const std::optional<std::string>& image) {
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : record.env)
        if (name != "QUORVEL_RESTORE") vars[name] = value;
    vars["QUORVEL_RESTORE"] = restore_value(image);
    std::vector<std::string> entries;
    entries.reserve(vars.size());
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    return entries;
}

void prepare_engine_child() {
    ::personality(ADDR_NO_RANDOMIZE);
    ::setsid();
    for (int fd = 3; fd < 1024; fd++) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::close(fd);
    }
}

std::optional<int> launch_engine(const LaunchRecord& record, const std::optional<std::string>& image,
                                 const std::optional<std::string>& output) {
    if (record.argv.empty()) return std::nullopt;
    ProcessSpec child;
    child.argv = record.argv;
    child.exe = record.exe;
    child.env = launch_environment(record, image);
    struct stat st;
    child.stdin_mode = ::stat("/proc/self/fd/0", &st) == 0 ? StdinMode::Inherit : StdinMode::Null;
    int out = -1;
    if (output) {
        // Never through a link, and never waiting for a reader; the engine then
        // writes in the ordinary blocking way.
        out = ::open(output->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (out < 0) return std::nullopt;
        const int fl = ::fcntl(out, F_GETFL);
        if (fl < 0 || ::fcntl(out, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            ::close(out);
            return std::nullopt;
        }
        // With the program's own standard input closed the file could land on
        // descriptor 0, which the child fills with its input first.
        if (out < 3) {
            int high = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
            ::close(out);
            if (high < 0) return std::nullopt;
            out = high;
        }
        child.stdout_fd = out;
        child.stderr_fd = out;
    } else {
        child.stdout_mode = StdoutMode::Null;
        child.stderr_mode = StderrMode::Null;
    }
    child.child_setup = prepare_engine_child;
    StartedProcess p = start_process(child);
    close_fd(out);
    if (!p.started()) return std::nullopt;
    return int(p.pid);
}

std::optional<std::vector<std::string>> process_stat_fields(int64_t pid) {
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    std::optional<std::string> stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The name in field 2 may itself hold ") ".
    size_t close = stat->rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    return split_unicode_ws(std::string_view(*stat).substr(close + 2));
}

bool holder_alive(const Holder& holder) {
    if (!holder.start || holder.pid <= 0 || holder.pid > INT32_MAX) return false;
    return process_start_time(static_cast<int>(holder.pid)) == *holder.start;
}

int open_live_holder_pipe(const std::string& control_dir, int64_t n, const Holder& holder, std::string& error) {
    const double until = monotonic_seconds() + 1.0;
    for (;;) {
        int fd = open_holder_pipe(control_dir, n, &error);
        if (fd >= 0) return fd;
        const bool not_yet = error == os_error_text(ENOENT) || error == os_error_text(ENXIO);
        if (!not_yet || monotonic_seconds() >= until || !holder_alive(holder)) return -1;
        ::usleep(10000);
    }
}

std::optional<std::string> process_start_time(int pid) {
    std::optional<std::vector<std::string>> words = process_stat_fields(pid);
    if (!words || words->empty() || (*words)[0] == "Z" || (*words)[0] == "X") return std::nullopt;
    // words[0] is field 3 (the state); the start time is field 22.
    if (words->size() < 20) return std::nullopt;
    return (*words)[19];
}

namespace {

// The pid of a /proc entry name made of ASCII digits only; 0 out of range.
int proc_entry_pid(const std::string& name) {
    if (name.empty()) return -1;
    long long v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        if (v > INT_MAX) return 0;
    }
    return int(v);
}

bool is_holder_name(const std::string& comm) { return comm.size() >= 13 && comm.compare(0, 13, HOLDER_NAME_PREFIX) == 0; }

// Whether /proc/<name> has a process name that `named` accepts.
template <class Named>
bool has_name(const std::string& name, Named named) {
    std::optional<std::string> comm = read_text("/proc/" + name + "/comm");
    if (!comm) return false;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return named(*comm);
}

// Whether /proc/<name> has the control folder's entry (the needle) in the
// environment it was started with.
bool has_control_dir(const std::string& name, const std::string& needle) {
    std::optional<std::string> env = read_file_bytes("/proc/" + name + "/environ");
    if (!env) return false;
    std::string_view all = *env;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find('\0', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view piece = all.substr(pos, end - pos);
        // The control folder is held as text; compare the entry the same way.
        if (piece == needle || (!is_valid_utf8(piece) && utf8_lossy(piece) == needle)) return true;
        if (end == all.size()) break;
        pos = end + 1;
    }
    return false;
}

// Both: the process name first, which is cheaper to read.
template <class Named>
bool is_process_of(const std::string& name, const std::string& needle, Named named) {
    return has_name(name, named) && has_control_dir(name, needle);
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));  // pidfds are always close-on-exec
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool send_kill(int pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
    (void)pidfd;
    return kill(pid, SIGKILL) == 0;
}

}  // namespace

namespace {

// Kills the processes of the control folder whose name `named` accepts and for
// whose pid `wanted` holds.
template <class Named, class Wanted>
int kill_processes_where(const std::string& control_dir, Named named, Wanted wanted) {
    std::string needle = "QUORVEL_CTL=" + control_dir;
    struct Noted {
        int pid;
        int pidfd;
        int parent;
    };
    std::vector<Noted> noted;
    for (const std::string& name : list_dir_sorted("/proc")) {
        int pid = proc_entry_pid(name);
        if (pid < 0) continue;
        // The environment last: a book's hundreds of holders need not all be read.
        if (!has_name(name, named) || !wanted(pid) || !has_control_dir(name, needle)) continue;
        // Held open from the scan on, so the kill after the scan cannot reach a
        // process that took over a freed pid; checked again once it is held.
        int fd = pid > 0 ? open_pidfd(pid) : -1;
        if (fd >= 0 && !is_process_of(name, needle, named)) {
            close(fd);
            continue;
        }
        noted.push_back({pid, fd, process_parent(pid)});
    }
    // A holder's save of its image and the save's twin carry its name; they end
    // with it but are no snapshots of their own, so they are not counted.
    std::set<int> pids;
    for (const Noted& n : noted) pids.insert(n.pid);
    int killed = 0;
    for (const Noted& n : noted) {
        if (n.pid > 0 && send_kill(n.pid, n.pidfd) && !pids.count(n.parent)) killed++;
        if (n.pidfd >= 0) close(n.pidfd);
    }
    return killed;
}

}  // namespace

bool is_holder_of(int64_t pid, const std::string& control_dir) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    return is_process_of(std::to_string(pid), "QUORVEL_CTL=" + control_dir, is_holder_name);
}

std::optional<std::string> holder_pipes_problem(const std::string& control_dir, const HolderRegistry& registry) {
    // A pipe's identity: the same (device, inode) seen through the holder's descriptor.
    auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
    struct stat out;
    const std::string out_path = join_path(control_dir, "out");
    const bool out_ok = ::lstat(out_path.c_str(), &out) == 0 && S_ISFIFO(out.st_mode);
    for (const auto& [n, holder] : registry) {
        const std::string fds = "/proc/" + std::to_string(holder.pid) + "/fd";
        struct stat held;
        // A holder that ended meanwhile says nothing.
        if (::stat((fds + "/1").c_str(), &held) != 0) continue;
        if (!out_ok || !same(held, out)) return fill_template("{file} is not the pipe the snapshots write to", {{"file", out_path}});
        const std::string cmd = holder_pipe_path(control_dir, n);
        struct stat pipe;
        bool found = false;
        if (::lstat(cmd.c_str(), &pipe) == 0 && S_ISFIFO(pipe.st_mode))
            for (const std::string& fd : list_dir_sorted(fds))
                if (::stat((fds + "/" + fd).c_str(), &held) == 0 && same(held, pipe)) found = true;
        if (!found) return fill_template("{file} is not the pipe snapshot {n} reads", {{"file", cmd}, {"n", std::to_string(n)}});
    }
    return std::nullopt;
}

int kill_holders(const std::string& control_dir) {
    return kill_processes_where(control_dir, is_holder_name, [](int) { return true; });
}

int kill_engines(const std::string& control_dir, const std::vector<std::string>& names) {
    auto named = [&names](const std::string& comm) {
        if (is_holder_name(comm)) return false;
        for (const std::string& n : names)
            if (!n.empty() && comm == n.substr(0, 15)) return true;  // the kernel keeps 15 characters
        return false;
    };
    return kill_processes_where(control_dir, named, [](int) { return true; });
}

int kill_stray_holders(const std::string& control_dir, const HolderRegistry& registry) {
    std::set<int64_t> registered;
    for (const auto& [n, h] : registry) registered.insert(h.pid);
    auto known = [&registered](int pid) { return registered.count(pid) > 0; };
    // A registered holder's own children (a save of its image) and the save's
    // frozen twin, whose memory is being read, are its business. (A holder left
    // by a continuation has the continuation for a parent, which bears the
    // engine's name again.)
    auto saving = [&](int pid) {
        int parent = process_parent(pid);
        if (known(parent)) return true;
        std::optional<std::string> comm = read_text("/proc/" + std::to_string(parent) + "/comm");
        return comm && is_holder_name(*comm) && known(process_parent(parent));
    };
    return kill_processes_where(control_dir, is_holder_name, [&](int pid) { return !known(pid) && !saving(pid); });
}

int process_parent(int pid) {
    std::optional<std::vector<std::string>> words = process_stat_fields(pid);
    if (!words || words->size() < 2) return 0;
    const std::string& parent = (*words)[1];  // field 4
    if (parent.empty() || parent.find_first_not_of("0123456789") != std::string::npos || parent.size() > 9) return 0;
    return std::stoi(parent);
}

int stop_snapshots(const std::string& doc_dir, const std::string& job_name) {
    std::string ctl = control_dir(doc_dir, job_name);
    int n = kill_holders(ctl);
    remove_own_tree(ctl);
    return n;
}

void write_live_marker(const std::string& control_dir, std::optional<int64_t> pid) {
    std::string path = join_path(control_dir, "live");
    if (!pid) {
        ::unlink(path.c_str());
        return;
    }
    std::optional<std::string> start =
        *pid > 0 && *pid <= INT32_MAX ? process_start_time(int(*pid)) : std::nullopt;
    write_own_file(path, std::to_string(*pid) + " " + start.value_or(""));
}

namespace {

bool is_self_or_ancestor(int pid) {
    if (pid == 1) return true;
    int p = int(::getpid());
    for (int depth = 0; p > 1 && depth < 4096; depth++) {
        if (p == pid) return true;
        p = process_parent(p);
    }
    return false;
}

}  // namespace

bool end_leftover_engine(const std::string& control_dir) {
    std::optional<std::string> text = read_own_text(join_path(control_dir, "live"));
    if (!text) return false;
    std::vector<std::string> words = split_unicode_ws(*text);
    std::optional<int64_t> pid = words.empty() ? std::nullopt : parse_signed_decimal(words[0]);
    // Only an engine: a stale or hand-written marker must never name this
    // build or one of the processes it runs under.
    if (pid && words.size() >= 2 && *pid > 0 && *pid <= INT32_MAX && !is_self_or_ancestor(int(*pid))) {
        int p = int(*pid);
        const std::string& start = words[1];
        // Only a process of this control folder: start times are no secret, and a
        // stale marker may name a reused pid.
        if (process_start_time(p) == start && is_process_of(std::to_string(p), "QUORVEL_CTL=" + control_dir,
                                                            [](const std::string&) { return true; })) {
            ::kill(p, SIGKILL);
            for (int i = 0; i < 50 && process_start_time(p) == start; i++) ::usleep(20000);
        }
    }
    write_live_marker(control_dir, std::nullopt);
    return true;
}
