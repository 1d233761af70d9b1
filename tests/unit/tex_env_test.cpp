/*
 * Checks how the environment that TeX reads is picked out and compared. A name test decides which
 * variables count, a filter turns NAME=value entries or the process's own environment into a map
 * of those variables, and two such maps are compared to find the first name that differs. A last
 * check asks such a map whether the date TeX sees is fixed.
 */
#include <gtest/gtest.h>

#include "common/tex_env.h"
#include "files_test_util.h"

namespace {

// A program's name may follow a known variable after a dot or an underscore, but it may not be
// empty, so "TEXMFHOME." fails. Without a separator a longer name is a different variable, as with
// TEXINPUTSX, and case matters. HOME counts although it is no TeX variable by name.
TEST(TexEnv, NamesTeXReads) {
    struct Case {
        const char* name;
        bool tex;
    } cases[] = {
        {"TEXINPUTS", true},          {"BIBINPUTS", true},         {"BSTINPUTS", true},
        {"TEXFONTS", true},           {"TFMFONTS", true},          {"ENCFONTS", true},
        {"TEXFONTMAPS", true},        {"OPENTYPEFONTS", true},     {"TTFONTS", true},
        {"T1FONTS", true},            {"VFFONTS", true},           {"LUAINPUTS", true},
        {"TEXFORMATS", true},         {"TEXMF", true},             {"TEXMFHOME", true},
        {"TEXMFVAR", true},           {"TEXMFCONFIG", true},       {"TEXMFLOCAL", true},
        {"TEXMFCNF", true},           {"TEXMFDOTDIR", true},       {"SOURCE_DATE_EPOCH", true},
        {"FORCE_SOURCE_DATE", true},  {"openout_any", true},       {"shell_escape", true},
        // kpathsea's per-program forms, for any program
        {"TEXINPUTS.pdflatex", true}, {"TEXINPUTS_xelatex", true}, {"max_print_line.pdftex", true},
        {"TEXMFHOME.", false},        {"TEXINPUTS_", false},
        // look-alikes and the rest of the environment
        {"TEXINPUTSX", false},        {"XTEXINPUTS", false},       {"texinputs", false},
        {".TEXINPUTS", false},        {"PATH", false},             {"HOME", true},
        {"LANG", false},              {"QUORVEL_ENGINE", false},   {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_tex_env_name(c.name), c.tex) << c.name;
}

TEST(TexEnv, FromEntries) {
    // The value starts after the first equals sign, so "/f=g" stays whole. An empty value is kept,
    // an entry without a name or without an equals sign is dropped, and the byte \xff, which is
    // not valid UTF-8, becomes the replacement character.
    TexEnv env = tex_env_from({"PATH=/bin", "TEXINPUTS=.:/a:", "TEXINPUTS=/second", "BIBINPUTS=",
                               "SOURCE_DATE_EPOCH=0", "TEXMFHOME=/h\xff", "noequals", "=x",
                               "TEXFONTS.pdftex=/f=g"});
    TexEnv want = {{"BIBINPUTS", ""},
                   {"SOURCE_DATE_EPOCH", "0"},
                   {"TEXFONTS.pdftex", "/f=g"},
                   {"TEXINPUTS", ".:/a:"},  // the first entry, as getenv sees it
                   {"TEXMFHOME", "/h\xEF\xBF\xBD"}};
    EXPECT_EQ(env, want);
}

TEST(TexEnv, CurrentEnvironment) {
    ScopedEnv a("TEXINPUTS", "/tex-env-test:");
    // A null value takes the variable out of the environment for this test, so it may not appear
    // in the map even as an empty text.
    ScopedEnv b("BSTINPUTS", nullptr);
    TexEnv env = current_tex_env();
    EXPECT_EQ(env.at("TEXINPUTS"), "/tex-env-test:");
    EXPECT_EQ(env.count("BSTINPUTS"), 0u);
    EXPECT_EQ(env.count("PATH"), 0u);
}

TEST(TexEnv, FirstDifference) {
    // The result is the lowest name that is missing on one side or has another value there. The
    // two rows with A and B swap the maps and both give A; in the last row A agrees, so C is the
    // first difference.
    struct Case {
        TexEnv a, b;
        std::optional<std::string> want;
    } cases[] = {
        {{}, {}, std::nullopt},
        {{{"TEXINPUTS", "x"}}, {{"TEXINPUTS", "x"}}, std::nullopt},
        {{{"TEXINPUTS", "x"}}, {{"TEXINPUTS", "y"}}, "TEXINPUTS"},
        {{{"TEXINPUTS", "x"}}, {}, "TEXINPUTS"},
        {{}, {{"TEXMFHOME", "/h"}}, "TEXMFHOME"},
        {{{"BIBINPUTS", ""}}, {}, "BIBINPUTS"},  // set but empty is not unset
        {{{"A", "1"}, {"C", "3"}}, {{"B", "2"}, {"C", "3"}}, "A"},
        {{{"B", "2"}, {"C", "3"}}, {{"A", "1"}, {"C", "3"}}, "A"},
        {{{"A", "1"}, {"C", "3"}}, {{"A", "1"}, {"C", "4"}}, "C"},
    };
    for (const Case& c : cases) EXPECT_EQ(first_tex_env_difference(c.a, c.b), c.want);
}

TEST(TexEnv, DateFixedOnlyByAnEpochWithFORCE_SOURCE_DATE1) {
    EXPECT_TRUE(tex_date_fixed({{"FORCE_SOURCE_DATE", "1"}, {"SOURCE_DATE_EPOCH", "1700000000"}}));
    EXPECT_FALSE(tex_date_fixed({{"SOURCE_DATE_EPOCH", "1700000000"}}));  // the PDF's dates only
    EXPECT_FALSE(tex_date_fixed({{"FORCE_SOURCE_DATE", "yes"}, {"SOURCE_DATE_EPOCH", "1700000000"}}));
    EXPECT_FALSE(tex_date_fixed({{"FORCE_SOURCE_DATE", "1"}, {"SOURCE_DATE_EPOCH", ""}}));
}

}  // namespace
