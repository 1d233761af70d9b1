// The cache folder layout and the per-document build lock.
#include "common/cache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/files.h"
#include "common/utf8.h"
#include "messages/messages.h"
#include "sha256/sha256.h"

std::optional<std::string> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    std::string home = found->pw_dir ? found->pw_dir : "";
    if (home.empty() || home[0] != '/' || !is_valid_utf8(home)) return std::nullopt;
    return home;
}

std::string cache_root() {
    std::string raw;
    if (auto xdg = env_utf8_nonempty("XDG_CACHE_HOME")) {
        raw = join_path(*xdg, "quorvel");
    } else if (auto home = env_utf8_nonempty("HOME")) {
        raw = join_path(join_path(*home, ".cache"), "quorvel");
    } else if (auto home = account_home()) {
        // Without HOME (cron, a service, env -i) the account's own home, as other
        // programs that follow the XDG folders do, rather than the root folder.
        raw = join_path(join_path(*home, ".cache"), "quorvel");
    } else {
        raw = "/.cache/quorvel";
    }
    // One absolute, normalised spelling, so prefix tests against recorder paths
    // (which are normalised) agree whatever "//" or "/./" the variable holds.
    return normalize_path(join_path(current_dir_string(), raw));
}

std::string sanitize_name(const std::string& name) {
    if (name.empty()) return "_";
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        const char c = name[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-' || c == '.';
        out.push_back(keep ? c : '_');
        // A whole character becomes one "_"; a byte that starts no valid character counts alone.
        const size_t n = utf8_char_len(name, i);
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string cache_name(const std::string& name) {
    constexpr size_t MAX = 64;
    std::string s = sanitize_name(name);  // ASCII only: characters are bytes
    if (s.size() > MAX) s.resize(MAX);
    return s;
}

std::string doc_cache_dir(const std::string& dir, const std::string& name) {
    const std::string key = join_path(canonical_path(dir), name);
    const std::string hex12 = sha256_hex(key).substr(0, 12);
    return join_path(join_path(cache_root(), "docs"), cache_name(name) + "-" + hex12);
}

std::string control_dir(const std::string& dir, const std::string& name) {
    return join_path(doc_cache_dir(dir, name), cache_name(name) + "-snap");
}

namespace {

// The system's reason for an error number, lower-cased ("permission denied").
std::string lower_error(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<std::string> cache_dir_problem(const std::string& cache_dir) {
    auto why = [](int err) { return std::optional<std::string>(lower_error(err)); };
    const std::string path = join_path(cache_dir, ".write-test-" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return why(errno);
    // One block, so that a full file system shows.
    static const char block[4096] = {};
    size_t done = 0;
    int err = 0;
    while (done < sizeof block) {
        const ssize_t n = ::write(fd, block + done, sizeof block - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    ::unlink(path.c_str());
    if (err != 0) return why(err);
    return std::nullopt;
}

namespace {

void make_dirs(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && path[i - 1] != '/') ::mkdir(path.substr(0, i).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
}

bool starts_with_dir(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

namespace {

// The folders of the cache that hold path, from the root down, as ensure_private_dir
// treats them.
std::vector<std::string> folders_holding(const std::string& path) {
    const std::string root = cache_root();
    const std::string docs = join_path(root, "docs");
    if (starts_with_dir(path, docs)) return {root, docs, path};
    if (starts_with_dir(path, root)) return {root, path};
    return {path};
}

// Opens a folder (following a final link only when asked); -1 with errno set otherwise.
int open_folder(const std::string& dir, bool follow_link) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
}

}  // namespace

void ensure_private_dir(const std::string& path) {
    const std::string root = cache_root();
    for (const auto& d : folders_holding(path)) {
        make_dirs(d);
        // Through the descriptor: a name swapped for a link in between changes nothing
        // outside. A folder of someone else's is not ours to change, nor to make
        // anything in.
        const int fd = open_folder(d, d == root || !starts_with_dir(d, root));
        if (fd < 0) continue;
        struct stat st;
        const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
        if (ours && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
        ::close(fd);
        if (!ours) return;
    }
}

std::optional<std::string> untrusted_folder_reason(const std::string& dir, bool follow_link) {
    struct stat st;
    if (!follow_link && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "it is a symbolic link";
    const int fd = open_folder(dir, follow_link);
    if (fd < 0) {
        const int err = errno;
        // Not a folder itself, or not there at all (a file in its path: "not a directory").
        if (err == ENOTDIR && ::stat(dir.c_str(), &st) == 0) return "it is not a folder";
        return lower_error(err);
    }
    const bool ok = ::fstat(fd, &st) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return lower_error(err);
    // The real user: a set-user-id start must not make another user's folder ours.
    if (st.st_uid != ::getuid()) return "it belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 022) != 0) return "other users can write to it";
    return std::nullopt;
}

std::optional<FolderProblem> cache_folder_problem(const std::string& path) {
    const std::string root = cache_root();
    for (const auto& d : folders_holding(path)) {
        const bool follow = d == root || !starts_with_dir(d, root);
        if (std::optional<std::string> why = untrusted_folder_reason(d, follow)) return FolderProblem{d, *why};
    }
    return std::nullopt;
}

namespace {

int flock_retry(int fd, int op) {
    int r;
    do r = ::flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

// The lock descriptor lives to the end of the process; the kernel releases the lock then.
int BUILD_LOCK_FD = -1;

}  // namespace

bool acquire_build_lock(const std::string& cache_dir, const std::string& label) {
    const std::string path = join_path(cache_dir, "lock");
    bool announced = false;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) ensure_private_dir(cache_dir);  // "--clean" may have removed it meanwhile
        // Never truncated: a link put in its place must not empty the file it names.
        const int fd = open_own_file(path, O_WRONLY | O_CREAT);
        if (fd < 0) return false;
        if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                BUILD_LOCK_FD = fd;
                return false;
            }
            if (!announced) {
                queue_message(fill_template("another build of {file} is running; waiting for it to finish.",
                                            {{"file", label}}));
                flush_messages();
                announced = true;
            }
            if (flock_retry(fd, LOCK_EX) != 0) {
                BUILD_LOCK_FD = fd;
                return false;
            }
        }
        // The holder we waited for may have removed the file (a "--clean"); a lock on an
        // unlinked file excludes nobody, so lock whatever the path names now.
        struct stat held, now;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            BUILD_LOCK_FD = fd;
            return true;
        }
        ::close(fd);
    }
}
