// The program's JSON tree with its reader and one-line writer.
// Numbers keep their source text from reading to writing; they are converted only on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonMember;

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;            // Bool
    std::string text;                // Number (its text) or String (UTF-8)
    std::vector<JsonValue> items;    // Array
    std::vector<JsonMember> members; // Object, in insertion (file) order; keys may repeat

    static JsonValue null();
    static JsonValue make_bool(bool b);
    static JsonValue make_string(std::string s);
    static JsonValue make_number_text(std::string number_text);  // text is not checked
    static JsonValue make_array(std::vector<JsonValue> items = {});
    static JsonValue make_object();

    bool is_null() const { return kind == JsonKind::Null; }
    bool is_bool() const { return kind == JsonKind::Bool; }
    bool is_number() const { return kind == JsonKind::Number; }
    bool is_string() const { return kind == JsonKind::String; }
    bool is_array() const { return kind == JsonKind::Array; }
    bool is_object() const { return kind == JsonKind::Object; }
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Structural equality: Numbers by text ("1" != "1.0"), Objects member by member in order.
bool operator==(const JsonValue& a, const JsonValue& b);
bool operator==(const JsonMember& a, const JsonMember& b);

// The reader's position over a text.
struct JsonCursor {
    std::string_view text;
    size_t pos = 0;
};

// One whole document: one value, then only blanks, tabs, LF or CR. None otherwise.
std::optional<JsonValue> json_parse_document(std::string_view text);
// One value at the cursor (leading whitespace skipped); moves past it. None on error.
std::optional<JsonValue> json_parse_value(JsonCursor& cur);
// A string literal; the cursor must stand on the opening quote.
std::optional<std::string> json_parse_string(JsonCursor& cur);
// The four hex characters after "\u".
std::optional<uint32_t> json_parse_hex4(JsonCursor& cur);
// Moves past `byte` and answers true when it stands at the position.
bool json_expect_byte(JsonCursor& cur, char byte);

// Appends the one-line text of a value (separators ", " and ": ").
void json_write(const JsonValue& value, std::string& out);
// The one-line text of a value.
std::string json_to_string(const JsonValue& value);
// Appends a JSON string literal (invalid UTF-8 written as U+FFFD, so it reads back).
void json_write_string(std::string_view text, std::string& out);
// Writes the json_write text (no newline) as a new file renamed over path
// (write_own_file: mode 0600, a link or pipe there replaced); errors are ignored.
void json_write_file(const std::string& path, const JsonValue& value);

// The first member with that key; nullptr when absent or `value` is not an Object.
const JsonValue* json_get(const JsonValue& value, std::string_view key);
// Replaces the first member with that key in place, or appends one; no-op on a non-Object.
void json_insert(JsonValue& value, std::string_view key, JsonValue new_value);
// Takes the first member with that key out and answers its value.
std::optional<JsonValue> json_remove(JsonValue& value, std::string_view key);

// A Number with the shortest text that reads back exactly ("3.0", "1e-5"; NaN/inf -> "0").
JsonValue json_number_from_f64(double x);
// A Number with the integer's decimal text ("42", "-7").
JsonValue json_number_from_i64(int64_t x);
// Integer reading of a Number (saturating for large doubles); none for other kinds.
std::optional<int64_t> json_as_i64(const JsonValue& value);
// Double reading of a Number by the reader's number grammar; none when not a Number.
std::optional<double> json_as_f64(const JsonValue& value);
// Absent/Null false; Bool its value; Number non-zero; String/Array/Object non-empty.
bool json_truthy(const JsonValue* value);
inline bool json_truthy(const JsonValue& value) { return json_truthy(&value); }

// The String elements of an Array (others passed over); empty for a non-Array.
std::vector<std::string> json_string_list(const JsonValue& value);
std::vector<std::string> json_string_list(const JsonValue* value);
JsonValue json_string_array(const std::vector<std::string>& strings);
JsonValue json_string_array(const PathSet& strings);
// The String members of an Object, later repeats winning; empty for absent or non-Object.
StringMap json_string_map(const JsonValue* value);
inline StringMap json_string_map(const JsonValue& value) { return json_string_map(&value); }
JsonValue json_string_object(const StringMap& map);
// From members[index] on, the next member whose value is a String, as a copied pair;
// index moves past it. None at the end.
std::optional<std::pair<std::string, std::string>> string_members(
    const std::vector<JsonMember>& members, size_t& index);
