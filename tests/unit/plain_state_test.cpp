/*
 * Reads JSON text into a PlainState, changes typed members and compares the JSON written back as
 * exact text, order included. Members the state does not know, and known ones whose value has an
 * unexpected form, survive reading and writing as long as nobody sets or clears them.
 */
#include "fallback/plain_state.h"

#include <gtest/gtest.h>

namespace {

TEST(PlainState, UnknownMembersAndUnchangedValuesAreWrittenBackAsRead) {
    const std::string text =
        R"({"later": [1, 2.50], "fbset": ["/d/a.aux", 3], "converged": 1, "command": ["pdflatex", 7], )"
        R"("inputs": {"/d/a.tex": "h"}, "fmt_suspect": "odd", "zzz": {"k": null}})";
    PlainState s = parse_plain_state(text);
    EXPECT_EQ(s.fbset.get(), (std::vector<std::string>{"/d/a.aux"}));  // other elements passed over
    EXPECT_EQ(s.converged.get(), true);                                // json_truthy of 1
    EXPECT_FALSE(s.command.has());                                     // not all strings: never matches
    EXPECT_FALSE(s.fmt_suspect.has());
    // 2.50 keeps its last digit and converged stays 1 although its getter gives true: reading a
    // member does not rewrite it.
    EXPECT_EQ(json_to_string(plain_state_json(s)), text);

    // A cleared member goes; one set again comes back at the end; the rest stays put.
    s.inputs.clear();
    s.fmt_suspect.clear();
    // Written once while inputs is cleared and before it is set again; the result itself is not
    // needed.
    plain_state_json(s);
    s.converged.set(false);
    s.inputs.set({{"/d/b.tex", "g"}});
    EXPECT_EQ(json_to_string(plain_state_json(s)),
              R"({"later": [1, 2.50], "fbset": ["/d/a.aux", 3], "converged": false, "command": ["pdflatex", 7], )"
              R"("zzz": {"k": null}, "inputs": {"/d/b.tex": "g"}})");
}

TEST(PlainState, NewMembersInTheirOrderAndTypedReadBack) {
    PlainState s;
    // The members are set in the reverse of the order expected below, so the output shows a fixed
    // order, not that of the calls.
    s.generated.set({{"/d/a.bbl", "b"}});
    s.fbset.set({"/d/a.aux"});
    s.fmt_suspect.set(FormatSuspect{"key", {{"/d/a.tex", "h"}}});
    s.fmt_env.set({{"TEXINPUTS", ".:"}});
    std::string text = json_to_string(plain_state_json(s));
    EXPECT_EQ(text, R"({"fmt_env": {"TEXINPUTS": ".:"}, "fmt_suspect": {"key": "key", "read": {"/d/a.tex": "h"}}, )"
                    R"("fbset": ["/d/a.aux"], "generated": {"/d/a.bbl": "b"}})");
    PlainState back = parse_plain_state(text);
    EXPECT_EQ(back.fmt_suspect.get(), (FormatSuspect{"key", {{"/d/a.tex", "h"}}}));
    EXPECT_EQ(back.fmt_env.get(), (TexEnv{{"TEXINPUTS", ".:"}}));
}

TEST(PlainState, AnythingButOneObjectIsEmpty) {
    // The fourth text breaks off inside fbset, which must then not count as present.
    for (const char* text : {"", "[]", "{} x", "{\"fbset\": [}", "null"}) {
        PlainState s = parse_plain_state(text);
        EXPECT_FALSE(s.fbset.has()) << text;
        EXPECT_EQ(json_to_string(plain_state_json(s)), "{}") << text;
    }
}

}  // namespace
