// JSON reader and writer; numbers are carried as text.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "common/files.h"
#include "common/utf8.h"

JsonValue JsonValue::null() { return JsonValue{}; }

JsonValue JsonValue::make_bool(bool b) {
    JsonValue v;
    v.kind = JsonKind::Bool;
    v.boolean = b;
    return v;
}

JsonValue JsonValue::make_string(std::string s) {
    JsonValue v;
    v.kind = JsonKind::String;
    v.text = std::move(s);
    return v;
}

// The text is not checked here and json_write emits it verbatim, so the caller must pass a valid
// number.
JsonValue JsonValue::make_number_text(std::string number_text) {
    JsonValue v;
    v.kind = JsonKind::Number;
    v.text = std::move(number_text);
    return v;
}

JsonValue JsonValue::make_array(std::vector<JsonValue> items) {
    JsonValue v;
    v.kind = JsonKind::Array;
    v.items = std::move(items);
    return v;
}

JsonValue JsonValue::make_object() {
    JsonValue v;
    v.kind = JsonKind::Object;
    return v;
}

bool operator==(const JsonMember& a, const JsonMember& b) {
    return a.key == b.key && a.value == b.value;
}

// Structural comparison: numbers compare by their text, so 1 and 1.0 differ, and two objects with
// the same members in another order are unequal.
bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return a.boolean == b.boolean;
        case JsonKind::Number:
        case JsonKind::String: return a.text == b.text;
        case JsonKind::Array: return a.items == b.items;
        case JsonKind::Object: return a.members == b.members;
    }
    return false;
}

namespace {

// Hostile input must not exhaust the stack; the program's own files are a few levels deep.
constexpr int MAX_DEPTH = 512;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(JsonCursor& cur) {
    while (cur.pos < cur.text.size() && is_ws(cur.text[cur.pos])) ++cur.pos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Collects more than a number may hold; parse_number then checks the whole run, so 1-2 is taken as
// one run and refused.
bool is_number_byte(char c) {
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The reader's number grammar: [+-] digits with at most one '.', at least one digit,
// then optionally [eE] [+-] digits.
bool number_grammar(std::string_view s) {
    // Looser than standard JSON: +5, .5, 5. and 007 pass, while a lone point, 1e and an empty text
    // do not.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    bool point = false;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
        ++i;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return false;
    }
    // Anything left over fails, such as the second point in 1.2.3, which ends the digit loop
    // early.
    return i == s.size();
}

// The grammar check comes first because strtod also accepts words such as inf and nan and
// hexadecimal forms.
std::optional<double> number_as_double(std::string_view s) {
    if (!number_grammar(s)) return std::nullopt;
    // A fixed C locale keeps '.' as the decimal point whatever locale the process runs in. It is
    // created once and kept for later calls.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminated string, which a view does not promise.
    std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Declared ahead because arrays and objects call back into it for their contents.
std::optional<JsonValue> parse_value(JsonCursor& cur, int depth);

std::optional<JsonValue> parse_literal(JsonCursor& cur, std::string_view word, JsonValue v) {
    // Near the end of the text substr gives a shorter piece, which simply does not match. What
    // follows the word is left to the caller: in nullx the x is refused where a comma, a closing
    // bracket or the end is expected.
    if (cur.text.substr(cur.pos, word.size()) != word) return std::nullopt;
    cur.pos += word.size();
    return v;
}

// Expects the cursor on '[', which parse_value has already seen, and leaves it just past the
// matching ']'.
std::optional<JsonValue> parse_array(JsonCursor& cur, int depth) {
    ++cur.pos;  // '['
    JsonValue arr = JsonValue::make_array();
    skip_ws(cur);
    if (cur.pos < cur.text.size() && cur.text[cur.pos] == ']') {
        ++cur.pos;
        return arr;
    }
    for (;;) {
        // After a comma a value must follow, so [1,] fails: the ']' reaches parse_number, which
        // finds no digits.
        auto item = parse_value(cur, depth + 1);
        if (!item) return std::nullopt;
        arr.items.push_back(std::move(*item));
        skip_ws(cur);
        if (cur.pos < cur.text.size() && cur.text[cur.pos] == ',') {
            ++cur.pos;
            continue;
        }
        if (json_expect_byte(cur, ']')) return arr;
        return std::nullopt;
    }
}

std::optional<JsonValue> parse_object(JsonCursor& cur, int depth) {
    ++cur.pos;  // '{'
    JsonValue obj = JsonValue::make_object();
    skip_ws(cur);
    if (cur.pos < cur.text.size() && cur.text[cur.pos] == '}') {
        ++cur.pos;
        return obj;
    }
    for (;;) {
        skip_ws(cur);
        auto key = json_parse_string(cur);
        if (!key) return std::nullopt;
        skip_ws(cur);
        if (!json_expect_byte(cur, ':')) return std::nullopt;
        auto value = parse_value(cur, depth + 1);
        if (!value) return std::nullopt;
        // Duplicate keys are all kept, in file order, so writing the value out again loses none.
        // json_get then finds the first of them, while json_string_map takes the last.
        obj.members.push_back(JsonMember{std::move(*key), std::move(*value)});
        skip_ws(cur);
        if (cur.pos < cur.text.size() && cur.text[cur.pos] == ',') {
            ++cur.pos;
            continue;
        }
        if (json_expect_byte(cur, '}')) return obj;
        return std::nullopt;
    }
}

// Also the end of the line for any unexpected character: the run is then empty and the grammar
// refuses it.
std::optional<JsonValue> parse_number(JsonCursor& cur) {
    const size_t start = cur.pos;
    while (cur.pos < cur.text.size() && is_number_byte(cur.text[cur.pos])) ++cur.pos;
    std::string_view run = cur.text.substr(start, cur.pos - start);
    if (!number_grammar(run)) return std::nullopt;
    return JsonValue::make_number_text(std::string(run));
}

std::optional<JsonValue> parse_value(JsonCursor& cur, int depth) {
    // The outermost value has depth 0, so a value inside 512 nested arrays is still read and one
    // inside 513 makes the whole parse fail.
    if (depth > MAX_DEPTH) return std::nullopt;
    skip_ws(cur);
    if (cur.pos >= cur.text.size()) return std::nullopt;
    switch (cur.text[cur.pos]) {
        case '"': {
            auto s = json_parse_string(cur);
            if (!s) return std::nullopt;
            return JsonValue::make_string(std::move(*s));
        }
        case '[': return parse_array(cur, depth);
        case '{': return parse_object(cur, depth);
        case 'n': return parse_literal(cur, "null", JsonValue::null());
        case 't': return parse_literal(cur, "true", JsonValue::make_bool(true));
        case 'f': return parse_literal(cur, "false", JsonValue::make_bool(false));
        default: return parse_number(cur);
    }
}

}  // namespace

// The cursor moves on a match and stays put otherwise.
bool json_expect_byte(JsonCursor& cur, char byte) {
    if (cur.pos < cur.text.size() && cur.text[cur.pos] == byte) {
        ++cur.pos;
        return true;
    }
    return false;
}

// Stops right after the value and does not look at what follows; json_parse_document adds that
// check.
std::optional<JsonValue> json_parse_value(JsonCursor& cur) { return parse_value(cur, 0); }

std::optional<JsonValue> json_parse_document(std::string_view text) {
    JsonCursor cur{text, 0};
    auto v = json_parse_value(cur);
    if (!v) return std::nullopt;
    skip_ws(cur);
    // Only whitespace may follow the value, so {} x is refused as a whole.
    if (cur.pos != text.size()) return std::nullopt;
    return v;
}

// Expects the cursor just after the 'u'. For 00e9 the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
std::optional<uint32_t> json_parse_hex4(JsonCursor& cur) {
    // The first test guards the subtraction, which is unsigned and would wrap if the cursor were
    // past the end.
    if (cur.pos > cur.text.size() || cur.text.size() - cur.pos < 4) return std::nullopt;
    std::string_view four = cur.text.substr(cur.pos, 4);
    if (!is_valid_utf8(four)) return std::nullopt;
    cur.pos += 4;
    uint32_t v = 0;
    for (char c : four) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// Reads from the opening quote to just past the closing one. Raw control characters, a newline
// included, are accepted unescaped; an unknown escape or a missing closing quote fails.
std::optional<std::string> json_parse_string(JsonCursor& cur) {
    if (cur.pos >= cur.text.size() || cur.text[cur.pos] != '"') return std::nullopt;
    ++cur.pos;
    std::string out;
    const std::string_view t = cur.text;
    for (;;) {
        if (cur.pos >= t.size()) return std::nullopt;
        const char c = t[cur.pos++];
        if (c == '"') break;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (cur.pos >= t.size()) return std::nullopt;
        const char e = t[cur.pos++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto v = json_parse_hex4(cur);
                if (!v) return std::nullopt;
                uint32_t cp = *v;
                if (cp >= 0xD800 && cp <= 0xDBFF && t.substr(cur.pos, 2) == "\\u") {
                    cur.pos += 2;
                    auto w = json_parse_hex4(cur);
                    if (!w) return std::nullopt;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*w & 0x3FF);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return std::nullopt;
        }
    }
    // Checked once at the end because raw bytes are copied one at a time, and a multi-byte
    // character is complete only when all of them are in.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

void json_write_string(std::string_view text, std::string& out) {
    // Bytes that are not UTF-8 would make the whole file unreadable to json_parse_string.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        // text now views repaired, which is why that string is declared outside this block: it has
        // to live until the loop below is done.
        text = repaired;
    }
    static const char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[u >> 4]);
                    out.push_back(HEX[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Appends to out without clearing it, which lets the recursion build one string. No line breaks
// are added and those inside strings are escaped, so a parsed value comes out as a single line.
void json_write(const JsonValue& value, std::string& out) {
    switch (value.kind) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += value.boolean ? "true" : "false"; break;
        case JsonKind::Number: out += value.text; break;
        case JsonKind::String: json_write_string(value.text, out); break;
        case JsonKind::Array:
            out.push_back('[');
            for (size_t i = 0; i < value.items.size(); ++i) {
                if (i) out += ", ";
                json_write(value.items[i], out);
            }
            out.push_back(']');
            break;
        case JsonKind::Object:
            out.push_back('{');
            for (size_t i = 0; i < value.members.size(); ++i) {
                if (i) out += ", ";
                json_write_string(value.members[i].key, out);
                out += ": ";
                json_write(value.members[i].value, out);
            }
            out.push_back('}');
            break;
    }
}

std::string json_to_string(const JsonValue& value) {
    std::string out;
    json_write(value, out);
    return out;
}

void json_write_file(const std::string& path, const JsonValue& value) {
    (void)write_own_file(path, json_to_string(value));
}

// The pointer refers into value and goes stale once members are added to or removed from that
// object. The first match wins, and a value that is not an object gives null, as a missing key
// does.
const JsonValue* json_get(const JsonValue& value, std::string_view key) {
    if (value.kind != JsonKind::Object) return nullptr;
    for (const auto& m : value.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// An existing key keeps its place and gets the new value; a new one goes last. With duplicate keys
// the first is replaced, the one json_get finds.
void json_insert(JsonValue& value, std::string_view key, JsonValue new_value) {
    if (value.kind != JsonKind::Object) return;
    for (auto& m : value.members) {
        if (m.key == key) {
            m.value = std::move(new_value);
            return;
        }
    }
    value.members.push_back(JsonMember{std::string(key), std::move(new_value)});
}

std::optional<JsonValue> json_remove(JsonValue& value, std::string_view key) {
    if (value.kind != JsonKind::Object) return std::nullopt;
    for (auto it = value.members.begin(); it != value.members.end(); ++it) {
        if (it->key == key) {
            // Taken out before the erase, which destroys or overwrites this slot. Returning at
            // once also matters, since the erase invalidates the iterator.
            JsonValue out = std::move(it->value);
            value.members.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

// Rebuilds the shortest digits that read back as the same double into a text that shows it is a
// float: 1500 gives "1500.0", not "1500". Very small and very large magnitudes use an exponent,
// such as "1e20".
JsonValue json_number_from_f64(double x) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(x)) return JsonValue::make_number_text("0");
    // Zero would otherwise fall under the 0.0001 limit and come out as "0e0". signbit is needed
    // because -0.0 compares equal to 0.
    if (x == 0) return JsonValue::make_number_text(std::signbit(x) ? "-0.0" : "0.0");
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const size_t epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // atoi copes with the sign and the leading zero of the exponent, so "+03" gives 3 and "-02"
    // gives -2.
    const int exp10 = std::atoi(sci.c_str() + epos + 1);
    const double mag = std::fabs(x);
    std::string text = sign;
    if (mag < 0.0001 || mag >= 1e16) {
        text += digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += "e" + std::to_string(exp10);
    } else if (exp10 >= 0) {
        // Digits before the point. 1500 has digits "15" and exponent 3, so 4 places: two zeros are
        // padded and ".0" added. 123.45 has digits "12345" and exponent 2, so the point goes after
        // the third.
        const size_t int_len = static_cast<size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            text += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            text += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        // One zero fewer than the exponent's size follows the point: 0.05 is "5" with exponent -2,
        // giving one zero, and 0.5 has exponent -1, giving none.
        text += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    }
    return JsonValue::make_number_text(text);
}

JsonValue json_number_from_i64(int64_t x) { return JsonValue::make_number_text(std::to_string(x)); }

// Plain integers are parsed exactly, because a double cannot hold every integer above 2^53. Other
// forms go through a double and are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
std::optional<int64_t> json_as_i64(const JsonValue& value) {
    if (value.kind != JsonKind::Number) return std::nullopt;
    const std::string& t = value.text;
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool all_digits = i < t.size();
    for (size_t j = i; j < t.size(); ++j)
        if (!is_digit(t[j])) all_digits = false;
    if (all_digits) {
        int64_t v = 0;
        // from_chars takes a leading '-' but not a '+', so the plus is stepped over. Reading t[0]
        // is fine here since all_digits implies a non-empty text.
        const char* first = t.data() + (t[0] == '+' ? 1 : 0);
        auto res = std::from_chars(first, t.data() + t.size(), v);
        // An integer too large for 64 bits falls through to the double path and ends at the
        // nearest limit: 99999999999999999999 gives INT64_MAX.
        if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return v;
    }
    auto d = number_as_double(t);
    if (!d) return std::nullopt;
    if (std::isnan(*d)) return std::nullopt;
    // Casting a double outside the int64_t range is undefined, so the limits come first. The bound
    // is 2^63, which a double holds exactly, unlike INT64_MAX.
    if (*d >= 9223372036854775808.0) return INT64_MAX;
    if (*d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(std::trunc(*d));
}

std::optional<double> json_as_f64(const JsonValue& value) {
    if (value.kind != JsonKind::Number) return std::nullopt;
    return number_as_double(value.text);
}

// Judged by content, not by meaning: the string "false" is true because it is not empty, while
// 0.0, "" and [] are false. A null pointer, as json_get gives for a missing key, is false too.
bool json_truthy(const JsonValue* value) {
    if (value == nullptr) return false;
    switch (value->kind) {
        case JsonKind::Null: return false;
        case JsonKind::Bool: return value->boolean;
        case JsonKind::Number: {
            auto d = number_as_double(value->text);
            return d && *d != 0;
        }
        case JsonKind::String: return !value->text.empty();
        case JsonKind::Array: return !value->items.empty();
        case JsonKind::Object: return !value->members.empty();
    }
    return false;
}

// Other elements are dropped without notice, so the result can be shorter than the array. A caller
// that must tell the difference has to check the elements first.
std::vector<std::string> json_string_list(const JsonValue& value) {
    std::vector<std::string> out;
    if (value.kind != JsonKind::Array) return out;
    for (const auto& item : value.items)
        if (item.kind == JsonKind::String) out.push_back(item.text);
    return out;
}

std::vector<std::string> json_string_list(const JsonValue* value) {
    if (value == nullptr) return {};
    return json_string_list(*value);
}

JsonValue json_string_array(const std::vector<std::string>& strings) {
    JsonValue arr = JsonValue::make_array();
    arr.items.reserve(strings.size());
    for (const auto& s : strings) arr.items.push_back(JsonValue::make_string(s));
    return arr;
}

JsonValue json_string_array(const PathSet& strings) {
    JsonValue arr = JsonValue::make_array();
    arr.items.reserve(strings.size());
    for (const auto& s : strings) arr.items.push_back(JsonValue::make_string(s));
    return arr;
}

// Gives the next member with a string value at or after index and moves index past it, so repeated
// calls walk the whole list. The pair holds copies, which the caller may move from.
std::optional<std::pair<std::string, std::string>> string_members(
    const std::vector<JsonMember>& members, size_t& index) {
    while (index < members.size()) {
        const JsonMember& m = members[index++];
        if (m.value.kind == JsonKind::String) return std::make_pair(m.key, m.value.text);
    }
    return std::nullopt;
}

StringMap json_string_map(const JsonValue* value) {
    StringMap out;
    if (value == nullptr || value->kind != JsonKind::Object) return out;
    // Assignment lets the last of several duplicate keys win: {"a": "1", "a": "2"} gives a = "2".
    size_t index = 0;
    while (auto kv = string_members(value->members, index)) out[kv->first] = std::move(kv->second);
    return out;
}

JsonValue json_string_object(const StringMap& map) {
    JsonValue obj = JsonValue::make_object();
    obj.members.reserve(map.size());
    // Appended directly rather than through json_insert, which would search all earlier members
    // each time; the map's keys are already unique.
    for (const auto& [k, v] : map) obj.members.push_back(JsonMember{k, JsonValue::make_string(v)});
    return obj;
}
