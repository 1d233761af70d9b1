#include "snapshot/control.h"

#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/utf8.h"

namespace {

// c_str() ends at the first NUL, so a path holding one would make a system call act on a shorter,
// different path.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

void close_fd_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Removes whatever is at the path (a file, a pipe, a link or an empty folder).
void remove_entry(const std::string& path) {
    // Unlinking a folder fails with EISDIR on Linux and EPERM elsewhere. rmdir then removes it
    // only if empty, so a folder with content stays and the mkfifo that follows reports EEXIST.
    if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

// Opens the named pipe at path, never through a link and never anything else;
// -1 with errno set otherwise.
int open_fifo(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens an entry of the control folder as a fresh named pipe; answers the
// descriptor or -1 with errno set.
int remake_and_open_fifo(const std::string& path, int flags) {
    remove_entry(path);
    if (int err = make_fifo(path); err != 0) {
        errno = err;
        return -1;
    }
    return open_fifo(path, flags);
}

}  // namespace

std::string snapshot_dir_name(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "ck%03lld", static_cast<long long>(n));
    return buf;
}

std::string snapshot_dir(const std::string& control_dir, int64_t n) {
    return join_path(control_dir, snapshot_dir_name(n));
}

std::string holder_pipe_path(const std::string& control_dir, int64_t n) {
    return join_path(control_dir, "cmd" + std::to_string(n));
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void make_control_dir(const std::string& control_dir) {
    if (control_dir.empty() || has_nul(control_dir)) return;
    std::error_code ec;
    std::filesystem::create_directories(control_dir, ec);
    int fd = ::open(control_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid()) ::fchmod(fd, 0700);
    ::close(fd);
}

void touch_used_file(const std::string& control_dir) {
    // A new empty file: its time is the build's, and a link there empties nothing.
    write_own_file(join_path(control_dir, "used"), "");
}

void create_pause_file(const std::string& control_dir) {
    int fd = open_own_file(join_path(control_dir, PAUSE_FILE_NAME), O_WRONLY | O_APPEND | O_CREAT);
    if (fd >= 0) ::close(fd);
}

int make_fifo(const std::string& path) {
    if (has_nul(path)) return EINVAL;
    if (::mkfifo(path.c_str(), 0600) != 0) return errno;
    // mkfifo's mode passes through the umask; a stricter umask must not leave the
    // program unable to open its own pipe, and a looser one is never allowed.
    ::chmod(path.c_str(), 0600);
    return 0;
}

bool open_control_pipes(const std::string& control_dir, bool fresh, ControlPipes& pipes,
                        std::string& error) {
    close_control_pipes(pipes);
    auto fail = [&](int err) {
        close_control_pipes(pipes);
        error = os_error_text(err);
        return false;
    };

    pipes.ev_fd = remake_and_open_fifo(join_path(control_dir, "ev"), O_RDWR | O_NONBLOCK);
    if (pipes.ev_fd < 0) return fail(errno);

    // Holders of earlier builds write their continuations' output to the existing
    // "out", so it is made anew only when no holder survives (a fresh build).
    // Anything but a named pipe there (a link, a file) is made anew: engines must
    // never write their output through it.
    std::string out = join_path(control_dir, "out");
    struct stat st;
    if (fresh || (::lstat(out.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))) remove_entry(out);
    if (::lstat(out.c_str(), &st) != 0) {
        if (int err = make_fifo(out); err != 0) return fail(err);
    }
    pipes.out_fd = open_fifo(out, O_RDWR | O_NONBLOCK);
    if (pipes.out_fd < 0) return fail(errno);

    pipes.go_fd = remake_and_open_fifo(join_path(control_dir, "go"), O_RDWR);
    if (pipes.go_fd < 0) return fail(errno);
    return true;
}

void close_control_pipes(ControlPipes& pipes) {
    close_fd_if_open(pipes.ev_fd);
    close_fd_if_open(pipes.out_fd);
    close_fd_if_open(pipes.go_fd);
}

// ---- Events ---------------------------------------------------------------

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that INT64_MIN reads.
    int64_t v = 0;
    constexpr int64_t kMin = INT64_MIN;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // kMin / 10 is -922337203685477580 and kMin % 10 is -8, so at that value the digits 0 to 8
        // still fit and 9 is refused before the multiplication can overflow.
        if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        // 9223372036854775808 without a minus reaches kMin, whose positive counterpart does not
        // exist in 64 bits.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

std::vector<std::string> event_words(std::string_view line) {
    return split_unicode_ws(utf8_lossy(line));
}

std::optional<int64_t> word_as_i64(const std::vector<std::string>& words, size_t i) {
    if (i >= words.size()) return std::nullopt;
    return parse_signed_decimal(words[i]);
}

// Picks by the first word and ignores words beyond those it reads. "pause x 812" gives pause 0,
// engine 812 and holder 0, while "pause 3" gives monostate, because the engine's pid is missing.
EngineEvent parse_event(const std::vector<std::string>& words) {
    if (words.empty()) return std::monostate{};
    const std::string& kind = words[0];
    if (kind == "pause") {
        auto engine = word_as_i64(words, 2);
        if (!engine) return std::monostate{};
        return PauseEvent{word_as_i64(words, 1).value_or(0), *engine, word_as_i64(words, 3).value_or(0)};
    }
    if (kind == "exit") {
        auto pid = word_as_i64(words, 1);
        if (!pid) return std::monostate{};
        ExitEvent e;
        e.pid = *pid;
        // A value outside 32 bits is not cut down: "exit 812 4294967296" keeps the default status
        // 1 instead of becoming 0.
        if (auto st = word_as_i64(words, 2); st && *st >= INT32_MIN && *st <= INT32_MAX)
            e.status = static_cast<int32_t>(*st);
        return e;
    }
    if (kind == "held") {
        auto n = word_as_i64(words, 1);
        auto pid = word_as_i64(words, 2);
        if (!n || !pid) return std::monostate{};
        return HeldEvent{*n, *pid};
    }
    if (kind == "resumed") {
        auto n = word_as_i64(words, 1);
        // The third word must be present but need not read: "resumed 2" counts as a cut line,
        // "resumed 2 x" gives pid 0.
        if (!n || words.size() < 3) return std::monostate{};
        return ResumedEvent{*n, word_as_i64(words, 2).value_or(0)};
    }
    return std::monostate{};
}

// ---- Commands -------------------------------------------------------------

std::string SaveCommand::line() const {
    return "save " + std::to_string(limit) + " " + std::to_string(level) + " " + image_path + "\n";
}

std::string ResumeCommand::line() const {
    if (!stdin_path) return "resume\n";
    return "resume " + *stdin_path + "\n";
}

bool command_line_ok(std::string_view line) {
    if (line.empty() || line.back() != '\n') return false;
    std::string_view body = line.substr(0, line.size() - 1);
    // With its LF a line has at most 2048 bytes, below Linux's PIPE_BUF of 4096, so a pipe takes
    // it in one piece and the lines of several writers do not interleave.
    if (body.size() > MAX_COMMAND_LINE) return false;
    return body.find('\n') == std::string_view::npos && body.find('\0') == std::string_view::npos;
}

namespace {

// Writes all bytes; on a full non-blocking pipe waits up to a second for room.
bool write_fully(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The limit applies to each wait, not to the whole write, and starts again when a
            // signal interrupts poll. An answer of 0 is the timeout; POLLERR on a write end means
            // that no reader is left.
            struct pollfd pfd = {fd, POLLOUT, 0};
            int r;
            do {
                r = ::poll(&pfd, 1, 1000);
            } while (r < 0 && errno == EINTR);
            if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool send_go(int go_fd) {
    if (go_fd < 0) return false;
    return write_fully(go_fd, GoCommand{}.line());
}

int open_holder_pipe(const std::string& control_dir, int64_t n, std::string* error) {
    std::string path = holder_pipe_path(control_dir, n);
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return -1;
    };
    // Only a pipe has a holder behind it; never append commands to a plain file,
    // nor write them through a link.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) return fail(path + " is not a FIFO");
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return fail(path + " is not a FIFO");
    }
    return fd;
}

bool write_command(int fd, std::string_view line) {
    if (fd < 0 || !command_line_ok(line)) return false;
    return write_fully(fd, line);
}

bool send_holder_command(const std::string& control_dir, int64_t n, std::string_view line) {
    if (!command_line_ok(line)) return false;
    int fd = open_holder_pipe(control_dir, n);
    if (fd < 0) return false;
    // Success means that the pipe took the bytes, not that the holder has read them.
    bool ok = write_command(fd, line);
    ::close(fd);
    return ok;
}

// ---- The file "missing" ---------------------------------------------------

std::optional<MissingRecord> parse_missing_record(std::string_view line) {
    // Cut first, so that "2\t\r" counts as having no name. Only the first tab separates; later
    // ones belong to the name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) return std::nullopt;
    auto counter = parse_signed_decimal(line.substr(0, tab));
    if (!counter) return std::nullopt;
    return MissingRecord{*counter, std::string(line.substr(tab + 1))};
}

std::vector<MissingRecord> parse_missing_records(std::string_view text) {
    std::vector<MissingRecord> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (auto r = parse_missing_record(text.substr(start, end - start))) out.push_back(std::move(*r));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

std::string segment_of_counter(int64_t counter) {
    if (counter == 0) return "pre";
    if (counter == 1) return "body";
    // Widened before the subtraction, which would overflow for INT64_MIN in 64 bits. Counter 4
    // gives "3".
    return int128_text(static_cast<__int128>(counter) - 1);
}

int64_t segment_ordinal(std::string_view name) {
    if (name == "pre") return 0;
    if (name == "body") return 1;
    std::optional<int64_t> n = parse_signed_decimal(name);
    if (!n || *n == INT64_MAX) return 1;
    return *n + 1;
}
