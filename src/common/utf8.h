// UTF-8 checks and lossy decoding for names, paths and texts that come from the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD (one per maximal bad subpart).
std::string utf8_lossy(std::string_view bytes);

// Length in bytes of the well-formed UTF-8 character starting at text[pos], or 0 when
// the bytes there do not form one.
size_t utf8_char_len(std::string_view text, size_t pos);

// Appends code point cp as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// The environment variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_utf8(const char* name);

// Like env_utf8, but none also for an empty value.
std::optional<std::string> env_utf8_nonempty(const char* name);

// Unicode White_Space (ASCII blanks and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000): the length of the white-space
// character at text[pos], or 0 when there is none.
size_t unicode_ws_len(std::string_view text, size_t pos);
// Unicode White_Space for one code point.
bool is_unicode_white_space(char32_t c);
// The text without Unicode white space at both ends.
std::string_view trim_unicode_ws(std::string_view text);
// The words of the text between runs of Unicode white space.
std::vector<std::string> split_unicode_ws(std::string_view text);
