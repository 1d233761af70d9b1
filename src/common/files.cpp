// Path strings, folder listing and whole-file reads and writes.
#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.h"
#include "messages/messages.h"

// Answers "." when the folder cannot be told, so callers always get a usable path. The buffer
// doubles on ERANGE until a buffer larger than 1 MiB has failed too.
std::string current_dir_string() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return utf8_lossy(buf);
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
}

// Compares text only, so both paths should be normalised alike and dir should have no trailing
// slash. The slash check keeps "/a/bc" out of "/a/b", and a folder is not inside itself.
bool is_inside_dir(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string strip_dir_prefix(const std::string& path, const std::string& dir) {
    return is_inside_dir(path, dir) ? path.substr(dir.size() + 1) : path;
}

// An absolute b wins over a. An empty a does not mean the working folder: "" and "x" give "/x".
std::string join_path(const std::string& a, const std::string& b) {
    if (!b.empty() && b[0] == '/') return b;
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

// Works on the text alone, so ".." removes the name before it even where that name is a link.
// "/a/./b/../c" gives "/a/c", "/.." gives "/", "a/.." gives "." and "../x" stays. The parts are
// views into path and are copied only when out is built.
std::string normalize_path(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> kept;
    std::string_view rest(path);
    while (true) {
        const size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            // A ".." that has nothing to cancel is kept in a relative path, since it still climbs;
            // at the root of an absolute one it is dropped.
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
        } else {
            kept.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    if (absolute) out = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('/');
        out.append(kept[i]);
    }
    if (out.empty()) out = ".";
    return out;
}

std::string canonical_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
        std::string out = utf8_lossy(real);
        std::free(real);
        return out;
    }
    // realpath fails for a path that does not exist, among others; the answer is then absolute but
    // with its links unresolved.
    return normalize_path(join_path(current_dir_string(), path));
}

namespace {
bool is_executable_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Any of the three execute bits will do, so a match may still not be executable by this user.
    // Folders, which usually carry these bits, are ruled out.
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

// A name with a slash is taken as a path and not searched for. An empty element of the list means
// the working folder: "/bin::/opt" tries "/bin/x", "./x" and "/opt/x".
std::optional<std::string> find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    std::string list = env_utf8("PATH").value_or("/bin:/usr/bin");
    size_t start = 0;
    for (;;) {
        const size_t colon = list.find(':', start);
        std::string element = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (element.empty()) element = ".";
        std::string candidate = join_path(element, name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// A folder that cannot be opened gives an empty list, just like an empty one. Names are made valid
// UTF-8, so one with other bytes no longer names its file exactly.
std::vector<std::string> list_dir_sorted(const std::string& dir) {
    std::vector<std::string> names;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    // Only a successful fdopendir takes over the descriptor, which closedir then closes; on
    // failure it is still ours to close.
    if (d == nullptr) {
        ::close(fd);
        return names;
    }
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) break;
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.push_back(utf8_lossy(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Only a dot in the last path part counts, and not its leading dots. "a/b.tar.gz" splits into
// "a/b.tar" and ".gz", while ".bashrc" and "a.b/c" have no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t first = base;
    while (first < name.size() && name[first] == '.') ++first;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < first) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

int open_regular_file(const std::string& path, int flags) {
    struct stat st;
    // Checked before the open, because opening a FIFO or a device can itself block or have
    // effects. A missing file ends here too, so this never creates one, and no mode is passed to
    // open.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // O_NONBLOCK and the second check cover a file swapped for a FIFO in between.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Bytes as text, invalid UTF-8 replaced.
std::optional<std::string> lossy(std::optional<std::string> bytes) {
    if (!bytes) return std::nullopt;
    return utf8_lossy(*bytes);
}

// Reads the open file to its end and closes it; none for -1 (an open that failed).
std::optional<std::string> read_and_close(int fd) {
    if (fd < 0) return std::nullopt;
    struct stat st;
    // The size only serves to reserve memory; the loop reads until end of file, so a file that
    // grows or reports size 0 is still read whole.
    if (::fstat(fd, &st) != 0) st.st_size = 0;
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::string& path) {
    return read_and_close(open_regular_file(path, O_RDONLY));
}

std::optional<std::string> read_text(const std::string& path) { return lossy(read_file_bytes(path)); }

namespace {
// write may take fewer bytes than asked, so it is repeated from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// Writes in place and follows links: the old content is gone once the open succeeds, and a failure
// later leaves a partial file. write_own_file replaces the file in one step instead.
bool write_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes);
    // close stands first so that it runs even when the writing failed; it can also report a write
    // error of its own.
    return ::close(fd) == 0 && ok;
}

// ---- Files in the cache folder ---------------------------------------------

namespace {

// The kind is tested before the owner, so another user's folder is called a folder. The link case
// can only come from lstat, as fstat on an open file never shows one.
std::optional<std::string> odd_kind(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "a special file";
    if (st.st_uid != ::getuid()) return "a file of user " + std::to_string(st.st_uid);
    return std::nullopt;
}

// The entry at path is odd: reported, and answered.
std::optional<std::string> check_odd(const std::string& path) {
    std::optional<std::string> what = odd_cache_entry(path);
    if (what) report_odd_cache_entry(path, *what);
    return what;
}

}  // namespace

std::optional<std::string> odd_cache_entry(const std::string& path) {
    struct stat st;
    // None therefore also means that nothing could be looked at, for example because the entry
    // does not exist.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return odd_kind(st);
}

void report_odd_cache_entry(const std::string& path, const std::string& what) {
    // Kept for the whole process and keyed by path alone, so retries and repeated opens queue one
    // message per path.
    static std::set<std::string> reported;
    if (!reported.insert(path).second) return;
    queue_message(fill_template("{file} in quorvel's cache is {what}, not a regular file of yours; quorvel does not use it.",
                                {{"file", path}, {"what", what}}));
}

// Gives a descriptor of a regular file owned by the user, or -1. The entry can be swapped between
// the look and the open, hence the check on both sides and up to three attempts. With O_CREAT an
// odd entry is unlinked and a new file made; without it the call gives up. A folder is not removed
// by unlink, so it ends in -1.
int open_own_file(const std::string& path, int flags) {
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Looked at before the open too: even a non-blocking open of a pipe
        // would release a writer waiting on it.
        if (check_odd(path)) {
            // Only a file that may be made anew is: the odd entry goes, never its target.
            if (!(flags & O_CREAT) || ::unlink(path.c_str()) != 0) return -1;
        }
        const int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) {
            // These mean a link (refused by O_NOFOLLOW), a FIFO opened for writing without a
            // reader, or a folder opened for writing. The next attempt looks at the entry again
            // and reports it.
            if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;  // swapped meanwhile
            return -1;
        }
        struct stat st;
        // The open descriptor is examined rather than the path, since only this tells what was
        // really opened.
        if (::fstat(fd, &st) == 0) {
            std::optional<std::string> what = odd_kind(st);
            if (!what) return fd;
            report_odd_cache_entry(path, *what);
        }
        ::close(fd);
        if (!(flags & O_CREAT)) return -1;
    }
    return -1;
}

std::optional<std::string> read_own_bytes(const std::string& path) {
    return read_and_close(open_own_file(path, O_RDONLY));
}

std::optional<std::string> read_own_text(const std::string& path) { return lossy(read_own_bytes(path)); }

// Writes a temporary file beside path and renames it over path, so a reader sees the old content
// or the new, never a part. An odd entry is only reported here: the rename replaces a link itself,
// not its target, and fails on a folder.
bool write_own_file(const std::string& path, std::string_view bytes, bool sync) {
    check_odd(path);
    const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());  // a leftover of a process that had our id; never follows a link
    // O_EXCL makes the open fail if anything has appeared under the name since the unlink, so the
    // file written is newly made with mode 0600.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    // Synced before the rename, so that the new name does not come to stand for content that has
    // not reached the disk.
    if (ok && sync) {
        int r;
        do r = ::fsync(fd);
        while (r != 0 && errno == EINTR);
        ok = r == 0;
    }
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// Keeps the same file, unlike write_own_file, so descriptors others hold on it see the new
// content; a failure midway leaves it empty or partial.
bool rewrite_own_file(const std::string& path, std::string_view bytes) {
    const int fd = open_own_file(path, O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    struct stat st;
    // The mode is narrowed before the new bytes go in. Emptying is left to ftruncate rather than
    // O_TRUNC, so that a file open_own_file turns down has not lost its content.
    bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0) &&
              ::ftruncate(fd, 0) == 0 && write_all(fd, bytes);
    return ::close(fd) == 0 && ok;
}

// Reads exactly n bytes at the offset or answers false, also when the file ends earlier; buf may
// then be partly filled. The descriptor's own position does not move.
bool pread_all(int fd, char* buf, size_t n, int64_t at) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool pwrite_all(int fd, std::string_view bytes, int64_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of 0 bytes sets no errno, so one is set for callers that look at it.
            if (r == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

namespace {

// Empties the open folder fd (path names it in the answer) and closes it.
void empty_own_folder(int fd, const std::string& path, std::vector<std::string>& left) {
    // On success the stream owns fd, and the closedir at the end closes it; callers must not close
    // it again.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Read whole first: removing entries while reading may skip some.
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Everything below goes through this descriptor and a bare name, so renaming a folder higher
    // up cannot redirect a removal. path only serves the names put in left.
    const int at = ::dirfd(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(at, name.c_str(), 0);
            continue;
        }
        const std::string sub = path + "/" + name;
        // Another user's folder is not even opened, and O_NOFOLLOW refuses a link put in place of
        // the folder since the fstatat.
        const int child = st.st_uid == ::getuid()
                              ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : -1;
        // Looked at again once open: what is emptied is the folder found, and ours.
        if (child < 0 || ::fstat(child, &st) != 0 || st.st_uid != ::getuid()) {
            if (child >= 0) ::close(child);
            left.push_back(sub);
            continue;
        }
        // The recursion closes child. The removal after it simply fails if something inside was
        // left.
        empty_own_folder(child, sub, left);
        ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(dir);
}

}  // namespace

// Answers the folders that were left because they belong to another user or could not be opened; a
// missing path gives an empty list. Links are removed themselves and never followed.
std::vector<std::string> remove_own_tree(const std::string& path) {
    std::vector<std::string> left;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return left;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return left;
    }
    // The same double check as for subfolders: the owner by path before the open, then again on
    // the descriptor.
    const int fd = st.st_uid == ::getuid() ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        if (fd >= 0) ::close(fd);
        left.push_back(path);
        return left;
    }
    empty_own_folder(fd, path, left);
    ::rmdir(path.c_str());
    return left;
}

// Follows links, as do is_folder and path_exists: a link to a regular file counts, and a dangling
// link is as good as missing.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A path ending in a slash gives an empty name.
std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
