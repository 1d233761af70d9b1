// The cache folder layout and the per-document build lock.
#include "common/cache.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <deque>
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

// The folder that holds path ("/" for "/x" and for "/"); path is absolute and normalised.
std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The names between the slashes, in order.
std::vector<std::string> path_names(const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

std::string of_user(uid_t uid) { return "user " + std::to_string(uid); }

// This user and root: whoever else owns a folder can change it.
bool trusted_owner(uid_t uid) { return uid == ::getuid() || uid == 0; }

// Whether a user besides the owner (and root) belongs to the group: named in it,
// or having it as the primary group. A private group of the owner's alone gives
// no one else its write permission.
bool group_has_others(gid_t gid, uid_t owner) {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct group gr, *found = nullptr;
    int err;
    while ((err = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (err != 0 || found == nullptr) return true;  // an unknown group may hold anyone
    for (char** m = gr.gr_mem; m && *m; ++m) {
        struct passwd* pw = ::getpwnam(*m);
        if (pw == nullptr || (pw->pw_uid != owner && pw->pw_uid != 0)) return true;
    }
    bool others = false;
    ::setpwent();
    while (struct passwd* pw = ::getpwent())
        if (pw->pw_gid == gid && pw->pw_uid != owner && pw->pw_uid != 0) {
            others = true;
            break;
        }
    ::endpwent();
    return others;
}

// Whether a user besides the owner and root may write to the folder through its
// group class: the owning group, or with an access ACL, the named users and
// groups it lists (the group bits are then the ACL's mask).
bool group_class_lets_others_write(const std::string& path, const struct stat& st) {
    if ((st.st_mode & S_IWGRP) == 0) return false;
    unsigned char acl[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (n < 0) return errno == ERANGE || group_has_others(st.st_gid, st.st_uid);
    constexpr uint16_t USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, WRITE = 0x02;
    // Little-endian: a 4-byte version, then entries of tag (2), permissions (2) and id (4).
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(acl[at] | acl[at + 1] << 8); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8) {
        if ((u16(at + 2) & WRITE) == 0) continue;
        const uint16_t tag = u16(at);
        const uint32_t id = u32(at + 4);
        if (tag == USER && id != st.st_uid && id != 0) return true;
        if (tag == GROUP_OBJ && group_has_others(st.st_gid, st.st_uid)) return true;
        if (tag == GROUP && group_has_others(id, st.st_uid)) return true;
    }
    return false;
}

// Why a user besides this one and root could add, remove or rename the entries
// of the folder at path; none when no one could.
std::optional<std::string> others_can_change(const std::string& path, const struct stat& st) {
    if (!trusted_owner(st.st_uid)) return "it belongs to " + of_user(st.st_uid);
    if ((st.st_mode & S_IWOTH) != 0 || group_class_lets_others_write(path, st)) return "other users can write to it";
    return std::nullopt;
}

}  // namespace

std::optional<FolderProblem> way_problem(const std::string& path, bool create) {
    const std::string absolute = path.empty() || path[0] != '/' ? join_path(current_dir_string(), path) : path;
    std::deque<std::string> rest;
    for (std::string& name : path_names(absolute)) rest.push_back(std::move(name));
    std::string at = "/";  // the folder reached, a real path
    struct stat at_st;
    if (::lstat("/", &at_st) != 0) return FolderProblem{"/", lower_error(errno)};
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at = parent_dir(at);
            if (::lstat(at.c_str(), &at_st) != 0) return FolderProblem{at, lower_error(errno)};
            continue;
        }
        const std::string next = join_path(at, name);
        const std::optional<std::string> open_to_others = others_can_change(at, at_st);
        // In a sticky folder of this user's or root's only the owner of an entry
        // may remove or rename it; in any other open folder anything may change.
        if (open_to_others && ((at_st.st_mode & S_ISVTX) == 0 || !trusted_owner(at_st.st_uid)))
            return FolderProblem{at, *open_to_others};
        if (create) ::mkdir(next.c_str(), 0777);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) return FolderProblem{next, lower_error(errno)};
        if (open_to_others && !trusted_owner(st.st_uid))
            return FolderProblem{next, S_ISLNK(st.st_mode) ? "it is a symbolic link of " + of_user(st.st_uid)
                                                           : "it belongs to " + of_user(st.st_uid)};
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return FolderProblem{next, lower_error(ELOOP)};
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                return FolderProblem{next, "it changed while quorvel looked at it"};
            target.resize(static_cast<size_t>(n));
            std::vector<std::string> names = path_names(target);
            rest.insert(rest.begin(), names.begin(), names.end());
            if (!target.empty() && target[0] == '/') {
                at = "/";
                if (::lstat("/", &at_st) != 0) return FolderProblem{"/", lower_error(errno)};
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return FolderProblem{next, "it is not a folder"};
        at = next;
        at_st = st;
    }
    return std::nullopt;
}

namespace {

// Opens a folder (following a final link only when asked); -1 with errno set otherwise.
int open_folder(const std::string& dir, bool follow_link) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
}

// The names of path below root (path lies under it).
std::vector<std::string> names_below(const std::string& path, const std::string& root) {
    return path_names(path.substr(root.size() + 1));
}

// Makes the root (with the folders above it, where that is safe) and opens it:
// the user's own folder, made private, or the folder a link of the user's own
// names, as it is. -1 when it cannot be used.
int open_private_root(const std::string& root) {
    if (way_problem(root, true)) return -1;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0 || st.st_uid != ::getuid()) return -1;
    const bool link = S_ISLNK(st.st_mode);
    const int fd = open_folder(root, link);
    if (fd < 0) return -1;
    // Through the descriptor: a name swapped in between changes nothing outside.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    // The folder a link names is the user's to set up; only quorvel's own is made private.
    if (!link && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
    return fd;
}

}  // namespace

void ensure_private_dir(const std::string& path) {
    const std::string root = cache_root();
    const bool inside = is_inside_dir(path, root);
    int fd = open_private_root(inside ? root : path);
    if (fd < 0 || !inside) {
        if (fd >= 0) ::close(fd);
        return;
    }
    const std::vector<std::string> names = names_below(path, root);
    for (size_t i = 0; i < names.size(); ++i) {
        // Made and opened relative to the folder above, never through a link.
        ::mkdirat(fd, names[i].c_str(), 0777);
        const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        struct stat st;
        // A folder of someone else's is not ours to change, nor to make anything in.
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) break;
        // "docs" and the folder asked for; those between keep the mode they were made with.
        const bool treat = i + 1 == names.size() || (i == 0 && names[0] == "docs");
        if (treat && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
    }
    if (fd >= 0) ::close(fd);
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
    if (st.st_uid != ::getuid()) return "it belongs to " + of_user(st.st_uid);
    if ((st.st_mode & 022) != 0) return "other users can write to it";
    return std::nullopt;
}

std::optional<FolderProblem> cache_root_problem(const std::string& root) {
    struct stat st;
    // Said first, and of the root itself: it is what the user set up, or someone else did.
    if (::lstat(root.c_str(), &st) == 0 && st.st_uid != ::getuid())
        return FolderProblem{root, S_ISLNK(st.st_mode) ? "it is a symbolic link of " + of_user(st.st_uid)
                                                       : "it belongs to " + of_user(st.st_uid)};
    if (std::optional<FolderProblem> way = way_problem(root)) return way;
    if (std::optional<std::string> why = untrusted_folder_reason(root, true)) return FolderProblem{root, *why};
    return std::nullopt;
}

std::optional<FolderProblem> cache_folder_problem(const std::string& path) {
    const std::string root = cache_root();
    if (!is_inside_dir(path, root)) return cache_root_problem(path);
    if (std::optional<FolderProblem> problem = cache_root_problem(root)) return problem;
    std::string dir = root;
    for (const std::string& name : names_below(path, root)) {
        dir = join_path(dir, name);
        if (std::optional<std::string> why = untrusted_folder_reason(dir, false)) return FolderProblem{dir, *why};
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
