#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "snapshot/image.h"

#include "files_test_util.h"

namespace {

TEST(ImageSaveLimit, MegabytesFromTheVariable) {
    struct Case {
        std::optional<std::string> value;
        int64_t limit;
    } cases[] = {
        {std::nullopt, 20000000},
        {" 30 ", 30000000},
        {"\t0.5\n", 500000},
        {"abc", 20000000},
        {"", 20000000},
        {"0", 0},
        {"-1", -1000000},
        {"1e2", 100000000},
        {".5", 500000},
        {"5.", 5000000},
        {"0x10", 20000000},  // no hexadecimal
        {"12MB", 20000000},  // no unit
        {"1e", 20000000},
        {"inf", INT64_MAX},
        {"-Infinity", INT64_MIN},
        {"NaN", 0},
        {"1e300", INT64_MAX},
        {"0.0000015", 1},  // the fraction is cut toward zero
    };
    for (const Case& c : cases) EXPECT_EQ(image_save_limit_from(c.value), c.limit) << c.value.value_or("(unset)");
}

TEST(ImageStatus, OnlyAnOkLineCounts) {
    EXPECT_FALSE(image_status_ok(std::nullopt));
    EXPECT_FALSE(image_status_ok(""));
    EXPECT_FALSE(image_status_ok("big 21000000\n"));
    EXPECT_FALSE(image_status_ok("okay 1 2 3\n"));
    EXPECT_TRUE(image_status_ok("ok 12345678 99999999 1.23\n"));
    EXPECT_TRUE(image_status_ok("\u2003ok 1"));  // split at Unicode white space
}

TEST(ImageStatus, Reports) {
    struct Case {
        std::string status;
        int64_t limit;
        std::string message;
        bool too_big;
    } cases[] = {
        {"ok 12345678 99999999 1.23\n", 20000000, "preamble snapshot saved on disk (12.3MB).", false},
        {"big 21000000\n", 20000000, "preamble snapshot not saved on disk (21.0MB; the limit is 20MB).", true},
        {"big 41000000 ~\n", 20000000, "preamble snapshot not saved on disk (~41MB; the limit is 20MB).", true},
        {"big 3000000\n", 2500000, "preamble snapshot not saved on disk (3.0MB; the limit is 2.5MB).", true},
        {"big 3000000\n", 1, "preamble snapshot not saved on disk (3.0MB; the limit is 0.000001MB).", true},
        {"fail address randomisation is on\n", 20000000,
         "preamble snapshot not saved on disk (address randomisation is on).", false},
        {"fail\n", 20000000, "preamble snapshot not saved on disk (?).", false},
        {"odd", 20000000, "preamble snapshot not saved on disk (?).", false},
        {"ok\n", 20000000, "preamble snapshot saved on disk (0.0MB).", false},
    };
    for (const Case& c : cases) {
        auto r = describe_image_status(c.status, c.limit);
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->message, c.message) << c.status;
        EXPECT_EQ(r->too_big, c.too_big) << c.status;
    }
    EXPECT_FALSE(describe_image_status("", 20000000));
    EXPECT_FALSE(describe_image_status("\n", 20000000));
}

TEST(ReadOwnText, NeitherLinksNorOtherFiles) {
    TempDir t;
    std::string file = t.path() + "/ck000.img.status";
    std::ofstream(file) << "ok 1 2 0.50\n";
    EXPECT_EQ(read_own_text(file), std::optional<std::string>("ok 1 2 0.50\n"));
    std::string link = t.path() + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_FALSE(read_own_text(link));
    std::string fifo = t.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_own_text(fifo));
    EXPECT_FALSE(read_own_text(t.path()));
    EXPECT_FALSE(read_own_text(t.path() + "/absent"));
    if (geteuid() == 0) {
        // Root can hand a file to another user and must then refuse it.
        ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(read_own_text(file));
    }
}

}  // namespace
