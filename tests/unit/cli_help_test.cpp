/*
 * Pins the exact wording and layout of the help, version and banner texts, so changing a text
 * means changing the expected values here too. The texts are compared line by line: lines_of cuts
 * them up, and the tests check line counts, chosen lines by index and the spacing around them. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/help.h"

namespace {

// Unlike a plain getline loop, this keeps the empty piece after a final line feed: "a\n" gives
// {"a", ""}, so a stray line feed at the end shows up in the line counts. Empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    if (!text.empty() && text.back() == '\n') out.push_back("");
    return out;
}

TEST(Help, FixedPiecesHaveTheirSizes) {
    EXPECT_EQ(USAGE_TEXT.size(), 157u);
    EXPECT_EQ(SPIDER_ART.size(), 282u);
    EXPECT_EQ(TAGLINE.size(), 71u);
    EXPECT_EQ(HELP_BODY.size(), 2529u);
    EXPECT_EQ(HELP_BODY.front(), '\n');
    std::vector<size_t> art;
    for (const auto& l : lines_of(std::string(SPIDER_ART))) art.push_back(l.size());
    // 50 + 51 + 58 + 59 + 60 characters and the 4 line feeds between them make the 282 above, so
    // the art ends without a line feed.
    EXPECT_EQ(art, (std::vector<size_t>{50, 51, 58, 59, 60}));
}

TEST(Help, Text) {
    std::string help = help_text();
    auto lines = lines_of(help);
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines[0], "usage: quorvel [quorvel options] TeX-command [TeX options] file");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "                            /\\      ______      /\\");
    EXPECT_EQ(lines[6], "                    _/\\___/    \\__|o(O)(O)o|__/    \\___/\\_");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "quorvel, a spider that jumps from the checkpoints of your TeX document.");
    EXPECT_EQ(lines[11], "It keeps frozen copies of the TeX engine (just before \\begin{document} and");
    EXPECT_EQ(lines[19], "  quorvel pdflatex-dev '\\nonstopmode\\input paper.ltx'");
    EXPECT_EQ(lines[31], "  -q, --quick          the file only, with the default engine: quorvel -q");
    EXPECT_EQ(lines[47], "-q, -s and -v can be combined: -qv is -q -v.");
    EXPECT_EQ(lines[59], "snapshot decisions).  See also: man quorvel.");
    for (const auto& l : lines) EXPECT_TRUE(l.empty() || l.back() != ' ') << "trailing blank: " << l;
    // The blank before -F and -d is needed: the help mentions pdflatex-dev, which contains a bare
    // "-d".
    for (const char* hidden : {" -F", " -d", "--final", "--draft", "--inner", "--banner"})
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(help.back(), '\n');  // write_line adds the last line feed
}

TEST(Help, VersionAndBanner) {
    auto version = lines_of(version_text());
    ASSERT_EQ(version.size(), 10u);
    EXPECT_EQ(version[0], "quorvel 0.8.0");
    EXPECT_EQ(version[5], "");

    auto banner = lines_of(banner_text());
    // Name and tagline, a blank, the art, a blank, the notice: 13 lines, with the notice starting
    // at index 9 here and at 6 in the version.
    ASSERT_EQ(banner.size(), 2u + 1u + 5u + 1u + 4u);
    EXPECT_EQ(banner[0], std::string(33, ' ') + "quorvel 0.8.0");
    EXPECT_EQ(banner[1], std::string(4, ' ') + std::string(TAGLINE));
    EXPECT_EQ(banner[2], "");
    EXPECT_EQ(banner[3], lines_of(std::string(SPIDER_ART))[0]);
    EXPECT_EQ(banner[8], "");
    // The closing notice is shared with the version.
    for (int i = 0; i < 4; i++) EXPECT_EQ(banner[9 + i], version[6 + i]);
}

// Lines are centred in 79 columns: 12 characters leave 67, half of that is 33.5, so 34 blanks.
// Counting the 4 bytes of the last row would give 38 instead of 39.
TEST(Help, CenterLine) {
    struct Case {
        std::string line;
        size_t blanks;
    } cases[] = {
        {"", 40},
        {std::string(12, 'x'), 34},   // odd remainder rounds up
        {std::string(13, 'x'), 33},
        {std::string(78, 'x'), 1},
        {std::string(79, 'x'), 0},
        {std::string(90, 'x'), 0},
        {"\u00e9\u00e9", 39},         // counted in code points, not bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(center_line(c.line), std::string(c.blanks, ' ') + c.line) << c.line.size();
}

}  // namespace
