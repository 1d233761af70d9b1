// The program's entry through the built binary: fixed texts, usage errors and
// their exit codes, and arguments reaching the command as typed.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {


using e2e::Sandbox;

size_t count_lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(CliEntry, HelpWinsOverEverythingAfterIt) {
    Sandbox sb;
    sb.setenv("QUORVEL_SILENT", "1");  // the fixed texts do not go through the queue
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-V", "-h"}, {"--silent", "-h"}, {"-h", "lualatex", "thesis"}}) {
        e2e::Run r = sb.quorvel(args, 60);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(count_lines(r.out), 60u) << args[0];
        EXPECT_EQ(r.out.rfind("usage: quorvel [quorvel options] TeX-command [TeX options] file\n", 0), 0u);
        EXPECT_NE(r.out.find("snapshot decisions).  See also: man quorvel.\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(sb.exists("thesis.log"));  // "-h lualatex thesis" ran nothing
}

TEST(CliEntry, VersionAndBanner) {
    Sandbox sb;
    e2e::Run v = sb.quorvel({"--version"}, 60);
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out.rfind("quorvel 0.8.0\n", 0), 0u);
    EXPECT_EQ(count_lines(v.out), 10u);

    e2e::Run b = sb.quorvel({"--banner"}, 60);
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(b.out.rfind(std::string(33, ' ') + "quorvel 0.8.0\n" + std::string(4, ' ') +
                              "quorvel, a spider that jumps from the checkpoints of your TeX document.\n",
                          0),
              0u);

    // Only alone is it the banner.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--banner", "x"}, {"-v", "--banner"}}) {
        e2e::Run r = sb.quorvel(args, 60);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quorvel: unknown option --banner; quorvel's options come before the TeX command.\n");
    }
}

TEST(CliEntry, UsageErrors) {
    Sandbox sb;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--forse", "pdflatex", "thesis"}, "quorvel: unknown option --forse; did you mean quorvel --force?\n"},
        {{"-x"}, "quorvel: unknown option -x; did you mean quorvel -s?\n"},
        {{"-qf", "thesis"}, "quorvel: -qf can't be combined; did you mean quorvel -q -f?\n"},
        {{"-h", "-q", "lualatex", "thesis"}, "quorvel: -q takes one file (thesis is a second one).\n"},
        {{"quorvel-no-such-tex", "thesis"}, "quorvel: quorvel-no-such-tex was not found on your PATH.\n"},
        {{"--", "-x"}, "quorvel: -x was not found on your PATH.\n"},
        {{"", "pdflatex", "thesis"}, "quorvel: '' was not found on your PATH.\n"},
        // A path is not looked for on PATH: say what is wrong with it.
        {{"./missing.sh"}, "quorvel: ./missing.sh does not exist.\n"},
        {{"./build.sh"}, "quorvel: ./build.sh is not an executable file.\n"},
        {{"./bin", "x"}, "quorvel: ./bin is a folder, not a program.\n"},
        {{"--clean", "./build.sh", "thesis"}, "quorvel: ./build.sh is not an executable file.\n"},
    };
    sb.write("build.sh", "echo built > built\n");
    sb.write("bin/x", "");
    for (const auto& c : cases) {
        e2e::Run r = sb.quorvel(c.args, 60);
        EXPECT_EQ(r.code, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST(CliEntry, MissingCommandPrintsUsageThenError) {
    Sandbox sb;
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-q"}, {"--clean"}, {"-v", "--"}}) {
        e2e::Run r = sb.quorvel(args, 60);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "usage: quorvel [quorvel options] TeX-command [TeX options] file\n"
                  "       quorvel [quorvel options] -q file\n"
                  "       quorvel [quorvel options] program [arguments]\n"
                  "quorvel: no TeX command given; e.g. quorvel lualatex thesis, or quorvel -q thesis.\n");
    }
}

TEST(CliEntry, OtherProgramGetsItsWordsAsTypedAndGivesItsCode) {
    Sandbox sb;
    // Bytes that are not UTF-8 reach the command unchanged.
    e2e::Run p = sb.quorvel({"printf", "[%s]", "a\xff\xfe" "b"}, 60);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out.rfind("[a\xff\xfe" "b]", 0), 0u);

    e2e::Run s = sb.quorvel({"sh", "-c", "exit 3"}, 60);
    EXPECT_EQ(s.code, 3);

    // A command whose own name is not UTF-8 is found and run by its bytes.
    sb.write("t\xffx", "#!/bin/sh\nexit 7\n");
    chmod(sb.path("t\xffx").c_str(), 0755);
    e2e::Run odd = sb.quorvel({"./t\xffx"}, 60);
    EXPECT_EQ(odd.code, 7) << odd.err;
    EXPECT_EQ(odd.err, "");

    // -q builds its command from QUORVEL_ENGINE's words and the file.
    sb.setenv("QUORVEL_ENGINE", "sh -c 'exit \"$0\"'");
    e2e::Run q = sb.quorvel({"-q", "5"}, 60);
    EXPECT_EQ(q.code, 5);
}

TEST(CliEntry, SilentFromTheEnvironment) {
    E2E_REQUIRE("pdflatex");
    Sandbox sb;
    sb.write("doc.tex", "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n");
    const std::vector<std::string> cmd{"pdflatex", "-interaction=nonstopmode", "doc"};

    sb.setenv("QUORVEL_SILENT", "");  // empty: not silent
    e2e::Run loud = sb.quorvel(cmd);
    EXPECT_EQ(loud.code, 0);
    EXPECT_NE(loud.out.find("\nquorvel: "), std::string::npos) << loud.out;

    sb.setenv("QUORVEL_SILENT", "0");  // any non-empty text silences
    e2e::Run quiet = sb.quorvel(cmd);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out.find("quorvel: "), std::string::npos) << quiet.out;
}

TEST(CliEntry, ClosedOrBrokenOutputIsNoCrash) {
    Sandbox sb;
    // A reader that is gone before the help is written: SIGPIPE must not end the program.
    e2e::Run piped = sb.run({"perl", "-e", "pipe(R, W) or die; close R; open(STDOUT, '>&', \\*W) or die; exec @ARGV",
                        QUORVEL_BIN, "--help"},
                       60);
    EXPECT_EQ(piped.code, 0);
    e2e::Run closed = sb.run({"sh", "-c", "\"$0\" --nonsense >&- 2>&-", QUORVEL_BIN}, 60);
    EXPECT_EQ(closed.code, 2);
}

}  // namespace
