/*
 * Checks the filling of message templates and the process-wide message state: the queue, the
 * silent and inner flags, and the last action. Output is checked at descriptor level, by pointing
 * stdout or stderr at a temporary file while a piece of code runs. The state outlives a single
 * test, so tests that rely on an empty queue drain it first, and flags are set back after use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "messages/messages.h"

namespace {

TEST(FillTemplate, Cases) {
    // Doubled braces stand for one and are taken first, so "{{x}}" never looks up x. A name runs
    // to the next "}" or the end of the text, which makes "a{b" the name in "{a{b}" and lets
    // "{file" be filled. Names without a value stay as written, the first of two equal names wins,
    // and an inserted "{n}" is not filled again.
    struct Case {
        const char* tmpl;
        std::vector<TemplateArg> args;
        const char* out;
    } cases[] = {
        {"{{x}}", {{"x", "1"}}, "{x}"},
        {"a}b", {}, "a}b"},
        {"{unknown} left", {}, "{unknown} left"},
        {"{file", {}, "{file"},
        {"{file", {{"file", "f.tex"}}, "f.tex"},
        {"{}", {}, "{}"},
        {"{}", {{"", "E"}}, "E"},
        {"{a{b}", {}, "{a{b}"},
        {"{a{b}", {{"a{b", "v"}}, "v"},
        {"{n} file{s}", {{"n", "2"}, {"s", "s"}}, "2 files"},
        {"{n}", {{"n", "first"}, {"n", "second"}}, "first"},
        {"{n}", {{"n", "{n}"}}, "{n}"},
        {"caf\xC3\xA9 {t}s", {{"t", "1.5"}}, "caf\xC3\xA9 1.5s"},
        {"}}{{", {}, "}{"},
        {"x{", {}, "x{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(fill_template(c.tmpl, c.args), c.out);
    }
}

// Captures what the process writes to one descriptor while `body` runs.
template <typename F>
std::string capture_fd(int fd, F body) {
    // Text already buffered would otherwise be written to the temporary file and appear as output
    // of the body.
    std::fflush(stdout);
    char name[] = "/tmp/quorvel-msg-XXXXXX";
    const int tmp = mkstemp(name);
    const int saved = dup(fd);
    dup2(tmp, fd);
    body();
    // Buffered output of the body must go out before the old descriptor returns, or the capture
    // would miss it.
    std::fflush(stdout);
    dup2(saved, fd);
    close(saved);
    std::string out;
    // Both descriptors share one file offset, which the writes left at the end.
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(tmp);
    unlink(name);
    return out;
}

TEST(MessageQueue, FlushSplitsLinesAndEmpties) {
    take_messages();
    queue_message("a");
    queue_message("b\nc");
    queue_message("d\n");
    queue_message("");
    const std::string out = capture_fd(1, [] { flush_messages(); });
    // A final newline opens one more, empty line: "d\n" gives "d" and an empty line, and the empty
    // message gives the last one.
    EXPECT_EQ(out, "quorvel: a\nquorvel: b\nquorvel: c\nquorvel: d\nquorvel: \nquorvel: \n");
    EXPECT_EQ(capture_fd(1, [] { flush_messages(); }), "");
}

// The engine's output, echoed, may end inside a line (an engine killed mid-line).
TEST(MessageQueue, MessagesStartOnALineOfTheirOwnAfterTheEnginesOutput) {
    take_messages();
    const std::string out = capture_fd(1, [] {
        write_stdout("(./chapter.aux");
        queue_message("a");
        flush_messages();
        write_stdout("done\n");
        queue_message("b");
        flush_messages();
    });
    // The newline after "(./chapter.aux" comes from the flush; after "done\n" none is added.
    EXPECT_EQ(out, "(./chapter.aux\nquorvel: a\ndone\nquorvel: b\n");
}

TEST(MessageQueue, SilentDropsAndActionIsKept) {
    take_messages();
    set_silent(true);
    queue_message("hidden");
    // Silence is lifted before the queue is read, so an empty queue shows the message was dropped
    // when queued, not held back.
    set_silent(false);
    EXPECT_TRUE(take_messages().empty());
    queue_message("shown");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"shown"});

    set_action("fresh");
    set_action("resumed");
    EXPECT_EQ(current_action(), "resumed");
    set_inner(true);
    EXPECT_TRUE(is_inner());
    set_inner(false);
}

TEST(MessageQueue, DebugLogFollowsTheVariable) {
    unsetenv("QUORVEL_DEBUG");
    EXPECT_EQ(capture_fd(2, [] { debug_log("x"); }), "");
    setenv("QUORVEL_DEBUG", "", 1);
    EXPECT_EQ(capture_fd(2, [] { debug_log("x"); }), "");
    setenv("QUORVEL_DEBUG", "1", 1);
    EXPECT_EQ(capture_fd(2, [] { debug_log("why"); }), "quorvel[debug]: why\n");
    // A lone 0xFF byte is not valid UTF-8; such a value counts as off, like an unset or empty one.
    setenv("QUORVEL_DEBUG", "\xFF", 1);
    EXPECT_EQ(capture_fd(2, [] { debug_log("x"); }), "");
    unsetenv("QUORVEL_DEBUG");
}

TEST(MessageQueue, WriteLineSurvivesClosedStderr) {
    const int saved = dup(2);
    // With the descriptor closed the write fails, and write_line has to return all the same.
    close(2);
    write_line("nobody reads this", true);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(capture_fd(2, [] { write_line("e", true); }), "e\n");
}

}  // namespace
