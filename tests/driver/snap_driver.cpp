/*
 * Runs engines under the preload library and plays their controller: it copies an engine's files
 * at a pause and can later take the run back to that pause. start forks an engine, watch turns its
 * event lines into captures and an exit status, and resume puts the copies back and asks the
 * pause's holder for a continuation, whose pid goes to watch again with fresh false. These steps
 * share the control pipes, read through poll_once and next_line, and the snaps_ map from pause
 * number to files and holder. Call open before events are awaited, and prepare before start when
 * the engine is to get the wrapper.
 */
#include "snap_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/files.h"
#include "snapshot/launch.h"
#include "snapshot/wrapper.h"

extern char** environ;

namespace snapdrv {
namespace fs = std::filesystem;

namespace {

// The monotonic clock does not jump when the system time is set, so the deadlines built on it keep
// their length.
double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// The target keeps its inode: the frozen engine holds it open.
bool overwrite_in_place(const std::string& source, const std::string& target) {
    // The source is read whole before the target is opened, and the target is opened without
    // O_TRUNC; its old tail goes only at the ftruncate below.
    std::string data = slurp(source);
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            return false;
        }
        off += size_t(w);
    }
    // Cuts what the engine wrote after the pause: with 100 saved bytes and a file grown to 150,
    // the loop rewrites the first 100 and this drops the other 50.
    bool ok = ftruncate(fd, off_t(off)) == 0;
    ::close(fd);
    return ok;
}

std::string proc_read(int pid, const char* what) {
    return slurp("/proc/" + std::to_string(pid) + "/" + what);
}

}  // namespace

// Plain reads: a /proc file of a process that ends meanwhile fails with ESRCH,
// which the stream classes would turn into an exception.
std::string slurp(const std::string& path) {
    // An empty result stands for a missing file, an unreadable one and an empty one alike, so
    // callers such as alive treat empty as "not there".
    std::string s;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    // Reads to the end instead of asking for the size first, since /proc files report a size of
    // zero.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, size_t(n));
    }
    ::close(fd);
    return s;
}

std::string proc_comm(int pid) {
    std::string s = proc_read(pid, "comm");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string proc_oom(int pid) {
    std::string s = proc_read(pid, "oom_score_adj");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// False for a process that is gone and also for a zombie, which keeps its pid until it is reaped.
// Loops that wait for an end therefore need not reap first.
bool alive(int pid) {
    std::string st = proc_read(pid, "stat");
    // The process name stands in parentheses and may itself hold blanks or ")", so the last ")" is
    // the one to count from. In "42 (a) b) S 1" the state S is two characters after it.
    size_t p = st.rfind(')');
    if (st.empty() || p == std::string::npos || p + 2 >= st.size()) return false;
    char state = st[p + 2];
    return state != 'Z' && state != 'X';
}

namespace {

// Finds processes by the environment block they were started with, so forked children match as
// well as the engine itself. A process whose environ cannot be read gives an empty text and does
// not match.
std::vector<int> scan_proc(const std::string& needle, bool holders_only) {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = atoi(name.c_str());
        if (pid == getpid() || !alive(pid)) continue;
        // Tells holders from engines by process name, because both carry the same environment
        // text.
        if (holders_only && proc_comm(pid).rfind("quorvel-snap-", 0) != 0) continue;
        if (proc_read(pid, "environ").find(needle) != std::string::npos) out.push_back(pid);
    }
    return out;
}

}  // namespace

std::vector<int> holders_mentioning(const std::string& needle) { return scan_proc(needle, true); }

std::vector<int> processes_mentioning(const std::string& needle) { return scan_proc(needle, false); }

Driver::Driver(std::string doc_dir, std::string cache_dir, std::string job, std::string lib)
    : doc_dir_(std::move(doc_dir)), cache_dir_(std::move(cache_dir)), job_(std::move(job)),
      lib_(std::move(lib)) {
    ctl_ = join_path(cache_dir_, job_ + "-snap");
    // Holders outlive their engine; as a subreaper we collect them and their codes.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Writing to a pipe whose reader has died then fails with an error instead of killing the test
    // program. The child in start undoes this before its exec.
    signal(SIGPIPE, SIG_IGN);
}

// Kills in widening circles: the engines started here, the known holders, then whatever /proc
// still shows with this control folder.
Driver::~Driver() {
    // Engines, holders and continuations all carry the control folder in the
    // environment block they were started with.
    std::string needle = "QUORVEL_CTL=" + ctl_;
    // start makes each child a session leader, so the negative pid reaches its whole process
    // group. The second kill covers a child that has not reached setsid yet.
    for (int c : children_) kill(-c, SIGKILL), kill(c, SIGKILL);
    for (auto& [n, s] : snaps_)
        if (s.holder_pid > 0) kill(s.holder_pid, SIGKILL);
    // Repeats because a process may fork between the scan and the kill. It stops at the first scan
    // that finds none, or after 100 rounds with 10 ms pauses, about a second.
    for (int round = 0; round < 100; round++) {
        std::vector<int> left = processes_mentioning(needle);
        for (int p : left) kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (left.empty()) break;
        usleep(10000);
    }
    for (int c : children_) waitpid(c, nullptr, WNOHANG);
    close_all();
}

// May be called again on the same driver: the old descriptors are closed before new ones are
// opened. On false, error_ is the text open_control_pipes was given to fill.
bool Driver::open(bool fresh) {
    make_control_dir(ctl_);
    create_pause_file(ctl_);
    touch_used_file(ctl_);
    close_all();
    if (!open_control_pipes(ctl_, fresh, pipes_, error_)) return false;
    return true;
}

// The -1 also tells capture to send no go, so an engine's later pauses are recorded but not
// answered.
void Driver::close_go() {
    if (pipes_.go_fd >= 0) ::close(pipes_.go_fd);
    pipes_.go_fd = -1;
}

void Driver::close_all() { close_control_pipes(pipes_); }

// Sets the two paths that start passes on as QUORVEL_MAIN and QUORVEL_MAIN_SUB; without this call
// start leaves both variables out.
bool Driver::prepare(const std::string& main_file, const std::vector<std::string>& command) {
    main_abs_ = join_path(doc_dir_, main_file);
    wrapper_ = join_path(cache_dir_, job_ + ".quorvel.tex");
    return rewrite_wrapper(command);
}

// Reads the main file afresh, so a test can edit it and call this again. It needs the paths set by
// prepare.
bool Driver::rewrite_wrapper(const std::vector<std::string>& command) {
    auto text = read_text(main_abs_);
    if (!text) return false;
    return prepare_wrapper(command, *text, doc_dir_, cache_dir_, wrapper_,
                           join_path(ctl_, PAUSE_FILE_NAME))
        .has_value();
}

// Returns the child's pid, or -1 when fork fails. Failures after the fork show only as exit codes:
// 126 when the set-up of the child fails, 127 when the program cannot be executed.
int Driver::start(const Launch& launch) {
    std::vector<std::pair<std::string, std::string>> env;
    if (launch.preload) env.emplace_back("LD_PRELOAD", lib_);
    if (launch.with_ctl) env.emplace_back("QUORVEL_CTL", ctl_);
    if (launch.with_main && !main_abs_.empty()) {
        env.emplace_back("QUORVEL_MAIN", main_abs_);
        env.emplace_back("QUORVEL_MAIN_SUB", wrapper_);
    }
    std::string restore = launch.restore_image.empty() ? "-" : launch.restore_image;
    // Pads short values with blanks, so "-" and an image path of up to 700 characters take equal
    // room. The size of the environment strings shifts the stack, which would otherwise differ
    // between a plain start and a restore.
    if (restore.size() < 700) restore.resize(700, ' ');
    env.emplace_back("QUORVEL_RESTORE", restore);
    // Pairs are set in order with overwriting, so a test's own values win over those above, while
    // the tunables added below win over the test's.
    for (auto& kv : launch.env) env.push_back(kv);
    if (launch.rseq_off) {
        const char* t = getenv("GLIBC_TUNABLES");
        // Tunables are joined with colons: an inherited "x=1" becomes "x=1:glibc.pthread.rseq=0",
        // and an unset or empty value gets no leading colon.
        env.emplace_back("GLIBC_TUNABLES", std::string(t && *t ? t + std::string(":") : "") + "glibc.pthread.rseq=0");
    }
    std::string out = !launch.restore_image.empty() ? "/dev/null"
                      : launch.output.empty()       ? join_path(ctl_, "out")
                                                    : launch.output;
    // Only a file named by the test is created. The control folder's "out" must exist already, or
    // the child ends with 126.
    bool create_out = !launch.output.empty() && launch.restore_image.empty();

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Gives the engine a process group of its own, which the destructor relies on to kill it
        // together with its children.
        setsid();
        // Takes effect at the exec below, which then lays out memory without randomising
        // addresses.
        if (launch.fixed_layout) personality(ADDR_NO_RANDOMIZE);
        int o = ::open(out.c_str(), create_out ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY, 0644);
        int nul = ::open("/dev/null", O_RDONLY);
        if (o < 0 || nul < 0) _exit(126);
        dup2(nul, 0);
        dup2(o, 1);
        dup2(o, 2);
        // As the launcher does: nothing inherited reaches the engine.
        for (int fd = 3; fd < 1024; fd++) {
            // Close-on-exec descriptors are left to the exec. The first copies of o and nul lack
            // that flag, so they are closed here once 0, 1 and 2 hold them.
            int fl = fcntl(fd, F_GETFD);
            if (fl >= 0 && !(fl & FD_CLOEXEC)) ::close(fd);
        }
        if (chdir(doc_dir_.c_str()) != 0) _exit(126);
        // Removes what the test program itself inherited, so a variable this launch does not set
        // is absent in the engine, not left at an outer value.
        for (const char* v : {"LD_PRELOAD", "QUORVEL_CTL", "QUORVEL_MAIN", "QUORVEL_MAIN_SUB",
                              "QUORVEL_RESTORE", "QUORVEL_TTL", "GLIBC_TUNABLES"})
            unsetenv(v);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> a;
        for (auto& s : launch.argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // An ignored signal stays ignored across exec, so without this line the engine would
        // inherit the constructor's SIG_IGN.
        signal(SIGPIPE, SIG_DFL);
        execvp(a[0], a.data());
        _exit(127);
    }
    children_.push_back(pid);
    return pid;
}

// Reads until nothing is left, so out_fd has to be non-blocking: on a blocking one the loop would
// hang as soon as the pipe ran empty.
void Driver::drain_out() {
    if (pipes_.out_fd < 0) return;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pipes_.out_fd, buf, sizeof buf);
        if (n <= 0) break;
        terminal_.append(buf, size_t(n));
    }
}

void Driver::poll_once(int timeout_ms) {
    // poll skips negative descriptors, so with both pipes closed this is a plain wait of
    // timeout_ms.
    struct pollfd p[2] = {{pipes_.ev_fd, POLLIN, 0}, {pipes_.out_fd, POLLIN, 0}};
    int r = poll(p, 2, timeout_ms);
    if (r <= 0) return;
    if (p[1].revents) drain_out();
    if (p[0].revents) {
        char buf[4096];
        ssize_t n = ::read(pipes_.ev_fd, buf, sizeof buf);
        // A read may end in the middle of a line; the piece waits in pending_ until its line feed
        // arrives.
        if (n > 0) pending_.append(buf, size_t(n));
    }
}

std::optional<std::string> Driver::next_line() {
    // Lines put back by wait_event or restore come first, since they are older than anything in
    // pending_. They are not added to lines_ again, so that log holds each line once.
    if (!queued_.empty()) {
        std::string line = queued_.front();
        queued_.erase(queued_.begin());
        return line;
    }
    size_t lf = pending_.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    lines_.push_back(line);
    return line;
}

// Records the pause for resume: the terminal text so far, and a copy and inode number of the
// regular files the engine has open for writing.
void Driver::capture(int64_t n, int engine_pid, int holder_pid) {
    // Done before the text is copied, so that output already in the pipe counts as written before
    // the pause.
    drain_out();
    Snapshot s;
    s.n = n;
    s.engine_pid = engine_pid;
    s.holder_pid = holder_pid;
    s.term = terminal_;
    std::string dir = snapshot_dir(ctl_, n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The folder was emptied first, because after a resume the same pause number can come round
    // again with other files.
    fs::create_directories(dir + "/files", ec);

    std::string fd_dir = "/proc/" + std::to_string(engine_pid) + "/fd";
    // A set, so a file open through two descriptors is copied once.
    std::set<std::string> targets;
    for (const std::string& name : list_dir_sorted(fd_dir)) {
        char link[4096];
        ssize_t len = readlink((fd_dir + "/" + name).c_str(), link, sizeof link - 1);
        if (len <= 0) continue;
        std::string target(link, size_t(len));
        std::string info = slurp("/proc/" + std::to_string(engine_pid) + "/fdinfo/" + name);
        size_t f = info.find("flags:");
        if (f == std::string::npos) continue;
        // The kernel prints these flags in octal, and the low two bits are the access mode:
        // 0100001 is write-only and kept, 0100000 is read-only and skipped.
        unsigned flags = unsigned(strtoul(info.c_str() + f + 6, nullptr, 8));
        struct stat st;
        // Also drops pipes and sockets, whose link text does not begin with "/", and deleted
        // files, whose path no longer leads to a file.
        if ((flags & 3) == 0 || target[0] != '/' || ::stat(target.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        targets.insert(target);
    }
    int i = 0;
    for (const std::string& path : targets) {
        int idx = i++;
        bool busy = path.size() > 14 && path.compare(path.size() - 14, 14, ".synctex(busy)") == 0;
        // Files in the cache folder are not put back on a resume, except the unfinished SyncTeX
        // file, whose ending is the 14 characters compared above.
        if (path.rfind(cache_dir_ + "/", 0) == 0 && !busy) continue;
        std::string copy = dir + "/files/" + std::to_string(idx);
        if (!copy_file(path, copy)) continue;
        struct stat st;
        uint64_t ino = ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
        s.files.push_back({path, copy, ino});
    }
    std::ofstream(dir + "/term", std::ios::binary) << s.term;
    snaps_[n] = s;
    // Comes last, so the copies and the map entry are complete before the engine is told to go on.
    if (auto_go_ && pipes_.go_fd >= 0) send_go(pipes_.go_fd);
}

// fresh means that pid came from start and is reaped here; a continuation's status comes from an
// exit event instead. A death by signal counts as 128 plus its number, so SIGKILL gives 137.
// Returns -1 after killing an engine that outlasts timeout_s.
int Driver::watch(int pid, bool fresh, int timeout_s) {
    double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
        poll_once(250);
        while (auto line = next_line()) {
            EngineEvent ev = parse_event_line(*line);
            if (auto* p = std::get_if<PauseEvent>(&ev)) {
                if (p->engine_pid == pid) capture(p->pause, pid, int(p->holder_pid));
            } else if (auto* x = std::get_if<ExitEvent>(&ev)) {
                if (!fresh && x->pid == pid) {
                    drain_out();
                    return x->status;
                }
            }
        }
        if (fresh) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                drain_out();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        } else if (!alive(pid)) {
            // The holder's report may still be on its way.
            auto x = wait_event({"exit", std::to_string(pid)}, 1);
            drain_out();
            // Without a usable report the continuation counts as failed, with status 1.
            return x && x->size() >= 3 ? atoi((*x)[2].c_str()) : 1;
        }
    }
    kill(pid, SIGKILL);
    return -1;
}

// Compares whole words, so {"exit", "12"} does not match "exit 123 0". Lines already received are
// looked at before the deadline, even with a timeout of 0.
std::optional<std::vector<std::string>> Driver::wait_event(const std::vector<std::string>& prefix,
                                                           int timeout_s) {
    // Lines that do not match stay queued for watch().
    double deadline = now_s() + timeout_s;
    std::vector<std::string> other;
    std::optional<std::vector<std::string>> found;
    while (!found) {
        while (!found) {
            auto line = next_line();
            if (!line) break;
            std::vector<std::string> words = event_words(*line);
            bool match = words.size() >= prefix.size();
            for (size_t i = 0; match && i < prefix.size(); i++) match = words[i] == prefix[i];
            if (match) found = words;
            else other.push_back(*line);
        }
        if (found || now_s() >= deadline) break;
        poll_once(100);
    }
    // Skipped lines go back in front of those not yet looked at. With A, B, C queued and B wanted,
    // A is set aside, B is returned and the queue is A, C.
    queued_.insert(queued_.begin(), other.begin(), other.end());
    return found;
}

bool Driver::send(int64_t n, const std::string& line) {
    return send_holder_command(ctl_, n, line + "\n");
}

// Keeps snapshot k itself and drops those above it, each with its holder, folder and pipe.
void Driver::discard_after(int64_t k) {
    for (auto it = snaps_.upper_bound(k); it != snaps_.end();) {
        if (it->second.holder_pid > 0) kill(it->second.holder_pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(snapshot_dir(ctl_, it->first), ec);
        ::unlink(holder_pipe_path(ctl_, it->first).c_str());
        it = snaps_.erase(it);
    }
}

void Driver::discard_all() {
    // Pause numbers are not expected below 0, so -1 empties the map; kill_holders then works from
    // the folder, not from the map.
    discard_after(-1);
    kill_holders(ctl_);
}

void Driver::end_holders() {
    // A killed process loses its environment before it is gone: wait for each
    // one seen until it has ended, not only until none shows the folder.
    std::set<int> seen;
    for (int round = 0; round < 500; round++) {
        for (int p : holders_mentioning("QUORVEL_CTL=" + ctl_)) seen.insert(p);
        kill_holders(ctl_);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool left = !holders_mentioning("QUORVEL_CTL=" + ctl_).empty();
        for (int p : seen) left = left || alive(p);
        if (!left) break;
        usleep(10000);
    }
    // The entries stay, since restore can give them a new holder. The zero keeps later kills from
    // hitting a stranger that was given the old pid.
    for (auto& [n, s] : snaps_) s.holder_pid = 0;
}

std::string Driver::image_path() const { return join_path(ctl_, "ck000.img"); }

// True says only that the command was sent; the outcome is read with wait_status. A limit of 5000,
// level 3 and path p give "save 5000 3 p".
bool Driver::save(int64_t n, uint64_t limit, const std::string& path, int level) {
    if (auto it = snaps_.find(n); it != snaps_.end() && alive(it->second.holder_pid)) wait_holder_ready(n, 5);
    return send(n, "save " + std::to_string(limit) + " " + std::to_string(level) + " " + path);
}

std::optional<std::string> Driver::wait_status(const std::string& path, int timeout_s) {
    double deadline = now_s() + timeout_s;
    std::string status = path + ".status";
    for (;;) {
        struct stat st;
        if (::lstat(status.c_str(), &st) == 0) return slurp(status);
        if (now_s() >= deadline) return std::nullopt;
        // Waits through poll_once rather than sleeping, so the pipes go on being emptied while the
        // image is written.
        poll_once(20);
    }
}

// Starts an engine on a saved image and waits until it either reports "held", which makes it the
// holder of that snapshot, or exits, when its code and the image's result file are returned. At
// the timeout neither is filled in.
Restored Driver::restore(Launch launch, const std::string& image, int timeout_s) {
    Restored r;
    launch.restore_image = image;
    r.pid = start(launch);
    if (r.pid < 0) return r;
    double deadline = now_s() + timeout_s;
    std::vector<std::string> other;
    while (now_s() < deadline) {
        poll_once(50);
        bool held = false;
        while (auto line = next_line()) {
            std::vector<std::string> w = event_words(*line);
            if (w.size() >= 3 && w[0] == "held" && w[2] == std::to_string(r.pid)) {
                held = true;
                r.held = true;
                // Adds the entry when the map has none for this number, then with no files and no
                // terminal text.
                snaps_[atoll(w[1].c_str())].holder_pid = r.pid;
            } else {
                other.push_back(*line);
            }
        }
        if (held) break;
        int st;
        if (waitpid(r.pid, &st, WNOHANG) == r.pid) {
            r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            r.result = slurp(image + ".result");
            break;
        }
    }
    queued_.insert(queued_.end(), other.begin(), other.end());
    return r;
}

// Tests readiness by opening the holder's pipe and closing it again without sending anything. At
// least one try is made, even with a timeout of 0.
bool Driver::wait_holder_ready(int64_t n, int timeout_s) {
    double deadline = now_s() + timeout_s;
    for (;;) {
        int fd = open_holder_pipe(ctl_, n);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (now_s() >= deadline) return false;
        usleep(10000);
    }
}

// Returns the pid of the continuation, to be passed to watch with fresh false. On failure error_
// says why, except for an unknown k, which leaves it as it was.
std::optional<int> Driver::resume(int64_t k, std::optional<std::string> stdin_path,
                                  bool restore_files) {
    auto it = snaps_.find(k);
    if (it == snaps_.end()) return std::nullopt;
    // A reference into the map stays valid to the end, because discard_after(k) erases only higher
    // numbers.
    const Snapshot& s = it->second;
    if (restore_files) {
        // Checks every file before any content is overwritten. The frozen engine writes to an
        // inode, not a path, so another file under the same name will not do; inode 77, if moved
        // away, is looked for as trash/77 and renamed back.
        for (const SavedFile& f : s.files) {
            struct stat st;
            if (::stat(f.path.c_str(), &st) == 0 && uint64_t(st.st_ino) == f.inode) continue;
            std::string t = join_path(join_path(ctl_, "trash"), std::to_string(f.inode));
            if (::stat(t.c_str(), &st) == 0 && uint64_t(st.st_ino) == f.inode) {
                ::rename(t.c_str(), f.path.c_str());
                continue;
            }
            error_ = f.path + " was replaced or deleted";
            return std::nullopt;
        }
        for (const SavedFile& f : s.files) overwrite_in_place(f.copy, f.path);
    }
    // Set before the command goes out, so the continuation's output is appended to the text as it
    // stood at the pause.
    terminal_ = s.term;
    std::string line = ResumeCommand{stdin_path}.line();
    // Takes off the final line feed, because send adds one.
    line.pop_back();
    // A holder makes its pipe just after the pause; a fast engine can end first.
    if (alive(s.holder_pid)) wait_holder_ready(k, 1);
    if (!send(k, line)) {
        error_ = "holder " + std::to_string(k) + " cannot be reached";
        return std::nullopt;
    }
    auto words = wait_event({"resumed", std::to_string(k)}, 10);
    if (!words || words->size() < 3) {
        error_ = "holder " + std::to_string(k) + " did not answer";
        return std::nullopt;
    }
    // Only after the holder has answered: a failed resume leaves the later snapshots usable.
    discard_after(k);
    return atoi((*words)[2].c_str());
}

// Works for children and for orphans handed over to the subreaper. None means still running at the
// timeout, and -1 means it ended but its code was collected elsewhere, for example by end_holders.
std::optional<int> Driver::wait_holder_exit(int pid, int timeout_s) {
    double deadline = now_s() + timeout_s;
    for (;;) {
        int st;
        int r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && !alive(pid)) return -1;  // not ours to reap, but gone
        if (now_s() >= deadline) return std::nullopt;
        poll_once(200);
    }
}

}  // namespace snapdrv
