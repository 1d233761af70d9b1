// UTF-8 checks and lossy decoding.
#include "common/utf8.h"

#include <cstdlib>

namespace {

// Scans the sequence at pos: answers its length and whether it is a whole valid character.
// For an invalid one the length is the maximal valid prefix (at least 1), which is what
// gets one U+FFFD.
size_t scan(std::string_view t, size_t pos, bool& valid) {
    const auto b0 = static_cast<unsigned char>(t[pos]);
    valid = false;
    if (b0 < 0x80) {
        valid = true;
        return 1;
    }
    size_t need;
    // Bounds for the second byte only; later ones take 80..BF. The lead byte narrows them: E0 from
    // A0 and F0 from 90 shut out overlong forms, ED up to 9F shuts out surrogates, and F4 up to 8F
    // stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5..FF cannot start a character, so each is a bad
        // sequence of one byte.
        return 1;
    }
    size_t i = 1;
    for (; i < need; ++i) {
        // Text cut off inside a character: E2 82 at the end answers 2, so both bytes share one
        // U+FFFD.
        if (pos + i >= t.size()) return i;
        const auto b = static_cast<unsigned char>(t[pos + i]);
        const unsigned char l = (i == 1) ? lo : 0x80;
        const unsigned char h = (i == 1) ? hi : 0xBF;
        // The offending byte is not counted, since it may start a character itself: E2 28 answers
        // 1 and "(" is scanned next.
        if (b < l || b > h) return i;
    }
    valid = true;
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid;
        const size_t n = scan(bytes, pos, valid);
        if (!valid) return false;
        pos += n;
    }
    return true;
}

size_t utf8_char_len(std::string_view text, size_t pos) {
    // scan reads the byte at pos unchecked, so the end of the text must be caught here.
    if (pos >= text.size()) return 0;
    bool valid;
    const size_t n = scan(text, pos, valid);
    return valid ? n : 0;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes where the bad sequence may be one, so the result can outgrow
    // the input; the spare 8 bytes are no limit.
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid;
        const size_t n = scan(bytes, pos, valid);
        if (valid)
            out.append(bytes.substr(pos, n));
        else
            out.append("\xEF\xBF\xBD");
        pos += n;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte takes the high bits and each following byte six more: U+00E9 becomes C3
        // A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

std::optional<std::string> env_utf8_nonempty(const char* name) {
    auto v = env_utf8(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

size_t unicode_ws_len(std::string_view text, size_t pos) {
    if (pos >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    if (b < 0x80) return 0;
    // Decoding first means a lone byte 85 or A0 is not taken for white space; only the full C2 85
    // or C2 A0 is.
    const size_t n = utf8_char_len(text, pos);
    if (n < 2) return 0;
    char32_t cp;
    // Plain char may be signed, so the cast through unsigned char keeps high bytes from being
    // sign-extended.
    const auto u = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    // Every white-space character lies below U+10000, so four-byte ones need no decoding. E3 80 80
    // gives 0x3000.
    if (n == 2)
        cp = ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
    else if (n == 3)
        cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    else
        return 0;
    const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                    cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return ws ? n : 0;
}

// Encodes c and asks the text version. A surrogate turns into U+FFFD and so answers false; s is
// never empty, so a length of 0 cannot match.
bool is_unicode_white_space(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return unicode_ws_len(s, 0) == s.size();
}

// The result is a view into text and must not outlive its bytes. Blank text gives an empty view.
std::string_view trim_unicode_ws(std::string_view text) {
    size_t start = 0;
    while (size_t n = unicode_ws_len(text, start)) start += n;
    // end moves only past a character that is not white space, so inner blanks stay: " a b " gives
    // start 1, end 4 and "a b".
    size_t end = start;
    size_t pos = start;
    while (pos < text.size()) {
        if (size_t n = unicode_ws_len(text, pos)) {
            pos += n;
        } else {
            const size_t c = utf8_char_len(text, pos);
            // An invalid byte counts as one non-blank byte, which keeps it in the result and the
            // loop moving.
            pos += c == 0 ? 1 : c;
            end = pos;
        }
    }
    return text.substr(start, end - start);
}

std::vector<std::string> split_unicode_ws(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    size_t pos = 0;
    while (pos < text.size()) {
        if (size_t n = unicode_ws_len(text, pos)) {
            // The test keeps runs of white space, and white space at the start, from yielding
            // empty words.
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
            pos += n;
        } else {
            const size_t c = utf8_char_len(text, pos);
            const size_t len = c == 0 ? 1 : c;
            word.append(text.substr(pos, len));
            pos += len;
        }
    }
    // The last word has no white space after it to push it out.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}
