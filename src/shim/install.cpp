#include "shim/install.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cache.h"
#include "common/files.h"
#include "common/utf8.h"
#include "messages/messages.h"
#include "sha256/sha256.h"

// Laid down by the build from the compiled shared objects (preload/CMakeLists.txt).
extern "C" {
extern const unsigned char quorvelsnap_bytes[];
extern const unsigned char quorvelsnap_bytes_end[];
extern const unsigned char quorvelwatch_bytes[];
extern const unsigned char quorvelwatch_bytes_end[];
}

namespace {

constexpr const char* kSnapName = "quorvelsnap";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and answers whether the close succeeded.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Opens the fallback folder, creating it first, and answers its descriptor only
// when it is a real folder (no symbolic link) of this user with no access for
// anyone else. A folder of ours left open to others is closed through the
// descriptor, never through a path that might be swapped for a link.
int open_fallback_dir(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// An installed file that may be used as it is: the user's own regular file that
// nobody else can write to, holding exactly the embedded bytes (a file of the
// right size and other content would run in every engine).
bool usable_existing(int dirfd, const std::string& file, std::string_view bytes) {
    Fd in(::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 022) != 0 || static_cast<size_t>(st.st_size) != bytes.size())
        return false;
    std::string have(bytes.size(), '\0');
    size_t done = 0;
    while (done < have.size()) {
        ssize_t n = ::read(in.get(), have.data() + done, have.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return have == bytes;
}

// Writes the bytes under a temporary name of this process and moves them into
// place with one rename, so a concurrent loader sees no file or a whole one.
bool write_library(int dirfd, const std::string& file, std::string_view bytes) {
    std::string tmp = file + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(dirfd, tmp.c_str(), 0);
    Fd out(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0755));
    if (out.get() < 0) return false;
    bool ok = write_all(out.get(), bytes) && fsync_retry(out.get()) &&
              ::renameat(dirfd, tmp.c_str(), dirfd, file.c_str()) == 0;
    ok = out.close() && ok;
    if (!ok) ::unlinkat(dirfd, tmp.c_str(), 0);
    return ok;
}

}  // namespace

std::optional<std::string_view> embedded_library(std::string_view name) {
    if (name == kSnapName) {
        return std::string_view(reinterpret_cast<const char*>(quorvelsnap_bytes),
                                static_cast<size_t>(quorvelsnap_bytes_end - quorvelsnap_bytes));
    }
    // Every other name stands for the exec-redirect library.
    return std::string_view(reinterpret_cast<const char*>(quorvelwatch_bytes),
                            static_cast<size_t>(quorvelwatch_bytes_end - quorvelwatch_bytes));
}

std::string library_fallback_dir() { return "/tmp/quorvel-" + std::to_string(::getuid()); }

bool unsuitable_for_preload(std::string_view path) {
    return path.find_first_of(std::string_view("\t\n :", 4)) != std::string_view::npos;
}

std::optional<std::string> install_library_bytes(const std::string& name, std::string_view bytes,
                                                 const std::string& root, const std::string& fallback_dir,
                                                 std::string* why) {
    std::string file = "lib" + name + "-" + sha256_hex(bytes).substr(0, 12) + ".so";
    bool fallback = unsuitable_for_preload(root);
    const std::string& folder = fallback ? fallback_dir : root;
    auto refuse_at = [&](const std::string& dir, const std::string& reason) -> std::optional<std::string> {
        if (why) *why = fill_template("{dir} cannot hold quorvel's libraries: {why}", {{"dir", dir}, {"why", reason}});
        return std::nullopt;
    };
    auto refuse = [&](const std::string& reason) { return refuse_at(folder, reason); };
    // A library found there runs inside every engine: the folder must be the
    // user's alone, and so must every folder the loader passes on its way there.
    int raw;
    if (fallback) {
        raw = open_fallback_dir(fallback_dir);
        if (raw < 0) return refuse(untrusted_folder_reason(fallback_dir, false).value_or("other users can reach it"));
        if (std::optional<FolderProblem> way = way_problem(fallback_dir)) {
            ::close(raw);
            return refuse_at(way->dir, way->why);
        }
    } else {
        ensure_private_dir(root);
        if (std::optional<FolderProblem> problem = cache_root_problem(root))
            return refuse_at(problem->dir, problem->why);
        raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    Fd dir(raw);
    if (dir.get() < 0) return refuse(std::strerror(errno));
    std::string path = join_path(folder, file);
    if (usable_existing(dir.get(), file, bytes)) return path;
    if (!write_library(dir.get(), file, bytes)) return std::nullopt;
    return path;
}

std::optional<std::string> install_library(const std::string& name, std::string* why) {
    if (name == kSnapName) {
        const char* shim = std::getenv("QUORVEL_SHIM");
        if (shim != nullptr && *shim != '\0') {
            std::string_view value(shim);
            // A name that is not UTF-8 could not be handed on unchanged, and LD_PRELOAD
            // would split one with a blank or a colon into other files.
            if (!is_valid_utf8(value) || unsuitable_for_preload(value) ||
                !is_regular_file(std::string(value))) {
                if (why) *why = "QUORVEL_SHIM names no regular file that LD_PRELOAD can carry";
                return std::nullopt;
            }
            return std::string(value);
        }
    }
    auto bytes = embedded_library(name);
    if (!bytes) return std::nullopt;
    return install_library_bytes(name, *bytes, cache_root(), library_fallback_dir(), why);
}
