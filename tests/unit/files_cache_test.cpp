/*
 * Tests the helpers that name, create and check cache folders, and the lock that lets one build of
 * a document run at a time. The folder tests set the environment for a limited scope and work in
 * temporary directories. The lock tests fork children that report over a pipe with one byte, 'L'
 * for a lock held and 'N' for none. Children made by the locker helper then keep the lock until
 * the parent closes a second pipe, which lets a test fix the order of events.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cache.h"
#include "common/files.h"
#include "files_test_util.h"

namespace {

// One character outside the kept set gives one underscore, however many bytes it has: the two
// bytes of an accented e become "_", and so do the four of an emoji. A byte that is not valid
// UTF-8 counts as one character, and an empty name becomes "_" so that the result can name a
// folder.
TEST(Cache, SanitizeName) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", "_"},
        {"a.b-c_d", "a.b-c_d"},
        {"my thesis (2)", "my_thesis__2_"},
        {"r\xC3\xA9sum\xC3\xA9", "r_sum_"},
        {"../x", ".._x"},
        {"/x", "_x"},
        {"\xF0\x9F\x98\x80", "_"},
        {"a\xFF" "b", "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(Cache, RootFromEnvironment) {
    struct Case {
        // A null xdg or home means the variable is unset; a null root means that the account's
        // home folder decides.
        const char *xdg, *home, *root;
    } cases[] = {
        {"/c", "/h", "/c/quorvel"},
        {"", "/h", "/h/.cache/quorvel"},
        {nullptr, "/h/", "/h/.cache/quorvel"},
        {nullptr, nullptr, nullptr},
        {nullptr, "", nullptr},
        {"\xFF", "/h", "/h/.cache/quorvel"},
        // One spelling for every way of writing the folder.
        {"//c/./d//", "/h", "/c/d/quorvel"},
        {"/c/x/../d", "/h", "/c/d/quorvel"},
    };
    for (const auto& c : cases) {
        // Both variables are set anew in each round, so the environment of the test run cannot
        // influence a row.
        ScopedEnv x("XDG_CACHE_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        // No usable HOME: the account's home folder, else the root folder.
        const std::string account = account_home() ? normalize_path(*account_home() + "/.cache/quorvel")
                                                   : "/.cache/quorvel";
        EXPECT_EQ(cache_root(), c.root ? c.root : account) << (c.xdg ? c.xdg : "<unset>");
    }
    // A relative value is taken from the working folder.
    ScopedEnv x("XDG_CACHE_HOME", "rel");
    EXPECT_EQ(cache_root(), normalize_path(current_dir_string() + "/rel/quorvel"));
}

// Checks that a document's folder depends on the real directory and the job name, not on how the
// directory is written, and that it lies directly below docs.
TEST(Cache, DocumentFolders) {
    TempDir t;
    ScopedEnv x("XDG_CACHE_HOME", (t / "cache").c_str());
    mkdir((t / "doc").c_str(), 0755);
    mkdir((t / "other").c_str(), 0755);
    ASSERT_EQ(symlink((t / "doc").c_str(), (t / "link").c_str()), 0);

    const std::string d = doc_cache_dir(t / "doc", "thesis");
    const std::string docs = normalize_path(t / "cache") + "/quorvel/docs/";
    ASSERT_EQ(d.compare(0, docs.size(), docs), 0) << d;
    const std::string leaf = d.substr(docs.size());
    EXPECT_EQ(leaf.substr(0, 7), "thesis-");
    // Seven characters of "thesis-" and twelve hexadecimal digits.
    EXPECT_EQ(leaf.size(), 7u + 12u);
    EXPECT_EQ(leaf.find_first_not_of("0123456789abcdef", 7), std::string::npos);

    EXPECT_EQ(doc_cache_dir(t / "doc/.", "thesis"), d);
    EXPECT_EQ(doc_cache_dir(t / "link", "thesis"), d);
    EXPECT_NE(doc_cache_dir(t / "other", "thesis"), d);
    EXPECT_NE(doc_cache_dir(t / "doc", "thesis2"), d);
    EXPECT_EQ(control_dir(t / "doc", "thesis"), d + "/thesis-snap");

    // A hostile job name stays one folder below docs.
    for (const char* job : {"../x", "/x", "a/../../b", ".."}) {
        const std::string c = doc_cache_dir(t / "doc", job);
        // A path that normalizing leaves alone has no ".." in it, so the prefix check on the next
        // line cannot be fooled by a name that climbs out again.
        EXPECT_EQ(normalize_path(c), c) << job;
        EXPECT_EQ(c.compare(0, docs.size(), docs), 0) << job;
        EXPECT_EQ(c.find('/', docs.size()), std::string::npos) << job;
    }

    // A long job name is cut in the folder's name; the hash keeps the folders apart.
    const std::string longer(300, 'x');
    EXPECT_EQ(cache_name(longer), std::string(64, 'x'));
    EXPECT_EQ(cache_name("my thesis"), "my_thesis");
    // Both names are cut to the same 64 characters, so only the hash part can tell them apart.
    const std::string a = doc_cache_dir(t / "doc", longer), b = doc_cache_dir(t / "doc", longer + "y");
    EXPECT_NE(a, b);
    // 64 characters of the name, one dash and 12 digits: 77 in all.
    EXPECT_EQ(a.size() - docs.size(), 64u + 1u + 12u);
    EXPECT_EQ(control_dir(t / "doc", longer), a + "/" + std::string(64, 'x') + "-snap");
}

TEST(Cache, AFolderThatCannotBeUsedSaysWhy) {
    TempDir t;
    EXPECT_EQ(cache_dir_problem(t.path()), std::nullopt);
    EXPECT_TRUE(list_dir_sorted(t.path()).empty());  // nothing left behind
    t.write("file", "x");
    // A regular file stands where the path needs a folder, which is a different problem from a
    // path that does not exist.
    EXPECT_EQ(cache_dir_problem(t / "file/quorvel/docs/d"), "not a directory");
    EXPECT_EQ(cache_dir_problem(t / "none"), "no such file or directory");
    // Root may write despite mode 0500, so the refusal can be seen only as another user.
    if (geteuid() != 0) {
        mkdir((t / "ro").c_str(), 0500);
        EXPECT_EQ(cache_dir_problem(t / "ro"), "permission denied");
        chmod((t / "ro").c_str(), 0700);
    }
}

TEST(Cache, EnsurePrivateDir) {
    TempDir t;
    ScopedEnv x("XDG_CACHE_HOME", (t / "cache").c_str());
    // A fixed mask makes the modes below predictable. It belongs to the whole process, so the old
    // one is put back at the end.
    const mode_t old = umask(022);
    const std::string root = cache_root();
    const std::string doc = root + "/docs/job-0123456789ab";
    ensure_private_dir(doc);
    // Inside the cache root each level from the root down must be private, not just the last one.
    for (const std::string& p : {root, root + "/docs", doc}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    // Outside the cache root only the folder itself is treated.
    const std::string outside = t / "elsewhere/deep";
    ensure_private_dir(outside);
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((t / "elsewhere").c_str(), &st), 0);
    // The parent has the ordinary mode: 0777 without the bits of mask 022 is 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    umask(old);
}

// The build lock lives as long as its process, so every locker here is a forked child.
class LockTest : public ::testing::Test {
protected:
    TempDir t;
    // Built from t, so it has to be declared after it.
    std::string cache_dir = t / "cache/docs/thesis-000000000000";

    // The parent's ends of the two pipes to a child, with its process id. The finish helper closes
    // both ends and collects the process.
    struct Child {
        pid_t pid = -1;
        int events = -1;  // the child writes 'L' once it holds the lock
        int release = -1; // closing this lets the child end
    };

    // Starts a child that takes the lock, reports it, and (before ending) runs `then`.
    Child locker(const std::string& out_file, void (*then)(const std::string&) = nullptr) {
        // The first pipe carries the child's report to the parent. The second carries no data;
        // only its closing counts.
        int ev[2], rel[2];
        EXPECT_EQ(pipe(ev), 0);
        EXPECT_EQ(pipe(rel), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // Drop the other lockers' pipe ends, so that their release is seen.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ev[1] && fd != rel[0]) close(fd);
            const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Sends the child's standard output to the file, where the tests look for the waiting
            // message.
            dup2(out, 1);
            // Blocks while another process holds the lock, so a missing byte on the pipe means
            // that this child is still waiting.
            const bool held = acquire_build_lock(cache_dir, "thesis.tex");
            const char c = held ? 'L' : 'N';
            (void)!write(ev[1], &c, 1);
            char b;
            (void)!read(rel[0], &b, 1);
            // Runs while the lock is still held, since the lock ends only with the process.
            if (then) then(cache_dir);
            // Ends the child at once, without running the rest of the test or the destructors that
            // would remove the parent's temporary folder.
            _exit(0);
        }
        close(ev[1]);
        close(rel[0]);
        return Child{pid, ev[0], rel[1]};
    }

    // Returns the byte a child sent, or 0 if none came in time or the pipe was closed without one.
    static char wait_event(int fd, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return 0;
        char c = 0;
        return read(fd, &c, 1) == 1 ? c : 0;
    }

    static void finish(Child& c) {
        // Must come before waitpid: the child ends only when its read sees this end closed, so
        // waiting first would never return.
        close(c.release);
        int status;
        waitpid(c.pid, &status, 0);
        close(c.events);
    }

    void SetUp() override { ensure_dir(); }
    void ensure_dir() { ASSERT_EQ(std::system(("mkdir -p '" + cache_dir + "'").c_str()), 0); }
};

TEST_F(LockTest, SecondBuildWaitsWithAMessage) {
    Child first = locker(t / "out1");
    ASSERT_EQ(wait_event(first.events, 5000), 'L');
    Child second = locker(t / "out2");
    EXPECT_EQ(wait_event(second.events, 400), 0) << "second locker did not wait";
    // Read while the second child still waits, so the message is known to appear before the lock
    // is free.
    EXPECT_EQ(read_text(t / "out2"),
              "quorvel: another build of thesis.tex is running; waiting for it to finish.\n");
    finish(first);
    EXPECT_EQ(wait_event(second.events, 5000), 'L');
    finish(second);
    // A build that finds the lock free says nothing.
    EXPECT_EQ(read_text(t / "out1"), "");
}

TEST_F(LockTest, LockFollowsTheFileAfterTheFolderWasRemoved) {
    // The first build removes the whole cache folder (as "--clean" does) before it ends.
    Child first = locker(t / "out1", [](const std::string& dir) {
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    });
    ASSERT_EQ(wait_event(first.events, 5000), 'L');
    Child second = locker(t / "out2");
    // The second child is now waiting on the lock file that the first is about to delete together
    // with its folder.
    EXPECT_EQ(wait_event(second.events, 400), 0);
    finish(first);
    ASSERT_EQ(wait_event(second.events, 5000), 'L');

    // A third build of the same document must find the lock taken, not a fresh file.
    const std::string lock = cache_dir + "/lock";
    // If the second child held only the deleted file, this would create a new one and the flock
    // below would succeed. The call creates no folder, so it also needs the second child to have
    // made the cache folder again.
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    finish(second);
}

// A lock descriptor passed on to a started program would keep the lock alive beyond the build. The
// child looks through its own descriptors, because the lock belongs to the process that took it.
TEST_F(LockTest, DescriptorIsCloseOnExec) {
    int ev[2];
    ASSERT_EQ(pipe(ev), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ev[0]);
        acquire_build_lock(cache_dir, "x");
        // Report whether any open descriptor (other than our pipe and 0-2) lacks close-on-exec.
        char leaked = 'n';
        for (int fd = 3; fd < 1024; ++fd) {
            // The report pipe is made without close-on-exec and would only distract here.
            if (fd == ev[1]) continue;
            const int flags = fcntl(fd, F_GETFD);
            // The call gives -1 for numbers that are not open, which skips them.
            if (flags >= 0 && !(flags & FD_CLOEXEC)) {
                char link[64], target[512] = {};
                snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                // Only a target with "/lock" in its path counts, so other descriptors inherited
                // from the test run do no harm. One byte of the zeroed buffer is left over because
                // readlink does not end its result with a zero.
                if (readlink(link, target, sizeof target - 1) > 0 && std::string(target).find("/lock") != std::string::npos)
                    leaked = 'y';
            }
        }
        (void)!write(ev[1], &leaked, 1);
        _exit(0);
    }
    close(ev[1]);
    EXPECT_EQ(wait_event(ev[0], 5000), 'n');
    close(ev[0]);
    int status;
    waitpid(pid, &status, 0);
}

// With no folder to hold the lock file, the call must return false promptly, not wait or create
// the folder.
TEST_F(LockTest, NoFolderMeansNoLock) {
    int ev[2];
    ASSERT_EQ(pipe(ev), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const char c = acquire_build_lock(t / "no/such/folder", "x") ? 'L' : 'N';
        (void)!write(ev[1], &c, 1);
        _exit(0);
    }
    close(ev[1]);
    EXPECT_EQ(wait_event(ev[0], 5000), 'N');
    close(ev[0]);
    int status;
    waitpid(pid, &status, 0);
}

}  // namespace
