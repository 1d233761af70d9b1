/*
 * Runs programs in a throwaway folder tree and collects their exit code and output. Starting a
 * process forks it into its own process group with two pipes, and records the pid and descriptors;
 * finishing it drains the pipes under a deadline, reaps it and drops it from the list of started
 * ones. The environment changes a test makes are queued and applied only in the child, so the test
 * process keeps its own. Destroying the sandbox kills what is still running from it, found by its
 * paths in process environments, and then removes the tree. Free helpers take the captured output
 * apart and wait on locks or processes.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {
namespace {

// Marks an entry of the queued environment as "remove this variable"; an empty string can't serve,
// since setting a variable to empty is a case of its own.
const char kUnset[] = "\x01";

// Reads until end of file or an error and returns what it got by then; the descriptor stays open
// for the caller to close.
std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) s.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return s;
}

}  // namespace

bool have_command(const std::string& name) {
    const char* path = getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
        if (d.empty()) continue;
        if (access((d + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

Sandbox::Sandbox() {
    // mkdtemp writes the final name into its argument, so this must be a writable array. The cache
    // lies beside the document folder, so cache files never show up among the document's.
    char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
    char* r = mkdtemp(tmpl);
    if (!r) abort();
    root_ = r;
    dir_ = root_ + "/doc";
    cache_ = root_ + "/cache";
    mkdir(dir_.c_str(), 0755);
    mkdir(cache_.c_str(), 0755);
    own_luatex_cache();
}

// The suite's warm LuaTeX font cache (TEXMFCACHE) with a name database and
// lookup cache of this sandbox's own: luaotfload rewrites them for a font it
// did not know, and every lualatex build whose preamble had read them would
// then run in full, in whichever test ran beside. The fonts' caches are shared.
void Sandbox::own_luatex_cache() {
    const char* shared = getenv("TEXMFCACHE");
    // Without a single shared folder to start from, TEXMFCACHE is left alone; a list of folders is
    // not taken apart.
    if (!shared || !*shared || strchr(shared, ':') || strchr(shared, ';')) return;
    namespace fs = std::filesystem;
    const fs::path from = fs::path(shared) / "luatex-cache" / "generic";
    const fs::path to = fs::path(root_) / "texmf-cache" / "luatex-cache" / "generic";
    std::error_code ec;
    if (!fs::is_directory(from / "names", ec)) return;
    fs::create_directories(to, ec);
    fs::copy(from / "names", to / "names", fs::copy_options::recursive, ec);
    fs::create_directories(from / "fonts", ec);
    // The names were copied, but the fonts folder is linked, so font caches written through the
    // link land in the shared folder and serve other sandboxes.
    fs::create_directory_symlink(from / "fonts", to / "fonts", ec);
    if (!ec) env_.emplace_back("TEXMFCACHE", root_ + "/texmf-cache");
}

Sandbox::~Sandbox() {
    for (int pid : started_) {
        // A negative pid signals the whole process group. The second kill reaches a child that has
        // not yet made its group, and waitpid then reaps it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // End any snapshot holder or engine still running out of this sandbox.
    for (const auto& [pid, cmdline] : processes()) kill(pid, SIGKILL);
    std::error_code ec;
    // Set QUORVEL_E2E_KEEP to look at the files after a run; the processes are killed either way.
    if (!getenv("QUORVEL_E2E_KEEP")) std::filesystem::remove_all(root_, ec);
}

std::vector<std::pair<int, std::string>> Sandbox::processes() const {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        // Only the all-digit entries of /proc are processes.
        std::string name = p.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = atoi(name.c_str());
        if (pid == getpid()) continue;
        // Plain reads: a process may end between open and read, which streams turn into a throw.
        auto slurp = [](const std::string& path) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::string();
            std::string text = slurp_fd(fd);
            close(fd);
            return text;
        };
        std::string e = slurp(p.path() / "environ");
        // Children get the cache path through XDG_CACHE_HOME, so background processes are found
        // even after leaving the process group. One whose environment can't be read gives an empty
        // string and is passed over.
        if (e.find(cache_) == std::string::npos && e.find(root_ + "/") == std::string::npos) continue;
        std::string cmdline = slurp(p.path() / "cmdline");
        // /proc separates the arguments with NUL bytes; spaces make the line searchable as plain
        // text.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found.emplace_back(pid, cmdline);
    }
    return found;
}

// Returns the first entry in directory order, which is unspecified, so the answer is definite only
// while the sandbox has built a single document. Empty when there is none.
std::string Sandbox::doc_cache() const {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(cache_ + "/quorvel/docs", ec)) return e.path();
    return "";
}

// Creates missing parent folders, so writing "bin/x" also makes "bin", and replaces the old
// content. Binary mode keeps the bytes as given.
void Sandbox::write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = path(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that can't be opened reads as an empty string; use exists() to tell it from an empty
// file.
std::string Sandbox::read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Sandbox::exists(const std::string& name) const {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0;
}

// Affects processes started afterwards. Entries are appended and applied in order, so the last one
// for a name wins.
void Sandbox::setenv(const std::string& name, const std::string& value, bool unset) {
    env_.emplace_back(name, unset ? std::string(kUnset) : value);
}

int Sandbox::start_quorvel(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{QUORVEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
}

int Sandbox::spawn(const std::vector<std::string>& argv) const {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the program and of other children. dup2 clears the
    // flag on its copies, so just descriptors 0, 1 and 2 are passed on from here.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    pid_t pid = fork();
    if (pid == 0) {
        // Its own group lets a timeout or the destructor kill the program together with the
        // children that stay in it.
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        // Settings from the shell that runs the tests must not leak in. This comes before the
        // queued changes, which may set the same names again.
        for (const char* v : {"QUORVEL_SILENT", "QUORVEL_DEBUG", "QUORVEL_ENGINE", "QUORVEL_CTL"}) ::unsetenv(v);
        for (auto& [k, v] : env_) {
            if (v == kUnset) ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // An ignored signal stays ignored across exec, so the default is restored whatever the
        // test runner had set.
        signal(SIGPIPE, SIG_DFL);
        execvp(a[0], a.data());
        // Reached only if exec failed; 127 is the code a shell gives for a command not found.
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never report end of file to
    // finish().
    close(out[1]);
    close(err[1]);
    started_.push_back(pid);
    outputs_.push_back({pid, {std::to_string(out[0]), std::to_string(err[0])}});
    return pid;
}

// Call it once per pid, as it closes the descriptors and reaps the child. Reading goes on until
// both pipes close, so a background process that inherited one keeps this waiting up to the
// timeout.
Run Sandbox::finish(int pid, int timeout_s) const {
    int outfd = -1, errfd = -1;
    // The loop runs on past a match, so if the system has reused a pid, the newest entry counts.
    for (auto& o : outputs_)
        if (o.first == pid) { outfd = std::stoi(o.second.first); errfd = std::stoi(o.second.second); }
    Run r;
    // Read both pipes until they close or the time is up.
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Both pipes are polled together, because a child blocked on a full stderr pipe would never
    // finish its stdout.
    struct pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // The time left is worked out anew each round: with a limit of 60 s and 2.5 s gone, 60000
        // - 2500 = 57500 ms. The monotonic clock is immune to changes of the system time.
        long left_ms = timeout_s * 1000L - ((t.tv_sec - t0.tv_sec) * 1000L + (t.tv_nsec - t0.tv_nsec) / 1000000L);
        if (left_ms <= 0) { r.timed_out = true; break; }
        int n = poll(fds, 2, int(left_ms));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; i++) {
            // A closed pipe has its descriptor set to -1, which poll ignores. A hang-up is still
            // read, since data may remain in the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
            if (k > 0) (i == 0 ? r.out : r.err).append(buf, size_t(k));
            else { close(fds[i].fd); fds[i].fd = -1; open_fds--; }
        }
    }
    if (r.timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    for (auto& fd : fds) if (fd.fd >= 0) { r.out += slurp_fd(fd.fd); close(fd.fd); }
    // Once reaped, the pid may be given to another process, so the destructor must no longer kill
    // it.
    auto it = std::find(started_.begin(), started_.end(), pid);
    if (it != started_.end()) started_.erase(it);
    // A death by signal is reported the way shells do: SIGKILL, 9, gives 137, which is also what a
    // program killed at the timeout gets.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Run Sandbox::quorvel(const std::vector<std::string>& args, int timeout_s) const {
    return finish(start_quorvel(args), timeout_s);
}

Run Sandbox::run(const std::vector<std::string>& argv, int timeout_s) const {
    return finish(spawn(argv), timeout_s);
}

// Returns once the child has reported over the pipe, so the caller need not guess when to go on.
// The lock ends with the child, after `seconds` or when it is killed; the child belongs to no
// sandbox, so reaping it is up to the caller.
int hold_lock(const std::string& lock_path, int seconds) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) abort();
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        sleep(unsigned(seconds));
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever.
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) abort();
    close(ready[0]);
    return holder;
}

std::vector<std::string> own_lines(const Run& r) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < r.out.size()) {
        size_t lf = r.out.find('\n', i);
        // A last line without a newline still counts.
        if (lf == std::string::npos) lf = r.out.size();
        std::string line = r.out.substr(i, lf - i);
        // The 9 characters of the prefix are cut off, so "quorvel: done" is returned as "done".
        if (line.rfind("quorvel: ", 0) == 0) lines.push_back(line.substr(9));
        i = lf + 1;
    }
    return lines;
}

std::string dump(const Run& r) { return "code " + std::to_string(r.code) + "\n" + r.out + r.err; }

bool has_line(const Run& r, const std::string& start) { return count_lines(r, start) > 0; }

// `start` is matched after the "quorvel: " prefix has been removed, so it must not include it.
int count_lines(const Run& r, const std::string& start) {
    int n = 0;
    for (const std::string& l : own_lines(r))
        if (l.rfind(start, 0) == 0) n++;
    return n;
}

// Empty both for a PDF without text and when pdftotext fails.
std::string Sandbox::pdf_text(const std::string& name) const {
    Run r = run({"pdftotext", "-q", path(name), "-"}, 60);
    return r.code == 0 ? r.out : std::string();
}

std::string Sandbox::pdf_fonts(const std::string& name) const {
    Run r = run({"pdffonts", path(name)}, 60);
    return r.code == 0 ? r.out : std::string();
}

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const std::string& path) {
    struct stat st;
    // lstat looks at a symbolic link itself, not its target. The mask drops the file type, so
    // 0100644 becomes 0644; a missing path gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string describe(const Run& r) { return "code " + std::to_string(r.code) + "\n" + r.out + r.err; }

bool wait_gone(int pid, int timeout_s) {
    // 200 rounds of 5 ms make one second.
    for (int i = 0; i < timeout_s * 200; i++) {
        std::string stat;
        int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        stat = slurp_fd(fd);
        close(fd);
        // A zombie has ended and only waits to be reaped by its parent, so it counts as gone; so
        // does a process that vanished between open and read.
        if (stat.find(") Z ") != std::string::npos || stat.empty()) return true;
        struct timespec ts {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

}  // namespace e2e
