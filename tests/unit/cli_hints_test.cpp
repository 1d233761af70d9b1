/*
 * Checks the error that a mistyped option gets, and on their own two helpers: a count of the
 * characters two words have in common, and a reordering of option letters. Each table row feeds
 * one word to option_hint and compares the whole message, so rewording a message means changing
 * its rows too. The helpers work on code points (char32_t), not on bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/hints.h"

namespace {

struct HintCase {
    const char* word;
    const char* message;
};

TEST(Hints, Messages) {
    // There are three outcomes: a suggestion, known letters that can't be combined spelled out one
    // by one (-qf becomes -q -f), or the general sentence when nothing is near enough. In a
    // cluster the unknown letter is replaced and the rest kept, -qz to -qs, and a letter that
    // would then repeat is given once, -xx to -s.
    const HintCase cases[] = {
        {"--quiet", "unknown option --quiet; did you mean quorvel --silent?"},
        // similar long options, also typed with one dash
        {"--verbos", "unknown option --verbos; did you mean quorvel --verbose?"},
        {"-verbose", "unknown option -verbose; did you mean quorvel --verbose?"},
        {"-help", "unknown option -help; did you mean quorvel --help?"},
        {"--forse", "unknown option --forse; did you mean quorvel --force?"},
        {"--no-snapshot", "unknown option --no-snapshot; did you mean quorvel --no-snapshots?"},
        // equal ratios: the option later in byte order
        {"--sil", "unknown option --sil; did you mean quorvel --single?"},
        {"--vers", "unknown option --vers; did you mean quorvel --version?"},
        // hidden options are never suggested
        {"--inne", "unknown option --inne; quorvel's options come before the TeX command."},
        {"--fina", "unknown option --fina; quorvel's options come before the TeX command."},
        {"--shell-escape", "unknown option --shell-escape; quorvel's options come before the TeX command."},
        // short letters: keyboard neighbours, case, combinations
        {"-x", "unknown option -x; did you mean quorvel -s?"},
        {"-g", "unknown option -g; did you mean quorvel -v?"},
        {"-j", "unknown option -j; did you mean quorvel -h?"},
        {"-S", "unknown option -S; did you mean quorvel -s?"},
        {"-Q", "unknown option -Q; did you mean quorvel -q?"},
        {"-Z", "unknown option -Z; did you mean quorvel -s?"},
        {"-qz", "unknown option -qz; did you mean quorvel -qs?"},
        {"-xx", "unknown option -xx; did you mean quorvel -s?"},
        {"-qf", "-qf can't be combined; did you mean quorvel -q -f?"},
        {"-hv", "-hv can't be combined; did you mean quorvel -h -v?"},
        {"-Vq", "-Vq can't be combined; did you mean quorvel -V -q?"},
        {"-1", "unknown option -1; quorvel's options come before the TeX command."},
        {"-\u00e9", "unknown option -\u00e9; quorvel's options come before the TeX command."},
        {"-q1", "unknown option -q1; quorvel's options come before the TeX command."},
    };
    for (const auto& c : cases) {
        RunError e = option_hint(c.word);
        EXPECT_EQ(e.message, c.message) << c.word;
        // The code is 2 whether or not a suggestion was found.
        EXPECT_EQ(e.code, 2);
    }
}

// Compares the whole of both strings. Each range is a start and an end that is itself left out,
// hence size() as the end.
size_t matches(const std::u32string& a, const std::u32string& b) {
    return count_matching_chars(a, 0, a.size(), b, 0, b.size());
}

TEST(Hints, CountMatchingChars) {
    EXPECT_EQ(matches(U"", U"abc"), 0u);
    EXPECT_EQ(matches(U"abc", U"xyz"), 0u);
    // --silent and --single are equally long and both share 5 characters with --sil, so neither
    // length nor count separates them; the table above expects that tie to go to --single.
    EXPECT_EQ(matches(U"--silent", U"--sil"), 5u);
    EXPECT_EQ(matches(U"--single", U"--sil"), 5u);  // "--si" then "l"
    // "--ver" counts 5, and the "s" further right adds 1.
    EXPECT_EQ(matches(U"--verbose", U"--vers"), 6u);
    // The longest block first, then each side: "abcd" in the middle, "x" left, "z" right.
    EXPECT_EQ(matches(U"xqabcdz", U"xabcdwz"), 6u);
    // Matching is not symmetric in general; the first block found wins.
    EXPECT_EQ(matches(U"abxcd", U"cdxab"), 2u);
    // Ranges inside the sequences.
    std::u32string a = U"__abc__", b = U"abc";
    // Positions 2 to 4 of a are "abc"; positions 0 and 1 are underscores, which b doesn't have.
    EXPECT_EQ(count_matching_chars(a, 2, 5, b, 0, 3), 3u);
    EXPECT_EQ(count_matching_chars(a, 0, 2, b, 0, 3), 0u);
}

TEST(Hints, SortCombinableFirstIsStable) {
    // v, d and q can be combined, so they move ahead in the order given; f, h and V follow, also
    // in theirs. Case counts: V belongs to the second group, v to the first.
    std::vector<char32_t> v{U'f', U'h', U'v', U'd', U'V', U'q'};
    sort_combinable_first(v);
    EXPECT_EQ(v, (std::vector<char32_t>{U'v', U'd', U'q', U'f', U'h', U'V'}));
    std::vector<char32_t> empty;
    sort_combinable_first(empty);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
