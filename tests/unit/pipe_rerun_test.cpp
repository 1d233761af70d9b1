// Running a command once more, as the engine's popen ran it, and comparing its
// output with what TeX read of it.
#include "common/pipe_rerun.h"

#include <gtest/gtest.h>

#include "files_test_util.h"
#include "fallback/timing.h"

namespace {

// What the library records for TeX reading these bytes (to the end or not).
PipeReading reading(std::string_view bytes, bool to_end, int status = 0) {
    return PipeReading{fnv_hex(fnv1a(FNV_OFFSET, bytes)), int64_t(bytes.size()), to_end, to_end ? status : -1};
}

TEST(PipeRerun, TheSameOutputAsFarAsTexReadItAndTheSameEnd) {
    TempDir t;
    const PipeRerun how{t.path(), false, 5};
    struct Case {
        const char* command;
        std::vector<PipeReading> readings;
        bool same;
    } cases[] = {
        {"printf abc", {reading("abc", true)}, true},
        {"printf abd", {reading("abc", true)}, false},
        {"printf abcd", {reading("abc", true)}, false},     // more than TeX read to its end
        {"printf ab", {reading("abc", true)}, false},
        {"printf abcdef", {reading("abc", false)}, true},   // TeX stopped reading there
        {"printf xbcdef", {reading("abc", false)}, false},
        {"printf abc; exit 3", {reading("abc", true, 3 << 8)}, true},
        {"printf abc; exit 3", {reading("abc", true)}, false},
        {"printf ''", {reading("", true)}, true},
        {"printf abc", {reading("abc", true), reading("a", false)}, true},
        {"printf abc", {reading("abc", true), reading("x", false)}, false},
        {"printf abc", {}, false},                          // nothing known of what TeX read
        {"pwd | tr -d '\\n'", {reading(t.path(), true)}, true},  // in the document's folder
        {"yes", {reading("y\ny\n", false)}, true},          // an endless command, cut off
    };
    for (const Case& c : cases) EXPECT_EQ(pipe_gives_same(c.command, c.readings, how), c.same) << c.command;
}

TEST(PipeRerun, ACommandThatOutlivesTheTimeLimitIsKilledAndCountsAsChanged) {
    TempDir t;
    for (const char* command : {"sleep 30", "printf abc; sleep 30", "(sleep 30 &) ; printf abc"}) {
        const double start = monotonic_seconds();
        EXPECT_FALSE(pipe_gives_same(command, {reading("abc", true)}, PipeRerun{t.path(), true, 0.3})) << command;
        EXPECT_LT(monotonic_seconds() - start, 10.0) << command;
    }
}

TEST(PipeRerun, OnlyACommandLineThatAllowsShellCommands) {
    using W = std::vector<std::string>;
    EXPECT_TRUE(shell_escape_enabled(W{"lualatex", "-shell-escape", "doc"}));
    EXPECT_TRUE(shell_escape_enabled(W{"pdflatex", "--enable-write18", "doc"}));
    EXPECT_FALSE(shell_escape_enabled(W{"pdflatex", "doc"}));
    EXPECT_FALSE(shell_escape_enabled(W{"pdflatex", "-shell-escape", "-no-shell-escape", "doc"}));
    EXPECT_FALSE(shell_escape_enabled(W{"pdflatex", "-shell-escape", "-shell-restricted", "doc"}));
    EXPECT_TRUE(shell_escape_enabled(W{"pdflatex", "-disable-write18", "-shell-escape", "doc"}));
    EXPECT_FALSE(shell_escape_enabled(W{"-shell-escape", "doc"}));  // the command word itself
}

}  // namespace
