// The run report of the other-program mode, QUORVEL_SELF and the program's
// environment: the pure parts of both ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/inner.h"
#include "cli/other_program.h"
#include "cli/run_report.h"

#include "files_test_util.h"

namespace {

// Builds a report line by hand in the same layout that report_line is checked against below, so
// the reading tests don't depend on the writer. An empty why becomes JSON null. Nothing is escaped
// and lines is pasted in as it is, so callers pass plain text without quotes or backslashes, and a
// ready JSON array for lines.
std::string entry(const std::string& action, int code, const std::string& why = "",
                  const std::string& lines = "[]") {
    return "{\"run\": \"pdflatex doc\", \"action\": \"" + action + "\", \"why\": " +
           (why.empty() ? "null" : "\"" + why + "\"") + ", \"code\": " + std::to_string(code) +
           ", \"t\": 0.5, \"lines\": " + lines + "}\n";
}

TEST(RunReport, LineIsOneJsonObjectThatReadsBack) {
    RunReportEntry e;
    e.run = "pdflatex thesis.tex";
    e.action = "as is";
    e.why = "no main file";
    e.code = 0;
    // The seconds are written under the key "t". 0.25 is exact in binary, so no rounding shows in
    // the expected text.
    e.seconds = 0.25;
    // The quotes have to be escaped on the way out, and the empty line has to survive the round
    // trip as a line of its own.
    e.lines = {"a \"quoted\" line", ""};
    const std::string line = report_line(e);
    EXPECT_EQ(line,
              "{\"run\": \"pdflatex thesis.tex\", \"action\": \"as is\", \"why\": \"no main file\", "
              "\"code\": 0, \"t\": 0.25, \"lines\": [\"a \\\"quoted\\\" line\", \"\"]}\n");
    std::vector<ReportedRun> runs = read_run_report(line);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].is_object);
    EXPECT_EQ(runs[0].run, e.run);
    EXPECT_EQ(runs[0].action, "as is");
    EXPECT_EQ(runs[0].why, "no main file");
    EXPECT_EQ(runs[0].code, 0);
    EXPECT_EQ(runs[0].lines, e.lines);

    // Without a reason the key stays in the line with the value null, rather than being left out
    // or written as an empty string.
    e.why.reset();
    e.action = "fresh";
    e.code = 1;
    EXPECT_NE(report_line(e).find("\"why\": null, \"code\": 1,"), std::string::npos);
}

TEST(RunReport, ReadingSkipsLinesThatAreNotOneValue) {
    // Four lines count: the two entries, 42 (the CR before its line feed does no harm) and [1].
    // The empty line, the broken object, the line with two values and the line of blanks are
    // passed over without stopping the reading.
    const std::string text = "\n" + entry("fresh", 0) + "{\"run\": broken\n" + "42\r\n" +
                             entry("plain", 0) + "{} {}\n" + "   \n" + "[1]";
    std::vector<JsonValue> values = report_entries(text);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_TRUE(values[1].is_number());
    EXPECT_TRUE(values[3].is_array());  // a last line without LF counts too
    std::vector<ReportedRun> runs = read_run_report(text);
    EXPECT_FALSE(runs[1].is_object);
    EXPECT_EQ(count_action(runs, "fresh"), 1u);
    EXPECT_EQ(count_action(runs, "plain"), 1u);
    // 42 and [1] are valid JSON but no objects. They stay in the list with an empty action, so the
    // counts add up to the four values: 1 + 1 + 2.
    EXPECT_EQ(count_action(runs, ""), 2u);
}

TEST(RunReport, Summary) {
    // The time is shown with one decimal, 0.42 as 0.4s. Kinds appear in a fixed order: the skipped
    // run comes first in its report and last in the sentence. Reasons for "as is" are named once
    // each, in the order they first appear, so three such runs give two reasons.
    struct Case {
        const char* name;
        std::string report;
        const char* want;
    } cases[] = {
        {"no runs", "", "make took 0.4s and ran no TeX compilation."},
        {"one resumed", entry("resumed", 0), "make took 0.4s and ran TeX 1 time: 1 from snapshots."},
        {"counts by kind, in the fixed order",
         entry("uptodate", 0) + entry("fresh", 0) + entry("fresh", 0),
         "make took 0.4s and ran TeX 3 times: 2 full runs, 1 skipped (nothing changed)."},
        {"one full run", entry("fresh", 0), "make took 0.4s and ran TeX 1 time: 1 full run."},
        {"plain and as is",
         entry("plain", 1) + entry("as is", 0, "no main file") +
             entry("as is", 0, "the TeX option -ini is not supported yet") + entry("as is", 0, "no main file"),
         "make took 0.4s and ran TeX 4 times: 1 without snapshots, 3 as is (no main file; the TeX option "
         "-ini is not supported yet)."},
        {"a value that is no object counts in the total only", "42\n" + entry("fresh", 0),
         "make took 0.4s and ran TeX 2 times: 1 full run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_summary("make", 0.42, read_run_report(c.report)), c.want);
    }
}

TEST(RunReport, ShownLines) {
    // With false, only runs that ended with a code other than 0 show their lines, so "ok run" is
    // missing. In the third entry run is a number, which leaves the label empty and gives ":
    // unnamed", and the 3 among its lines is dropped because it is no string. An entry without
    // lines and a value that is no object add nothing.
    const std::string report = entry("fresh", 0, "", "[\"ok run\"]") +
                               entry("fresh", 1, "", "[\"first\", \"second\"]") +
                               "{\"run\": 7, \"code\": 2, \"lines\": [\"unnamed\", 3]}\n" +
                               "{\"code\": 5}\n" + "\"text\"\n";
    std::vector<ReportedRun> runs = read_run_report(report);
    EXPECT_EQ(shown_run_lines(runs, false),
              (std::vector<std::string>{"pdflatex doc: first", "pdflatex doc: second", ": unnamed"}));
    EXPECT_EQ(shown_run_lines(runs, true), (std::vector<std::string>{"pdflatex doc: ok run", "pdflatex doc: first",
                                                                     "pdflatex doc: second", ": unnamed"}));
}

TEST(RunReport, LabelAndMessageLines) {
    // The folder of the engine and the option in the middle are left out of the label.
    EXPECT_EQ(inner_label({"/usr/bin/pdflatex", "-interaction=nonstopmode", "thesis.tex"}), "pdflatex thesis.tex");
    EXPECT_EQ(inner_label({"lualatex"}), "lualatex");
    // Each message gives one line more than it has line feeds: "b\nc" gives two, "d\n" gives "d"
    // and an empty one, and "" gives one empty line, six in all.
    EXPECT_EQ(split_message_lines({"a", "b\nc", "d\n", ""}),
              (std::vector<std::string>{"a", "b", "c", "d", "", ""}));
}

TEST(OtherProgram, SelfVariable) {
    // The separator is a single char, and std::string(1, c) makes a string of it that can be
    // joined with the others.
    const std::string sep(1, SELF_FIELD_SEPARATOR);
    EXPECT_EQ(self_variable("/usr/bin/quorvel", false, false), "/usr/bin/quorvel");
    EXPECT_EQ(self_variable("/usr/bin/quorvel", true, true),
              "/usr/bin/quorvel" + sep + "--verbose" + sep + "--no-snapshots");
    EXPECT_EQ(self_variable("/usr/bin/quorvel", false, true), "/usr/bin/quorvel" + sep + "--no-snapshots");
    // A path that could not travel unchanged would start another file.
    EXPECT_EQ(self_variable("/opt/q\xFFv/quorvel", false, false), std::nullopt);
    EXPECT_EQ(self_variable("/opt/a" + sep + "b/quorvel", false, false), std::nullopt);
    // An empty path names no program, so there is no value at all, rather than one that starts
    // with an empty word.
    EXPECT_EQ(self_variable("", false, false), std::nullopt);
    // Blanks and colons are fine: the words are cut at the separator only.
    EXPECT_EQ(self_variable("/my tools:x/quorvel", false, false), "/my tools:x/quorvel");
}

TEST(OtherProgram, PreloadReportPathAndEnvironment) {
    // The second argument is the LD_PRELOAD value already there. Null, empty or not UTF-8, it is
    // dropped; otherwise it follows the library after a colon, so the library always comes first.
    EXPECT_EQ(program_preload("/c/libw.so", nullptr), "/c/libw.so");
    EXPECT_EQ(program_preload("/c/libw.so", ""), "/c/libw.so");
    EXPECT_EQ(program_preload("/c/libw.so", "\xFF.so"), "/c/libw.so");
    EXPECT_EQ(program_preload("/c/libw.so", "/x/other.so"), "/c/libw.so:/x/other.so");

    EXPECT_EQ(report_path("/c/quorvel", 42, 1700000000123456789), "/c/quorvel/runs-42-1700000000123456789");
    // A negative time is written as 0, so the last part of the name stays plain digits, the form
    // that report_owner accepts in runs-7-0.
    EXPECT_EQ(report_path("/c/quorvel", 42, -5), "/c/quorvel/runs-42-0");

    // These are arrays because the entries of env are char*, which can't point to string literals
    // in C++. The null pointer at the end marks where the list stops, as in environ.
    char a[] = "PATH=/bin", b[] = "LD_PRELOAD=old.so", c[] = "QUORVEL_SELF=stale", d[] = "HOME=/h";
    char* env[] = {a, b, c, d, nullptr};
    // Old entries whose name is set anew are taken out rather than left beside the new ones, so no
    // name occurs twice. The others keep their order, and the new ones follow at the end.
    EXPECT_EQ(environment_with(env, {"LD_PRELOAD=new.so", "QUORVEL_SELF=q", "QUORVEL_REPORT=r"}),
              (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LD_PRELOAD=new.so", "QUORVEL_SELF=q",
                                        "QUORVEL_REPORT=r"}));
}

TEST(OtherProgram, ReportOwner) {
    // A report's name is "runs-", a process id and a number, with nothing before or after.
    // 1234567890 is refused as a process id although a 32-bit int could hold it.
    struct Case {
        const char* name;
        pid_t pid;  // 0: not a report's name
    } cases[] = {
        {"runs-42-1700000000123456789", 42}, {"runs-7-0", 7}, {"runs-42", 0}, {"runs--5", 0}, {"runs-42-", 0},
        {"runs-4x-1", 0}, {"runs-0-1", 0}, {"runs-1-2-3", 0}, {"xruns-1-2", 0}, {"runs-1234567890-1", 0},
        {"libquorvelwatch-1.so", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(report_owner(c.name).value_or(0), c.pid) << c.name;
}

TEST(OtherProgram, OwnExecutableNamesThisFile) {
    auto exe = own_executable();
    // Stops the test when there is no path, since the next line dereferences it. On Linux
    // /proc/self/exe is a link to the running program, which canonical resolves.
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(InnerRun, AppendsOnlyToARegularFileOfTheUser) {
    TempDir t;
    // The file has to exist before the first append, because append_report_line doesn't create
    // one. The two calls that follow show that the second line goes after the first and doesn't
    // replace it.
    const std::string report = t.write("runs-1", "");
    EXPECT_TRUE(append_report_line(report, "{\"a\": 1}\n"));
    EXPECT_TRUE(append_report_line(report, "{\"b\": 2}\n"));
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\"a\": 1}\n{\"b\": 2}\n");

    // Never created, never through a link, never into a FIFO or a folder.
    EXPECT_FALSE(append_report_line(t / "absent", "x\n"));
    EXPECT_FALSE(std::filesystem::exists(t / "absent"));
    // The link leads to the very file that took two lines above, so it is the link itself that
    // gets refused.
    std::filesystem::create_symlink(report, t / "link");
    EXPECT_FALSE(append_report_line(t / "link", "x\n"));
    // Nothing reads from this FIFO, so an ordinary blocking open for writing would wait here
    // forever and hang the test instead of failing it.
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(append_report_line(t / "fifo", "x\n"));
    std::filesystem::create_directory(t / "dir");
    EXPECT_FALSE(append_report_line(t / "dir", "x\n"));
}

TEST(InnerRun, AFileOfAnotherUserIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir t;
    const std::string report = t.write("runs-2", "");
    // Root could write to this file whatever its mode, so the refusal below has to come from
    // looking at the owner and not from a failed open.
    ASSERT_EQ(chown(report.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(append_report_line(report, "x\n"));
    // A false result alone would not show that nothing was written, so the size is checked as
    // well.
    EXPECT_EQ(std::filesystem::file_size(report), 0u);
}

}  // namespace
