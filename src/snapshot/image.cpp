#include "snapshot/image.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "messages/messages.h"

std::string image_status_path(const std::string& image) { return image + ".status"; }
std::string image_result_path(const std::string& image) { return image + ".result"; }
std::string image_temp_path(const std::string& image) { return image + ".tmp"; }

namespace {

constexpr int64_t DEFAULT_LIMIT = 20000000;

bool is_word(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return true;
}

// A decimal floating-point number: an optional sign, then digits with an
// optional point (at least one digit) and an optional exponent, or one of the
// words inf, infinity and nan in any case. No hexadecimal, nothing around it.
std::optional<double> decimal_number(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool ok;
    if (is_word(body, "inf") || is_word(body, "infinity") || is_word(body, "nan")) {
        ok = true;
    } else {
        size_t i = 0, digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) i++, digits++;
        if (i < body.size() && body[i] == '.') {
            i++;
            while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) i++, digits++;
        }
        ok = digits > 0;
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            size_t j = i + 1;
            if (j < body.size() && (body[j] == '+' || body[j] == '-')) j++;
            size_t exp_digits = 0;
            while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) j++, exp_digits++;
            ok = exp_digits > 0;
            i = j;
        }
        ok = ok && i == body.size();
    }
    if (!ok) return std::nullopt;
    std::string text(s);
    return std::strtod(text.c_str(), nullptr);
}

// Saturating conversion, the fraction cut toward zero; NaN gives 0.
int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(x);
}

std::string fixed(double x, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

// The shortest decimal text that reads back as x, never with an exponent,
// without a trailing ".0": 20 for 20,000,000 bytes, 2.5 for 2,500,000.
std::string megabytes_exact(int64_t bytes) {
    double x = double(bytes) / 1e6;
    for (int p = 0; p <= 40; p++) {
        std::string t = fixed(x, p);
        if (std::strtod(t.c_str(), nullptr) == x) return t;
    }
    return fixed(x, 40);
}

double number_word(const std::vector<std::string>& words, size_t i) {
    if (i >= words.size()) return 0;
    return decimal_number(words[i]).value_or(0);
}

}  // namespace

int64_t image_save_limit_from(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_LIMIT;
    auto x = decimal_number(trim_unicode_ws(*value));
    if (!x) return DEFAULT_LIMIT;
    return to_i64(*x * 1e6);
}

int64_t image_save_limit() { return image_save_limit_from(env_utf8("QUORVEL_SAVE_LIMIT")); }

bool image_status_ok(const std::optional<std::string>& status) {
    if (!status) return false;
    std::vector<std::string> words = split_unicode_ws(*status);
    return !words.empty() && words[0] == "ok";
}

std::optional<ImageSaveReport> describe_image_status(const std::string& status, int64_t limit) {
    // The first word ends at the first white-space character; the rest follows it.
    size_t cut = 0;
    while (cut < status.size() && unicode_ws_len(status, cut) == 0) cut++;
    std::string first = status.substr(0, cut);
    if (first.empty()) return std::nullopt;
    std::optional<std::string> rest;
    if (cut < status.size()) {
        size_t after = cut + unicode_ws_len(status, cut);
        if (after < status.size()) rest = status.substr(after);
    }
    std::vector<std::string> words = rest ? split_unicode_ws(*rest) : std::vector<std::string>{};
    ImageSaveReport r;
    if (first == "ok") {
        r.message = fill_template("preamble snapshot saved on disk ({mb}MB).",
                                  {{"mb", fixed(number_word(words, 0) / 1e6, 1)}});
    } else if (first == "big") {
        r.too_big = true;
        bool estimate = false;
        for (const std::string& w : words) estimate = estimate || w == "~";
        r.message = fill_template(estimate ? "preamble snapshot not saved on disk (~{mb}MB; the limit is {limit}MB)."
                                           : "preamble snapshot not saved on disk ({mb}MB; the limit is {limit}MB).",
                                  {{"mb", fixed(number_word(words, 0) / 1e6, estimate ? 0 : 1)},
                                   {"limit", megabytes_exact(limit)}});
    } else {
        std::string why = rest ? std::string(trim_unicode_ws(*rest)) : std::string("?");
        r.message = fill_template("preamble snapshot not saved on disk ({why}).", {{"why", why}});
    }
    return r;
}
