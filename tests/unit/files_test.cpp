/*
 * Exercises path handling, reading and writing of files, the stricter rules for files in quorvel's
 * cache, and UTF-8 repair. Path and text functions are checked with tables of inputs and expected
 * outputs, while the file tests create real entries in a temporary folder and inspect what is left
 * there. One parameterized test plants a different kind of entry at a cache file's name on each
 * run and puts it through reading, opening and writing in turn. The order inside that test
 * matters, because its first write replaces most of the planted entries.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/utf8.h"
#include "messages/messages.h"
#include "files_test_util.h"

namespace {

TEST(Paths, JoinAndNormalize) {
    // An absolute second part replaces the first. Otherwise exactly one slash stands between the
    // parts even if one is empty, so "" and "b" give "/b", and "a" and "" give "a/".
    struct Join {
        const char *a, *b, *out;
    } joins[] = {
        {"a", "/b", "/b"}, {"a/", "b", "a/b"}, {"", "b", "/b"}, {"a", "", "a/"}, {"a/", "", "a/"}, {"/x", "y", "/x/y"},
    };
    for (const auto& j : joins) EXPECT_EQ(join_path(j.a, j.b), j.out) << j.a << " + " << j.b;

    // At the root ".." is dropped, but a relative path keeps what it cannot cancel: in "a/../.."
    // the first ".." removes a and the second remains. A path with nothing left becomes ".".
    struct Norm {
        const char *in, *out;
    } norms[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"a/../..", ".."}, {"../a/..", ".."}, {"a/..", "."},
        {"", "."},                {"/", "/"},      {"./", "."},       {"a/./b/../c", "a/c"}, {"../../x", "../../x"},
        {"//", "/"},              {"/a/b/../../..", "/"},
    };
    for (const auto& n : norms) EXPECT_EQ(normalize_path(n.in), n.out) << n.in;
}

TEST(Paths, SplitExtensionAndStrip) {
    // The extension starts at the last dot of the last path component and includes it. Leading
    // dots do not start one, so ".latexmkrc" is all stem, yet "..x.y" splits before "y".
    struct Case {
        const char *name, *stem, *ext;
    } cases[] = {
        {"thesis.tex", "thesis", ".tex"}, {"dir/a.b.tex", "dir/a.b", ".tex"}, {".latexmkrc", ".latexmkrc", ""},
        {"..x.y", "..x", ".y"},           {"d.v/file", "d.v/file", ""},       {"file.", "file", "."},
        {"archive.tar.gz", "archive.tar", ".gz"}, {"...", "...", ""},         {"", "", ""},
    };
    for (const auto& c : cases) {
        auto [stem, ext] = split_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
    // The prefix goes only together with the slash after it, which is why "/dd/x" and "/d" itself
    // come back unchanged.
    EXPECT_EQ(strip_dir_prefix("/d/x/y.tex", "/d"), "x/y.tex");
    EXPECT_EQ(strip_dir_prefix("/d/", "/d"), "");
    EXPECT_EQ(strip_dir_prefix("/dd/x", "/d"), "/dd/x");
    EXPECT_EQ(strip_dir_prefix("/d", "/d"), "/d");
}

TEST(Paths, FindInPath) {
    TempDir t;
    mkdir((t / "bin1").c_str(), 0755);
    mkdir((t / "bin2").c_str(), 0755);
    mkdir((t / "bin1/tool").c_str(), 0755);  // a folder of that name is passed over
    t.write("bin2/tool", "#!/bin/sh\n");
    chmod((t / "bin2/tool").c_str(), 0644);  // no execute bit: passed over
    mkdir((t / "bin3").c_str(), 0755);
    t.write("bin3/tool", "#!/bin/sh\n");
    chmod((t / "bin3/tool").c_str(), 0700);
    {
        ScopedEnv path("PATH", (t / "bin1:" + t / "bin2:" + t / "bin3").c_str());
        EXPECT_EQ(find_in_path("tool"), t / "bin3/tool");
        EXPECT_EQ(find_in_path("absent"), std::nullopt);
        // A name with a slash is not searched for in PATH but must still be an executable file, so
        // bin2/tool gives nothing.
        EXPECT_EQ(find_in_path(t / "bin3/tool"), t / "bin3/tool");
        EXPECT_EQ(find_in_path(t / "bin2/tool"), std::nullopt);
    }
    {
        // An empty element stands for the working folder, as "./name".
        const std::string cwd = current_dir_string();
        // The working folder belongs to the whole process, so it is put back before the block
        // ends; other tests read it too.
        ASSERT_EQ(chdir((t / "bin3").c_str()), 0);
        ScopedEnv path("PATH", ":/nonexistent");
        EXPECT_EQ(find_in_path("tool"), "./tool");
        ASSERT_EQ(chdir(cwd.c_str()), 0);
    }
    {
        ScopedEnv path("PATH", nullptr);
        EXPECT_EQ(find_in_path("sh"), "/bin/sh");
    }
}

TEST(Files, ListAndRead) {
    TempDir t;
    t.write("b", "2");
    t.write("a", "1");
    t.write("B", "3");
    t.write("bad\xFFname", "");
    mkdir((t / "sub").c_str(), 0755);
    // Names are sorted by byte, capitals first, and include folders. The invalid byte comes back
    // as U+FFFD, so that returned name no longer opens the file on disk.
    EXPECT_EQ(list_dir_sorted(t.path()),
              (std::vector<std::string>{"B", "a", "b", "bad\xEF\xBF\xBDname", "sub"}));
    // A folder that does not exist gives the same result as an empty one.
    EXPECT_TRUE(list_dir_sorted(t / "none").empty());

    t.write("text", "ok \xFF end");
    // read_text repairs invalid UTF-8 for use as text; read_file_bytes returns the bytes as
    // stored.
    EXPECT_EQ(read_text(t / "text"), "ok \xEF\xBF\xBD end");
    EXPECT_EQ(read_file_bytes(t / "text"), "ok \xFF end");
    EXPECT_EQ(read_text(t / "none"), std::nullopt);
    EXPECT_EQ(read_text(t / "sub"), std::nullopt);

    // A FIFO without a writer would block an ordinary open; it reads as absent instead.
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_text(t / "fifo"), std::nullopt);
}

TEST(Files, WriteWholeAndReplace) {
    TempDir t;
    EXPECT_TRUE(write_file(t / "f", "long content"));
    // The shorter text has to cut the file: overwriting without truncation would leave
    // "shortcontent".
    EXPECT_TRUE(write_file(t / "f", "short"));
    EXPECT_EQ(read_file_bytes(t / "f"), "short");
    // Parent folders are not created on the way.
    EXPECT_FALSE(write_file(t / "no/such/f", "x"));

    EXPECT_TRUE(write_own_file(t / "g", "first", true));
    EXPECT_TRUE(write_own_file(t / "g", "second"));
    EXPECT_EQ(read_file_bytes(t / "g"), "second");
    // No temporary file is left behind.
    EXPECT_EQ(list_dir_sorted(t.path()), (std::vector<std::string>{"f", "g"}));
}

// What sits at a cache file's name before quorvel reads or writes it.
enum class Entry { None, Own, Fifo, Link, Folder, OtherUser };

struct OddCase {
    // Also becomes the suffix of the test's name, where googletest accepts only letters, digits
    // and underscores.
    const char* name;
    Entry entry;
    const char* what;  // the kind the message names; "" for none
};

class CacheFiles : public ::testing::TestWithParam<OddCase> {
protected:
    // Puts the entry at t/"f"; false when it cannot be made here (another user's file needs root).
    bool plant(Entry e) {
        const std::string f = t_ / "f";
        switch (e) {
            case Entry::None: return true;
            case Entry::Own: return write_file(f, "old");
            case Entry::Fifo: return mkfifo(f.c_str(), 0600) == 0;
            // The target gets content of its own, so the test can tell later whether a write went
            // through the link.
            case Entry::Link: return write_file(t_ / "target", "target") && symlink((t_ / "target").c_str(), f.c_str()) == 0;
            case Entry::Folder: return mkdir(f.c_str(), 0700) == 0;
            // Only root may give a file away, hence the uid check first. The number 65534 appears
            // again in the expected message.
            case Entry::OtherUser: return getuid() == 0 && write_file(f, "old") && chown(f.c_str(), 65534, 65534) == 0;
        }
        // Reached only by a value that is none of the enumerators.
        return false;
    }
    // Describes the entry itself: lstat does not follow a link, whereas stat would report the
    // regular file behind it. The mask 07777 covers the setuid, setgid and sticky bits too, so the
    // mode has to be 0600 exactly.
    std::string kind() {
        struct stat st;
        if (lstat((t_ / "f").c_str(), &st) != 0) return "none";
        if (S_ISREG(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 07777) == 0600) return "own 0600";
        return "odd";
    }
    TempDir t_;
};

// Another user's file, a pipe, a link or a folder where a cache file belongs is
// never read, followed or blocked on; writes replace it with the user's own
// private file, and the message names the path and what was there.
TEST_P(CacheFiles, OddEntriesAreNamedAndNeverFollowed) {
    const OddCase& c = GetParam();
    if (!plant(c.entry)) GTEST_SKIP() << "cannot make " << c.name << " here (another user's file needs root)";
    // Discards messages from earlier tests, so that the count below concerns this entry alone.
    take_messages();
    const std::string f = t_ / "f";
    // A missing entry is unreadable as well, but it is not odd and causes no message.
    const bool readable = c.entry == Entry::Own;
    EXPECT_EQ(read_own_bytes(f).has_value(), readable);
    EXPECT_EQ(read_own_text(f).has_value(), readable);
    EXPECT_EQ(odd_cache_entry(f).value_or(""), c.what);
    // Two reads and odd_cache_entry have met the entry by now, yet one message is expected for the
    // path, not three.
    std::vector<std::string> said = take_messages();
    if (*c.what) {
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], f + " in quorvel's cache is " + c.what + ", not a regular file of yours; quorvel does not use it.");
    } else {
        EXPECT_TRUE(said.empty());
    }
    // Opening without O_CREAT never takes an odd entry.
    int fd = open_own_file(f, O_RDONLY);
    EXPECT_EQ(fd >= 0, readable);
    if (fd >= 0) close(fd);

    // A folder is the one entry that a write does not replace, so both the write and the creating
    // open fail on it.
    const bool folder = c.entry == Entry::Folder;
    EXPECT_EQ(write_own_file(f, "new"), !folder);
    if (!folder) {
        EXPECT_EQ(kind(), "own 0600");
        EXPECT_EQ(read_own_bytes(f), "new");
    }
    // Apart from the folder case, the name now holds the user's own file, which O_CREAT must
    // accept although it already exists.
    fd = open_own_file(f, O_WRONLY | O_CREAT);
    EXPECT_EQ(fd >= 0, !folder);
    if (fd >= 0) close(fd);
    if (c.entry == Entry::Link) {
        EXPECT_EQ(read_file_bytes(t_ / "target"), "target") << "the link's target is untouched";
    }
    EXPECT_TRUE(take_messages().size() <= 1u) << "each path is named once";
}

INSTANTIATE_TEST_SUITE_P(Entries, CacheFiles,
                         ::testing::Values(OddCase{"None", Entry::None, ""}, OddCase{"Own", Entry::Own, ""},
                                           OddCase{"Fifo", Entry::Fifo, "a named pipe"},
                                           OddCase{"Link", Entry::Link, "a symbolic link"},
                                           OddCase{"Folder", Entry::Folder, "a folder"},
                                           OddCase{"OtherUser", Entry::OtherUser, "a file of user 65534"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wrapper is rewritten in place (a continuation holds it open), and made private.
TEST(CacheFiles, RewriteKeepsTheFileAndMakesItPrivate) {
    // TEST does not use the fixture class of the same name, so this test needs a folder of its
    // own.
    TempDir t;
    const std::string f = t / "w";
    ASSERT_TRUE(write_file(f, "long old text"));
    chmod(f.c_str(), 0666);
    struct stat before, after;
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    // Opened before the rewrite to play the part of the reader that still holds the file.
    int held = open(f.c_str(), O_RDONLY);
    ASSERT_TRUE(rewrite_own_file(f, "new"));
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    // Replacing the file by a rename would give another inode, and the held descriptor would go on
    // showing the old text.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    char buf[32] = {};
    // Three bytes, not the 13 of the old text, shows that the file was cut as well. The zeroed
    // buffer ends the string for the comparison below.
    EXPECT_EQ(pread(held, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "new");
    close(held);
    // A pipe in its place is replaced by a file, without waiting for a reader.
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    EXPECT_TRUE(rewrite_own_file(f, "again"));
    EXPECT_EQ(read_own_bytes(f), "again");
}

// A cache folder is removed without following a link anywhere in it, and
// without removing a folder of another user (root only) or what it holds.
TEST(CacheFiles, RemoveOwnTree) {
    TempDir t;
    mkdir((t / "outside").c_str(), 0755);
    t.write("outside/keep", "x");
    mkdir((t / "tree").c_str(), 0700);
    mkdir((t / "tree/a").c_str(), 0700);
    mkdir((t / "tree/a/b").c_str(), 0700);
    t.write("tree/a/b/f", "x");
    // Following this link would delete outside/keep, which is checked after the removal.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/a/link").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "tree/pipe").c_str(), 0600), 0);
    std::vector<std::string> left_expected;
    if (getuid() == 0) {
        mkdir((t / "tree/theirs").c_str(), 0700);
        t.write("tree/theirs/h", "x");
        ASSERT_EQ(chown((t / "tree/theirs").c_str(), 65534, 65534), 0);
        // Only the foreign folder is reported: neither the file in it nor the parent, which also
        // stays because it is not empty.
        left_expected.push_back(t / "tree/theirs");
    }
    EXPECT_EQ(remove_own_tree(t / "tree"), left_expected);
    EXPECT_EQ(list_dir_sorted(t / "outside"), std::vector<std::string>{"keep"});
    if (left_expected.empty()) {
        EXPECT_FALSE(path_exists(t / "tree"));
    } else {
        EXPECT_EQ(list_dir_sorted(t / "tree"), std::vector<std::string>{"theirs"});
        EXPECT_EQ(list_dir_sorted(t / "tree/theirs"), std::vector<std::string>{"h"});
    }
    // A link in its place goes as a link.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "top").c_str()), 0);
    EXPECT_TRUE(remove_own_tree(t / "top").empty());
    struct stat st;
    EXPECT_NE(lstat((t / "top").c_str(), &st), 0);
    EXPECT_EQ(list_dir_sorted(t / "outside"), std::vector<std::string>{"keep"});
}

TEST(Files, CanonicalPath) {
    TempDir t;
    mkdir((t / "real").c_str(), 0755);
    ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
    // The temporary folder's own path may contain links, so the expected value is resolved too
    // instead of being taken as t / "real".
    const std::string real = canonical_path(t / "real");
    EXPECT_EQ(canonical_path(t / "link"), real);
    EXPECT_EQ(canonical_path(t / "link/."), real);
    // Nothing here exists on disk, so ".." can only be resolved in the text of the path.
    EXPECT_EQ(canonical_path("/nonexistent/a/../b"), "/nonexistent/b");
    const std::string cwd = current_dir_string();
    EXPECT_EQ(canonical_path("no-such-file-here"), normalize_path(cwd + "/no-such-file-here"));
}

TEST(Utf8, LossyAndWhiteSpace) {
    // Some literals below are split after a hex escape, because a following b or c would be read
    // as another hex digit.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
    };
    // A truncated but so far valid sequence becomes one U+FFFD. In the surrogate and overlong
    // cases the second byte cannot follow the first, so each byte is replaced by itself: three
    // bytes give three, two give two.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
    // White space here goes beyond ASCII: C2 A0 is the no-break space, E3 80 80 the ideographic
    // space and E2 80 83 the em space. Splitting gives no empty pieces for spaces at the ends.
    EXPECT_EQ(trim_unicode_ws(" \t x y \r\xC2\xA0"), "x y");
    EXPECT_EQ(trim_unicode_ws("\xE3\x80\x80"), "");
    EXPECT_EQ(split_unicode_ws("  a b\xE2\x80\x83" "c\n"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
