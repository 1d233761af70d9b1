/*
 * Checks how the embedded preload libraries are written to disk and which places are refused for
 * them. A library goes into the cache root under a name made from its own hash, or into a private
 * fallback folder when the root's path has characters LD_PRELOAD cannot carry. The tests plant
 * folders, links and files with chosen owners and modes, run the install, then compare the
 * returned path, the reason text, the bytes, the mode and the inode. Cases that need another
 * user's files run only as root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sha256/sha256.h"
#include "shim/install.h"

#include "files_test_util.h"

namespace fs = std::filesystem;

namespace {

// Sets (or unsets) an environment variable for the life of the object.
class EnvVar {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // name is kept as a pointer, so it must outlive the object; the callers pass literals.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty if the variable was not set before, in which case the destructor unsets it again.
    std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are written on return.
// An existing file is truncated in place and keeps its inode and mode, and a later chmod sets the
// mode a test needs.
void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. On failure the test
// is marked failed and a zeroed struct comes back.
struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The literal is split because E is a hex digit and would otherwise be read as part of \x7f.
const std::string kBytes = "\x7f" "ELF pretend library bytes\n";

// The first 12 hex digits of the SHA-256 are part of the name, so libraries with different bytes
// get different file names and can lie side by side.
std::string expected_name(const std::string& name, const std::string& bytes) {
    return "lib" + name + "-" + sha256_hex(bytes).substr(0, 12) + ".so";
}

}  // namespace

TEST(EmbeddedLibrary, BothAreTheBuiltSharedObjects) {
    struct Case {
        const char* name;
        const char* built;
    } cases[] = {
        {"quorvelsnap", QUORVEL_SNAP_LIB},
        {"quorvelwatch", QUORVEL_WATCH_LIB},
        {"any other name", QUORVEL_WATCH_LIB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = embedded_library(c.name);
        ASSERT_TRUE(bytes.has_value());
        // An assertion that stops the test, because the byte at index 16 is read below.
        ASSERT_GT(bytes->size(), 64u);
        EXPECT_EQ(bytes->substr(0, 4), std::string_view("\x7f" "ELF", 4));
        EXPECT_EQ((*bytes)[16], 3) << "not a shared object (e_type ET_DYN)";
        EXPECT_EQ(*bytes, slurp(c.built));
    }
}

TEST(InstallLibrary, WritesTheEmbeddedBytesIntoTheCacheRoot) {
    TempDir t;
    EnvVar xdg("XDG_CACHE_HOME", t.path());
    EnvVar shim("QUORVEL_SHIM", std::nullopt);
    auto bytes = embedded_library("quorvelsnap");
    ASSERT_TRUE(bytes);
    auto path = install_library("quorvelsnap");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, t.path("quorvel/" + expected_name("quorvelsnap", std::string(*bytes))));
    EXPECT_EQ(slurp(*path), *bytes);
    EXPECT_EQ(stat_of(t.path("quorvel")).st_mode & 0777, 0700u);
    // A second install finds the file and answers the same path.
    EXPECT_EQ(install_library("quorvelsnap"), path);
}

TEST(InstallLibrary, ShimVariable) {
    TempDir t;
    EnvVar xdg("XDG_CACHE_HOME", t.path());
    spit(t.path("my.so"), "mine");
    spit(t.path("my lib.so"), "mine");
    spit(t.path("my\xff.so"), "mine");
    fs::create_directory(t.path("folder"));
    struct Case {
        const char* name;
        std::optional<std::string> shim;
        std::string lib;
        // Without a value the install must fail. An empty string asks for a path that starts with
        // the built-in library's name, as its hash part depends on the build.
        std::optional<std::string> want;  // "" : the built-in library's path
    };
    const Case cases[] = {
        {"regular file is used as is", t.path("my.so"), "quorvelsnap", t.path("my.so")},
        {"missing file", t.path("nothing.so"), "quorvelsnap", std::nullopt},
        {"a folder", t.path("folder"), "quorvelsnap", std::nullopt},
        {"empty counts as unset", std::string(), "quorvelsnap", ""},
        {"LD_PRELOAD would split it", t.path("my lib.so"), "quorvelsnap", std::nullopt},
        {"not UTF-8", t.path("my\xff.so"), "quorvelsnap", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar shim("QUORVEL_SHIM", c.shim);
        auto got = install_library(c.lib);
        if (c.want && c.want->empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->rfind(t.path("quorvel/libquorvelsnap-"), 0), 0u) << *got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    // Only the snapshot library can be replaced.
    EnvVar shim("QUORVEL_SHIM", t.path("my.so"));
    EXPECT_NE(install_library("quorvelwatch"), std::optional<std::string>(t.path("my.so")));
}

TEST(InstallLibrary, ExistingFileWithTheBytesIsKeptOtherwiseReplaced) {
    TempDir t;
    std::string root = t.path("cache");
    std::string file = root + "/" + expected_name("quorvelsnap", kBytes);
    fs::create_directories(root);

    // The very bytes: taken as it is.
    spit(file, std::string(kBytes));
    ::chmod(file.c_str(), 0755);
    // The inode tells a kept file from a rewritten one, which the equal bytes could not.
    ino_t before = stat_of(file).st_ino;
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("fb")), file);
    EXPECT_EQ(stat_of(file).st_ino, before);

    // Same size, other content (it would run inside every engine): replaced.
    std::string same_size(kBytes.size(), 'x');
    fs::remove(file);
    spit(file, same_size);
    before = stat_of(file).st_ino;
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("fb")), file);
    EXPECT_EQ(slurp(file), kBytes);
    // The new file is made while the old one still exists, so the two cannot share an inode
    // number. Deleting first could let the number be used again.
    EXPECT_NE(stat_of(file).st_ino, before);

    // Another size: replaced through a rename, so a process that mapped the old file keeps it.
    spit(file, "short");
    before = stat_of(file).st_ino;
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("fb")), file);
    EXPECT_EQ(slurp(file), kBytes);
    EXPECT_NE(stat_of(file).st_ino, before);
    EXPECT_EQ(stat_of(file).st_mode & 0111, 0111u);
    // No temporary file is left behind.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(root)) (void)e, ++entries;
    // Just the library itself is in the folder after three installs.
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(fs::exists(t.path("fb")));
}

TEST(InstallLibrary, RootThatCannotBeWrittenGivesNone) {
    TempDir t;
    spit(t.path("plainfile"), "x");
    // The path has no character that calls for the fallback, so the failure is final: fb is not
    // used in place of a root that is a plain file.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("plainfile"), t.path("fb")),
              std::nullopt);
}

TEST(InstallLibrary, UnsuitableCacheRootUsesThePrivateFallbackFolder) {
    EXPECT_EQ(library_fallback_dir(), "/tmp/quorvel-" + std::to_string(getuid()));
    for (const char* bad : {"a b", "a:b", "a\tb", "a\nb"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        TempDir t;
        std::string root = t.path(bad);
        std::string fb = t.path("fb");
        // The loader splits LD_PRELOAD at blanks and colons, so a path holding one could not be
        // passed on whole.
        auto got = install_library_bytes("quorvelsnap", kBytes, root, fb);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, fb + "/" + expected_name("quorvelsnap", kBytes));
        EXPECT_EQ(slurp(*got), kBytes);
        EXPECT_EQ(stat_of(fb).st_mode & 0777, 0700u);
        EXPECT_FALSE(fs::exists(root)) << "the unsuitable root was created";
    }
}

TEST(InstallLibrary, HostileFallbackFolderIsRefused) {
    TempDir t;
    // The blank makes the root unsuitable and steers each install below to the folder given as
    // fallback.
    const std::string root = t.path("with blank");
    fs::create_directory(t.path("elsewhere"));

    // A symbolic link in place of the folder: nothing is written through it.
    ::chmod(t.path("elsewhere").c_str(), 0755);
    fs::create_directory_symlink(t.path("elsewhere"), t.path("link"));
    std::string why;
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("link"), &why), std::nullopt);
    EXPECT_EQ(why, t.path("link") + " cannot hold quorvel's libraries: it is a symbolic link");
    EXPECT_TRUE(fs::is_empty(t.path("elsewhere")));
    // An own folder open to others is set to 0700, and a chmod through the link would do that to
    // the target. The mode still being 0755 shows that the link was not followed.
    EXPECT_EQ(stat_of(t.path("elsewhere")).st_mode & 0777, 0755u) << "the link's target was chmod'ed";

    // Not a folder at all.
    spit(t.path("afile"), "x");
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("afile")), std::nullopt);
    EXPECT_EQ(slurp(t.path("afile")), "x");

    // Someone else's folder (needs root to set up).
    if (getuid() == 0) {
        fs::create_directory(t.path("theirs"));
        ASSERT_EQ(::chown(t.path("theirs").c_str(), 65534, 65534), 0);
        ::chmod(t.path("theirs").c_str(), 0777);
        EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("theirs"), &why), std::nullopt);
        EXPECT_TRUE(fs::is_empty(t.path("theirs")));
        EXPECT_EQ(why, t.path("theirs") + " cannot hold quorvel's libraries: it belongs to user 65534");
        EXPECT_EQ(stat_of(t.path("theirs")).st_mode & 0777, 0777u) << "another user's folder was chmod'ed";
    }
}

// The cache root is trusted no more than the fallback: a library found in a
// folder another user made (or can write to) would run as the builder.
TEST(InstallLibrary, CacheRootOfAnotherUserIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
    TempDir t;
    // No blank in this path, so the root itself is judged and not the fallback.
    const std::string root = t.path("quorvel");
    fs::create_directory(root);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    ::chmod(root.c_str(), 0777);
    const std::string file = root + "/" + expected_name("quorvelsnap", kBytes);
    spit(file, "planted");
    std::string why;
    // A foreign owner ends the install; it does not move on to fb. The planted file and the
    // folder's mode stay as they were.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("fb"), &why), std::nullopt);
    EXPECT_EQ(why, root + " cannot hold quorvel's libraries: it belongs to user 65534");
    EXPECT_EQ(slurp(file), "planted");
    EXPECT_EQ(stat_of(root).st_mode & 0777, 0777u);
    // The user's own root, left open to others, is made private and used.
    ASSERT_EQ(::chown(root.c_str(), getuid(), getgid()), 0);
    // The mode is still 0777 here and the file still holds "planted". With the owner right, the
    // folder is tightened to 0700 and the file replaced, as its bytes do not match.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, root, t.path("fb")), file);
    EXPECT_EQ(stat_of(root).st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(file), kBytes);
}

// The loader walks every folder on the way to the library: one that another
// user can write to could be swapped between the check and the load.
TEST(InstallLibrary, AFolderOtherUsersCanWriteToOnTheWayIsRefused) {
    TempDir t;
    fs::create_directory(t.path("open"));
    ASSERT_EQ(::chmod(t.path("open").c_str(), 0777), 0);
    std::string why;
    // The parent is refused before anything is made in it, so "open" stays empty. The reason names
    // the parent, not the library folder.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("open/quorvel"), t.path("fb"), &why), std::nullopt);
    EXPECT_EQ(why, t.path("open") + " cannot hold quorvel's libraries: other users can write to it");
    EXPECT_TRUE(fs::is_empty(t.path("open")));
    // The blank in the root sends this install to the fallback, whose parents are checked in the
    // same way.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("a b"), t.path("open/fb"), &why), std::nullopt);
    EXPECT_EQ(why, t.path("open") + " cannot hold quorvel's libraries: other users can write to it");
    // With the sticky bit, the user's own folder in it is safe.
    ASSERT_EQ(::chmod(t.path("open").c_str(), 01777), 0);
    // The sticky bit keeps other users from renaming or removing entries they do not own, so the
    // mode 01777 is accepted where 0777 was not.
    EXPECT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("open/quorvel"), t.path("fb")),
              t.path("open/quorvel/" + expected_name("quorvelsnap", kBytes)));
}

TEST(InstallLibrary, OwnFallbackFolderOpenToOthersIsMadePrivate) {
    TempDir t;
    std::string fb = t.path("fb");
    fs::create_directory(fb);
    ASSERT_EQ(::chmod(fb.c_str(), 0777), 0);
    auto got = install_library_bytes("quorvelsnap", kBytes, t.path("a b"), fb);
    ASSERT_TRUE(got);
    EXPECT_EQ(stat_of(fb).st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(*got), kBytes);
}

TEST(InstallLibrary, UntrustedFileInFallbackFolderIsReplaced) {
    TempDir t;
    std::string fb = t.path("fb");
    fs::create_directory(fb);
    ::chmod(fb.c_str(), 0700);
    std::string file = fb + "/" + expected_name("quorvelsnap", kBytes);
    // As long as the real bytes, so a check of the size alone would take it for the library.
    std::string planted(kBytes.size(), 'P');

    // Right size but writable by others.
    spit(file, planted);
    ::chmod(file.c_str(), 0666);
    ASSERT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("a b"), fb), file);
    EXPECT_EQ(slurp(file), kBytes);
    // 022 covers the write bits of group and others.
    EXPECT_EQ(stat_of(file).st_mode & 022, 0u);

    // A symbolic link of the right name to a file of the right size.
    fs::remove(file);
    spit(t.path("target"), planted);
    fs::create_symlink(t.path("target"), file);
    ASSERT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("a b"), fb), file);
    EXPECT_TRUE(S_ISREG(stat_of(file).st_mode));
    EXPECT_EQ(slurp(file), kBytes);
    // The link was replaced by a regular file. Had the bytes been written through it, the target
    // would have changed.
    EXPECT_EQ(slurp(t.path("target")), planted);

    // Owned by another user (needs root to set up).
    if (getuid() == 0) {
        fs::remove(file);
        spit(file, planted);
        ::chmod(file.c_str(), 0644);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("a b"), fb), file);
        EXPECT_EQ(stat_of(file).st_uid, getuid());
        EXPECT_EQ(slurp(file), kBytes);
    }

    // Our own, not writable by others, with the bytes: kept.
    fs::remove(file);
    spit(file, std::string(kBytes));
    ::chmod(file.c_str(), 0755);
    ino_t kept = stat_of(file).st_ino;
    ASSERT_EQ(install_library_bytes("quorvelsnap", kBytes, t.path("a b"), fb), file);
    EXPECT_EQ(stat_of(file).st_ino, kept);
}

TEST(InstallLibrary, DescriptorsAreNotLeaked) {
    TempDir t;
    // open returns the lowest free descriptor. If an install left one open, it would hold this
    // number and the next open would get a higher one.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    ASSERT_TRUE(install_library_bytes("quorvelsnap", kBytes, t.path("c"), t.path("fb")));
    // The blank takes this install through the fallback folder, so both ways are covered.
    ASSERT_TRUE(install_library_bytes("quorvelsnap", kBytes, t.path("c d"), t.path("fb")));
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(next, probe);
    ::close(next);
}
