/*
 * Checks how quorvel's command line becomes a set of options plus the TeX command to run, without
 * starting TeX. A table of word lists and environment values goes through parse_cli, which yields
 * either CliOptions or a RunError, and flags_of turns the option fields into text that a row can
 * state. Separate tests cover what the table cannot express or reach: raw bytes beside their UTF-8
 * text, single option letters, the splitting of engine words, and the messages run_cli gives when
 * the parse succeeds but the command is absent or not on PATH.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/utf8.h"

namespace {

using Words = std::vector<std::string>;

// The flags of the options as one text, so a table row can name what it expects.
std::string flags_of(const CliOptions& o) {
    // The order of the names is that of the add calls below, not that of the command line: "-V -h
    // --clean" gives "clean version help". Expected strings in the table must follow this order,
    // and a field without an add call would go unnoticed by the tests.
    std::string s;
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!s.empty()) s += ' ';
        s += name;
    };
    add(o.quick, "quick");
    add(o.verbose, "verbose");
    add(o.ignored, "ignored");
    add(o.single, "single");
    add(o.inner, "inner");
    add(o.silent, "silent");
    add(o.no_snapshots, "no_snapshots");
    add(o.force, "force");
    add(o.clean, "clean");
    add(o.version, "version");
    add(o.help, "help");
    return s;
}

// One row of the table. A non-empty error marks a row that must fail; its args and flags are then
// not compared, so such rows leave them empty.
struct ParseCase {
    const char* name;
    Words words;
    // Unset and empty are distinct inputs, hence the optional. For the silent variable, "0"
    // switches the flag on, since it is the presence of text that counts and not its value, while
    // an empty string leaves it off.
    std::optional<std::string> silent_env;
    std::optional<std::string> engine_env;
    Words args;         // expected on success
    std::string flags;  // expected on success
    std::string error;  // expected message when the parse fails
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
    const ParseCase& c = GetParam();
    CliEnvironment env{c.silent_env, c.engine_env};
    // The same list serves as text and as raw words, so args and raw_args must come out equal
    // here. Words that are not valid UTF-8 would differ between the two and have a test of their
    // own.
    auto result = parse_cli(c.words, c.words, env);
    if (!c.error.empty()) {
        ASSERT_TRUE(std::holds_alternative<RunError>(result));
        EXPECT_EQ(std::get<RunError>(result).message, c.error);
        EXPECT_EQ(std::get<RunError>(result).code, 2);
        // Without this return, a failing row would go on to the success checks, which read the
        // other alternative of the variant.
        return;
    }
    // The message is fetched only if the assertion fails, when the result holds the error; on
    // success that std::get would throw.
    ASSERT_TRUE(std::holds_alternative<CliOptions>(result))
        << std::get<RunError>(result).message;
    const CliOptions& o = std::get<CliOptions>(result);
    EXPECT_EQ(o.args, c.args);
    EXPECT_EQ(o.raw_args, c.args);
    EXPECT_EQ(flags_of(o), c.flags);
}

const std::string kNone;
// Fits either environment field of a row, as nullopt converts to an empty optional.
const auto unset = std::nullopt;

// Fields run in the order of ParseCase: name, words, silent variable, engine variable, then the
// expected args, flags and error. In "cluster", -qv sets two flags, and as -q takes just a file,
// the default engine is put before it: lualatex thesis. The lambda at the end makes the row's name
// part of the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseTest,
    testing::Values(
        ParseCase{"plain_command", {"lualatex", "thesis"}, unset, unset, {"lualatex", "thesis"}, "", kNone},
        ParseCase{"long_and_short", {"--verbose", "-s", "--no-snapshots", "-f", "pdflatex", "x"}, unset, unset,
                  {"pdflatex", "x"}, "verbose single no_snapshots force", kNone},
        ParseCase{"cluster", {"-qv", "thesis"}, unset, unset, {"lualatex", "thesis"}, "quick verbose", kNone},
        ParseCase{"cluster_with_ignored_letters", {"-vF", "lualatex", "thesis"}, unset, unset,
                  {"lualatex", "thesis"}, "verbose ignored", kNone},
        ParseCase{"cluster_repeats", {"-qq", "t"}, unset, unset, {"lualatex", "t"}, "quick", kNone},
        ParseCase{"repeated_option", {"-v", "--verbose", "pdflatex"}, unset, unset, {"pdflatex"}, "verbose", kNone},
        ParseCase{"double_dash_ends_options", {"-v", "--", "-x", "-v"}, unset, unset, {"-x", "-v"}, "verbose", kNone},
        ParseCase{"lone_dash_is_command", {"-", "foo"}, unset, unset, {"-", "foo"}, "", kNone},
        ParseCase{"empty_word_is_command", {"-v", "", "foo"}, unset, unset, {"", "foo"}, "verbose", kNone},
        ParseCase{"options_stop_at_command", {"pdflatex", "-v", "--force"}, unset, unset,
                  {"pdflatex", "-v", "--force"}, "", kNone},
        ParseCase{"nothing", {}, unset, unset, {}, "", kNone},
        ParseCase{"hidden_options", {"--final", "--draft", "-d", "--inner", "pdflatex"}, unset, unset,
                  {"pdflatex"}, "ignored inner", kNone},
        ParseCase{"help_version_clean", {"-V", "-h", "--clean", "x"}, unset, unset, {"x"}, "clean version help",
                  kNone},
        // -q and QUORVEL_ENGINE
        ParseCase{"quick_default_engine", {"-q", "thesis"}, unset, unset, {"lualatex", "thesis"}, "quick", kNone},
        ParseCase{"quick_engine_words", {"-q", "thesis"}, unset, std::string("pdflatex -shell-escape"),
                  {"pdflatex", "-shell-escape", "thesis"}, "quick", kNone},
        ParseCase{"quick_engine_quoted", {"-q", "thesis"}, unset, std::string("'my latex' \"-a b\" c\\ d"),
                  {"my latex", "-a b", "c d", "thesis"}, "quick", kNone},
        ParseCase{"quick_blank_engine", {"-q", "t"}, unset, std::string(" \t "), {"lualatex", "t"}, "quick", kNone},
        ParseCase{"quick_engine_not_utf8", {"-q", "t"}, unset, std::string("xe\xfflatex"), {"lualatex", "t"},
                  "quick", kNone},
        ParseCase{"quick_alone", {"-q"}, unset, unset, {}, "quick", kNone},
        ParseCase{"quick_file_after_double_dash", {"-q", "--", "-odd"}, unset, unset, {"lualatex", "-odd"},
                  "quick", kNone},
        ParseCase{"quick_two_words", {"-q", "lualatex", "thesis"}, unset, unset, {}, "",
                  "-q takes one file (thesis is a second one)."},
        ParseCase{"quick_two_words_before_help", {"-h", "-q", "lualatex", "thesis"}, unset, unset, {}, "",
                  "-q takes one file (thesis is a second one)."},
        // QUORVEL_SILENT
        ParseCase{"silent_env_set", {"x"}, std::string("0"), unset, {"x"}, "silent", kNone},
        ParseCase{"silent_env_empty", {"x"}, std::string(""), unset, {"x"}, "", kNone},
        ParseCase{"silent_env_not_utf8", {"x"}, std::string("\xc3"), unset, {"x"}, "", kNone},
        ParseCase{"silent_option", {"--silent", "x"}, unset, unset, {"x"}, "silent", kNone},
        // Unknown options stop the scan with their hint; what follows is not looked at.
        ParseCase{"unknown_long", {"--forse", "pdflatex"}, unset, unset, {}, "",
                  "unknown option --forse; did you mean quorvel --force?"},
        ParseCase{"unknown_before_help", {"--shell-escape", "-h"}, unset, unset, {}, "",
                  "unknown option --shell-escape; quorvel's options come before the TeX command."},
        ParseCase{"banner_not_alone", {"-v", "--banner"}, unset, unset, {}, "",
                  "unknown option --banner; quorvel's options come before the TeX command."},
        ParseCase{"cluster_with_noncombining", {"-qf", "t"}, unset, unset, {}, "",
                  "-qf can't be combined; did you mean quorvel -q -f?"},
        ParseCase{"double_dash_cluster_is_not_one", {"--qv"}, unset, unset, {}, "",
                  "unknown option --qv; quorvel's options come before the TeX command."}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Cli, RawWordsAreKeptBesideTheText) {
    // The byte e9 alone is not valid UTF-8. The text list gets the three-byte replacement
    // character ef bf bd in its place, while the raw list must still hold the byte, or the name
    // would no longer match the file on disk.
    Words raw{"-v", "pdflatex", "caf\xe9.tex"};
    Words text;
    for (auto& w : raw) text.push_back(utf8_lossy(w));
    auto result = parse_cli(text, raw, CliEnvironment{});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(result));
    const CliOptions& o = std::get<CliOptions>(result);
    EXPECT_EQ(o.args, (Words{"pdflatex", "caf\xef\xbf\xbd.tex"}));
    EXPECT_EQ(o.raw_args, (Words{"pdflatex", "caf\xe9.tex"}));

    // -q: the engine words are text, the file stays as typed.
    Words qraw{"-q", "\xff"};
    auto quick = parse_cli({"-q", utf8_lossy("\xff")}, qraw, CliEnvironment{std::nullopt, std::string("xelatex")});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(quick));
    EXPECT_EQ(std::get<CliOptions>(quick).args, (Words{"xelatex", "\xef\xbf\xbd"}));
    EXPECT_EQ(std::get<CliOptions>(quick).raw_args, (Words{"xelatex", "\xff"}));
}

TEST(Cli, SetOptionFlagIgnoresUnknownNames) {
    CliOptions o;
    // The function takes the field-style name, without dashes and with an underscore, so even a
    // real option spelled "--force" changes nothing.
    set_option_flag(o, "bogus");
    set_option_flag(o, "--force");
    EXPECT_EQ(flags_of(o), "");
    set_option_flag(o, "no_snapshots");
    EXPECT_EQ(flags_of(o), "no_snapshots");
}

TEST(Cli, OptionLetters) {
    for (char32_t c : std::u32string(U"FVdfhqsv")) EXPECT_TRUE(is_option_letter(c)) << char(c);
    for (char32_t c : std::u32string(U"QSDHxz1-\u00e9\u0192")) EXPECT_FALSE(is_option_letter(c));
    // The letter f is a valid option but not inside a cluster, which is why "-qf" is refused in
    // the table while "-vF" parses.
    EXPECT_FALSE(is_combinable_letter(U'f'));
    EXPECT_TRUE(is_combinable_letter(U'F'));
}

struct SplitCase {
    const char* text;
    Words words;
};

// A quote starts a word even if nothing is in it, so '' gives one empty word where blanks give
// none, and a''b stays a single word. A backslash depends on its place: outside quotes it takes
// the next character literally and vanishes at the end of the text, in single quotes it is plain
// text, and at the end of an unclosed double quote it is kept.
TEST(Cli, SplitCommandWords) {
    const SplitCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"pdflatex -shell-escape", {"pdflatex", "-shell-escape"}},
        {"  a \t b  ", {"a", "b"}},
        {"'my latex' \"-a b\" c\\ d", {"my latex", "-a b", "c d"}},
        {"''", {""}},
        {"\"\"", {""}},
        {"a''b", {"ab"}},
        {"\\", {""}},                     // a trailing backslash still starts a word
        {"a\\", {"a"}},
        {"'un closed", {"un closed"}},
        {"\"un closed", {"un closed"}},
        {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},  // only \" and \\ are escapes in double quotes
        {"\"a\\\"", {"a\""}},                   // the escaped quote does not close
        {"\"end\\", {"end\\"}},
        {"'a\\b'", {"a\\b"}},
        {"x\u00a0y\u3000z\u2028w", {"x", "y", "z", "w"}},  // Unicode white space separates
        {"\\'x", {"'x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_words(c.text), c.words) << c.text;
}

TEST(Cli, CodePoints) {
    // The four characters take one, two, three and four bytes in UTF-8, so each sequence length is
    // decoded once.
    EXPECT_EQ(code_points_of("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(code_points_of("a\xff"), U"a\uFFFD");
}

// run_cli's own checks, before anything is started.
TEST(Cli, RunCliUsageErrors) {
    // The first two rows parse without error but leave no command, so the message comes from
    // run_cli itself. The others reach the PATH lookup, which uses the environment of the test
    // process. In the it's row, the quoted form closes the quote, adds an escaped one and opens it
    // again.
    struct Case {
        Words words;
        std::string message;
    } cases[] = {
        {{"-q"}, "no TeX command given; e.g. quorvel lualatex thesis, or quorvel -q thesis."},
        {{"--clean"}, "no TeX command given; e.g. quorvel lualatex thesis, or quorvel -q thesis."},
        {{"--", "-x"}, "-x was not found on your PATH."},
        {{"quorvel-no-such-command-here", "x"}, "quorvel-no-such-command-here was not found on your PATH."},
        // A name that would not show as one word is quoted as a shell reads it back.
        {{"", "pdflatex", "doc"}, "'' was not found on your PATH."},
        {{"--", "my tex", "x"}, "'my tex' was not found on your PATH."},
        {{"--", "it's", "x"}, "'it'\\''s' was not found on your PATH."},
        {{"--", "tab\there", "x"}, "'tab\there' was not found on your PATH."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        RunResult r = run_cli(c.words);
        // Ends the capture and drops the text. It has to come before the assertions: a failed
        // ASSERT leaves the test at once, and a capture still open would swallow later output and
        // make the next CaptureStderr abort.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.is_error()) << c.message;
        EXPECT_EQ(r.error()->message, c.message);
        EXPECT_EQ(r.code(), 2);
    }
}

}  // namespace
