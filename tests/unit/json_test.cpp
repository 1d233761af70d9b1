/*
 * Tests the JSON reader, writer and value helpers against each other and against fixed text.
 * Reading tests parse a literal and compare the value or its rewritten form, and the cursor tests
 * call single parsing steps and check how far each one moves. Two properties run through the file:
 * numbers keep the text they were written with, and objects keep the order of their members,
 * repeated keys included. The conversion tests cover values of the wrong kind, out of range or
 * absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace {

// A refused document gives a marker that no written JSON can equal, so one table covers success
// and failure.
std::string roundtrip(const std::string& text) {
    auto v = json_parse_document(text);
    return v ? json_to_string(*v) : std::string("<none>");
}

// The reader takes numbers that strict JSON refuses, such as +1, .5 and 007, and the writer
// returns them unchanged. Trailing commas, a second value and words run together are refused.
// Output has one space after each comma and colon.
TEST(JsonRead, DocumentsAcceptedAndRejected) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: must fail
    } cases[] = {
        {"", nullptr},
        {" \t\r\n", nullptr},
        {"  {}  ", "{}"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[1,]", nullptr},
        {"{\"a\": 1,}", nullptr},
        {"[1 2]", nullptr},
        {"1 2", nullptr},
        {"1 \r\n\t", "1"},
        {"nullx", nullptr},
        {"[truex]", nullptr},
        {"[true,false,null]", "[true, false, null]"},
        {"{\"a\":[1,{\"b\":\"c\"}]}", "{\"a\": [1, {\"b\": \"c\"}]}"},
        {"[+1, .5, 5., 007, 1E3, -0, +01.50E3]", "[+1, .5, 5., 007, 1E3, -0, +01.50E3]"},
        {"-", nullptr},
        {"1e", nullptr},
        {"1.2.3", nullptr},
        {"--1", nullptr},
        {"1-2", nullptr},
        {"x", nullptr},
        {"[", nullptr},
        {"{\"a\"}", nullptr},
        {"{a: 1}", nullptr},
        {"\"abc", nullptr},
        {"tru", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(roundtrip(c.text), c.written ? c.written : "<none>");
    }
}

// A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
// U+1F600. A half without its partner becomes U+FFFD, but a malformed escape after it fails the
// whole string.
TEST(JsonRead, StringEscapes) {
    struct Case {
        const char* literal;
        std::optional<std::string> value;
    } cases[] = {
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D")", "\xEF\xBF\xBD"},
        {R"("\uDE00")", "\xEF\xBF\xBD"},
        {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
        {R"("\u00e9\u0041")", "\xC3\xA9" "A"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\q")", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\u12G4")", std::nullopt},
        {R"("\uD83D\u12")", std::nullopt},
        {"\"a\tb\nc\"", "a\tb\nc"},  // raw control bytes are taken as they stand
        {"\"\\", std::nullopt},
        {"\"\xFF\"", std::nullopt},  // invalid UTF-8 in the collected bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        JsonCursor cur{c.literal, 0};
        auto s = json_parse_string(cur);
        EXPECT_EQ(s, c.value);
    }
}

TEST(JsonRead, DeepNestingFailsInsteadOfOverflowing) {
    // One level of recursion per bracket could exhaust the stack here, so the reader has to refuse
    // beyond some depth; 50 levels must still pass.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(json_parse_document(deep).has_value());
    const std::string ok = std::string(50, '[') + std::string(50, ']');
    EXPECT_TRUE(json_parse_document(ok).has_value());
}

TEST(JsonRead, CursorAndHelpers) {
    JsonCursor cur{"ab", 0};
    EXPECT_FALSE(json_expect_byte(cur, 'b'));
    EXPECT_EQ(cur.pos, 0u);
    EXPECT_TRUE(json_expect_byte(cur, 'a'));
    EXPECT_EQ(cur.pos, 1u);
    JsonCursor end{"a", 1};
    EXPECT_FALSE(json_expect_byte(end, 'a'));

    JsonCursor hex{"00e9", 0};
    EXPECT_EQ(json_parse_hex4(hex), 0xE9u);
    EXPECT_EQ(hex.pos, 4u);
    JsonCursor short_hex{"0e9", 0};
    EXPECT_FALSE(json_parse_hex4(short_hex));
    EXPECT_EQ(short_hex.pos, 0u);

    JsonCursor value{"  [1] rest", 0};
    auto v = json_parse_value(value);
    ASSERT_TRUE(v);
    // Two spaces and the three characters of [1]. The rest stays unread here, while
    // json_parse_document refuses trailing text.
    EXPECT_EQ(value.pos, 5u);
}

TEST(JsonWrite, StringEscapesAndOrder) {
    std::string out;
    json_write_string("\t\n\r\"\\\x01\x08\x0c/\x7f\xC3\xA9", out);
    EXPECT_EQ(out, "\"\\t\\n\\r\\\"\\\\\\u0001\\u0008\\u000c/\x7f\xC3\xA9\"");

    // Bytes that are not UTF-8 must not make the written document unreadable.
    JsonValue odd = JsonValue::make_object();
    json_insert(odd, "k\xFF", JsonValue::make_string("a\xC3" "b"));
    auto back = json_parse_document(json_to_string(odd));
    ASSERT_TRUE(back);
    EXPECT_EQ(json_to_string(*back), "{\"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD" "b\"}");

    JsonValue obj = JsonValue::make_object();
    json_insert(obj, "b", json_number_from_i64(1));
    json_insert(obj, "a", JsonValue::make_array({JsonValue::make_string("x"), JsonValue::null()}));
    EXPECT_EQ(json_to_string(obj), "{\"b\": 1, \"a\": [\"x\", null]}");
}

TEST(JsonWrite, ReadWriteReadIsStable) {
    const std::string text = "{\"n\": 1.50, \"s\": \"\\u00e9\\ttab\", \"l\": [{}, [], \"\"], \"k\": true}";
    auto v = json_parse_document(text);
    ASSERT_TRUE(v);
    const std::string once = json_to_string(*v);
    auto again = json_parse_document(once);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(json_to_string(*again), once);
    EXPECT_EQ(once.find('\n'), std::string::npos);
}

TEST(JsonObject, RepeatedKeys) {
    auto v = json_parse_document("{\"a\": 1, \"b\": 0, \"a\": 2}");
    ASSERT_TRUE(v);
    // Both entries for a are kept. Lookup, insert and remove each act on the first one, so
    // removing it brings the second, with value 2, into view.
    ASSERT_EQ(v->members.size(), 3u);
    ASSERT_NE(json_get(*v, "a"), nullptr);
    EXPECT_EQ(json_get(*v, "a")->text, "1");
    EXPECT_EQ(json_get(*v, "c"), nullptr);
    EXPECT_EQ(json_get(JsonValue::make_array(), "a"), nullptr);

    JsonValue w = *v;
    json_insert(w, "a", json_number_from_i64(9));
    EXPECT_EQ(json_to_string(w), "{\"a\": 9, \"b\": 0, \"a\": 2}");

    auto removed = json_remove(w, "a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "9");
    EXPECT_EQ(json_to_string(w), "{\"b\": 0, \"a\": 2}");
    EXPECT_FALSE(json_remove(w, "zz"));

    // A removed and re-inserted key moves to the end.
    json_remove(w, "b");
    json_insert(w, "b", JsonValue::make_bool(true));
    EXPECT_EQ(json_to_string(w), "{\"a\": 2, \"b\": true}");

    JsonValue arr = JsonValue::make_array();
    json_insert(arr, "a", JsonValue::null());
    EXPECT_TRUE(arr.items.empty());
    EXPECT_FALSE(json_remove(arr, "a"));
}

TEST(JsonObject, Equality) {
    auto p = [](const char* t) { return *json_parse_document(t); };
    EXPECT_EQ(p("{\"a\": [1, \"x\"]}"), p("{ \"a\" : [ 1 , \"x\" ] }"));
    // Numbers compare by their text, and members by position as well as content.
    EXPECT_NE(p("1"), p("1.0"));
    EXPECT_NE(p("{\"a\": 1, \"b\": 2}"), p("{\"b\": 2, \"a\": 1}"));
    EXPECT_NE(p("[1]"), p("[1, 1]"));
    EXPECT_NE(p("null"), p("false"));
    EXPECT_NE(p("\"1\""), p("1"));
}

TEST(JsonNumber, FromF64) {
    // Whole values get .0 so that they still look like floating point. Plain digits run from
    // 0.0001 up to just below 1e16, and an exponent is used for the smaller and larger values.
    // JSON has no infinity or NaN, so those become 0.
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {2, "2.0"},          {3, "3.0"},          {0.1, "0.1"},           {1.5, "1.5"},
        {0.25, "0.25"},      {0.0001, "0.0001"},  {0.00001, "1e-5"},      {0.000015, "1.5e-5"},
        {0.0000001, "1e-7"}, {1e16, "1e16"},      {2.5e20, "2.5e20"},     {1234567.25, "1234567.25"},
        {0.0, "0.0"},        {-0.0, "-0.0"},      {-1.5, "-1.5"},         {-0.00001, "-1e-5"},
        {9999999999999998.0, "9999999999999998.0"}, {123.0, "123.0"},    {100, "100.0"},
        {std::numeric_limits<double>::infinity(), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
        {std::nan(""), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue v = json_number_from_f64(c.x);
        EXPECT_EQ(v.kind, JsonKind::Number);
        EXPECT_EQ(v.text, c.text);
        if (std::isfinite(c.x)) {
            EXPECT_EQ(json_as_f64(v), c.x);
        }
    }
}

TEST(JsonNumber, AsI64) {
    // Fractions are cut towards zero, so -4.9 gives -4, and values out of range stick at the
    // nearest limit, even 1e999, which is too large for a double.
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"42", 42},
        {"-42", -42},
        {"+42", 42},
        {"4.9", 4},
        {"-4.9", -4},
        {"1e3", 1000},
        {"1e30", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-1e30", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1e999", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_as_i64(JsonValue::make_number_text(c.text)), c.value);
    }
    EXPECT_FALSE(json_as_i64(JsonValue::make_string("42")));
}

TEST(JsonConvert, Truthy) {
    // Zero in each spelling, empty strings, arrays and objects, null and an absent value are
    // false. The string "0" is true because it is not empty, and [0] because it has an item.
    struct Case {
        std::optional<const char*> doc;
        bool truthy;
    } cases[] = {
        {std::nullopt, false}, {"null", false}, {"true", true},    {"false", false}, {"0", false},
        {"0.0", false},        {"-0", false},   {"1e-300", true},  {"\"\"", false},  {"\"0\"", true},
        {"[]", false},         {"[0]", true},   {"{}", false},     {"{\"a\": 0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc.value_or("<absent>"));
        if (!c.doc) {
            EXPECT_EQ(json_truthy(nullptr), c.truthy);
            continue;
        }
        auto v = json_parse_document(*c.doc);
        ASSERT_TRUE(v);
        EXPECT_EQ(json_truthy(*v), c.truthy);
    }
    EXPECT_FALSE(json_truthy(JsonValue::make_number_text("abc")));
}

TEST(JsonConvert, StringListsAndMaps) {
    auto v = *json_parse_document("[\"a\", 1, \"b\", null, [\"c\"]]");
    EXPECT_EQ(json_string_list(v), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_string_list(JsonValue::make_object()).empty());
    EXPECT_TRUE(json_string_list(nullptr).empty());

    EXPECT_EQ(json_to_string(json_string_array(std::vector<std::string>{"z", "a"})), "[\"z\", \"a\"]");
    EXPECT_EQ(json_to_string(json_string_array(PathSet{"z", "a"})), "[\"a\", \"z\"]");

    auto obj = *json_parse_document("{\"k\": \"x\", \"n\": 1, \"b\": \"2\", \"k\": \"y\"}");
    // For a repeated key the last string wins here, unlike json_get, which finds the first; the
    // number under n is dropped.
    StringMap m = json_string_map(obj);
    EXPECT_EQ(m, (StringMap{{"b", "2"}, {"k", "y"}}));
    EXPECT_TRUE(json_string_map(nullptr).empty());
    EXPECT_TRUE(json_string_map(v).empty());
    EXPECT_EQ(json_to_string(json_string_object(m)), "{\"b\": \"2\", \"k\": \"y\"}");

    // Each call moves index past the member it returns and skips those that are no strings: k at
    // 0, b at 2, k at 3, then nothing.
    size_t index = 0;
    auto first = string_members(obj.members, index);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "k");
    auto second = string_members(obj.members, index);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "b");
    EXPECT_TRUE(string_members(obj.members, index));
    EXPECT_FALSE(string_members(obj.members, index));
}

}  // namespace
