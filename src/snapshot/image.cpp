#include "snapshot/image.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/utf8.h"
#include "json/json.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/launch.h"

std::string image_status_path(const std::string& image) { return image + ".status"; }
std::string image_result_path(const std::string& image) { return image + ".result"; }
std::string image_temp_path(const std::string& image) { return image + ".tmp"; }

namespace {

constexpr int64_t DEFAULT_LIMIT = 20000000;

// The word must be given in lower case, as only s is folded.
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
    // The form is checked by hand because strtod alone would also take hexadecimal, leading blanks
    // and trailing text. ".5", "5." and "-1e3" pass; ".", "1e" and "5MB" do not.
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
    // The bound is 2^63, the first double above the int64_t range, as INT64_MAX itself has no
    // exact double. Casting a value outside the range would be undefined, hence the tests before
    // the cast.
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
    // Adds decimals until the text parses back to the same double: for 2,500,000 bytes "2" fails
    // and "2.5" matches.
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

// "2.5" gives 2,500,000. An empty value is not a number and gives the default, "inf" saturates to
// INT64_MAX, and "nan" gives 0 like "0" does, which turns saving off.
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
        // The white-space character may take several bytes, so its own length is skipped. rest
        // stays unset when nothing follows it.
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
        // A separate "~" word marks the size as an estimate, shown without decimals: "big 34600000
        // ~" reads ~35MB, "big 34600000" reads 34.6MB.
        for (const std::string& w : words) estimate = estimate || w == "~";
        r.message = fill_template(estimate ? "preamble snapshot not saved on disk (~{mb}MB; the limit is {limit}MB)."
                                           : "preamble snapshot not saved on disk ({mb}MB; the limit is {limit}MB).",
                                  {{"mb", fixed(number_word(words, 0) / 1e6, estimate ? 0 : 1)},
                                   {"limit", megabytes_exact(limit)}});
    } else {
        // Any other first word counts as a failure; only the text after it is shown, or "?" when
        // there is none.
        std::string why = rest ? std::string(trim_unicode_ws(*rest)) : std::string("?");
        r.message = fill_template("preamble snapshot not saved on disk ({why}).", {{"why", why}});
    }
    return r;
}

namespace {

void remove_image_files(const std::string& image) {
    for (const std::string& p : {image, image_status_path(image), image_result_path(image), image_temp_path(image)})
        ::unlink(p.c_str());
}

const JsonValue* record_member(const std::optional<JsonValue>& record, std::string_view key) {
    return record ? json_get(*record, key) : nullptr;
}

bool string_equals(const JsonValue* v, const std::string& text) { return v && v->is_string() && v->text == text; }

// The limit the last request had, else the one in force.
int64_t requested_limit(const SnapshotBuild& build) {
    std::optional<int64_t> recorded;
    if (const JsonValue* l = record_member(build.image_record, "limit")) recorded = json_as_i64(*l);
    return recorded ? *recorded : image_save_limit();
}

void note_too_big(SnapshotBuild& build, const std::string& wrap, int64_t limit) {
    JsonValue too_big = JsonValue::make_object();
    too_big.members.push_back({"wrap", JsonValue::make_string(wrap)});
    too_big.members.push_back({"limit", json_number_from_i64(limit)});
    json_insert(*build.image_record, "too_big", std::move(too_big));
}

}  // namespace

void report_image_save(SnapshotBuild& build, const std::string& wrap) {
    std::optional<std::string> status = read_own_text(image_status_path(build.image_path));
    if (!status) return;
    const int64_t limit = requested_limit(build);
    std::optional<ImageSaveReport> report = describe_image_status(*status, limit);
    if (!report) return;
    if (report->too_big && build.image_record) note_too_big(build, wrap, limit);
    if (!build.verbose) return;
    const bool ok = image_status_ok(status);
    // A save is told once, by the first -v build after it ended: later builds
    // did not save, and the line would read as if they had.
    if (ok && json_truthy(record_member(build.image_record, "told"))) return;
    queue_message(report->message);
    // A refusal is told once: it is in image_record now ("too_big"), or this
    // holder's request is, so nothing asks again and the old line would only
    // repeat itself. An "ok" stays: it marks the image as usable.
    if (!ok) ::unlink(image_status_path(build.image_path).c_str());
    else if (build.image_record) json_insert(*build.image_record, "told", JsonValue::make_bool(true));
}

void request_image_save(SnapshotBuild& build, const std::string& wrap) {
    const int64_t limit = image_save_limit();
    auto h0 = build.holder_registry.find(0);
    if (h0 == build.holder_registry.end() || !h0->second.start) return;
    if (limit < 1) return;
    const Holder holder = h0->second;
    if (!holder_alive(holder)) return;
    if (const JsonValue* too_big = record_member(build.image_record, "too_big")) {
        // Refused as too big: asked again only for a larger limit or another preamble.
        const JsonValue* l = too_big->is_object() ? json_get(*too_big, "limit") : nullptr;
        std::optional<int64_t> refused_at = l ? json_as_i64(*l) : std::nullopt;
        if (too_big->is_object() && string_equals(json_get(*too_big, "wrap"), wrap) && refused_at &&
            *refused_at >= limit)
            return;
    } else if (const JsonValue* h = record_member(build.image_record, "holder")) {
        // This holder's image was asked for already.
        if (h->is_array() && h->items.size() >= 2 && json_as_i64(h->items[0]) == holder.pid &&
            string_equals(&h->items[1], *holder.start))
            return;
    }
    remove_image_files(build.image_path);
    std::string error;
    int fd = open_live_holder_pipe(build.control_dir, 0, holder, error);
    if (fd < 0) return;
    SaveCommand save;
    save.limit = uint64_t(limit);
    save.level = 12;
    save.image_path = build.image_path;
    bool sent = write_command(fd, save.line());
    ::close(fd);
    if (!sent) return;
    JsonValue record = JsonValue::make_object();
    record.members.push_back({"holder", holder_json(holder)});
    record.members.push_back({"wrap", JsonValue::make_string(wrap)});
    record.members.push_back({"lib", JsonValue::make_string(build.library_path)});
    record.members.push_back({"command", json_string_array(build.command)});
    record.members.push_back({"limit", json_number_from_i64(limit)});
    build.image_record = std::move(record);
}

bool image_usable(const SnapshotBuild& build, const SnapshotState& state, const std::string& wrap,
                  std::optional<std::string>* problem) {
    if (!state.launch || !state.image) return false;
    const JsonValue& image = *state.image;
    if (!string_equals(json_get(image, "wrap"), wrap) || !string_equals(json_get(image, "lib"), build.library_path))
        return false;
    const JsonValue* command = json_get(image, "command");
    if (!command || !(*command == json_string_array(build.command))) return false;
    // The library opens the image without following links, nor another user's
    // file; so does this test, and says which file is wrong.
    for (const std::string& file : {build.image_path, image_status_path(build.image_path)}) {
        if (std::optional<std::string> what = odd_cache_entry(file)) {
            if (problem)
                *problem = fill_template("{file} is {what}, not a regular file of yours",
                                         {{"file", file}, {"what", *what}});
            return false;
        }
    }
    struct stat st;
    if (::lstat(build.image_path.c_str(), &st) != 0) return false;
    return image_status_ok(read_own_text(image_status_path(build.image_path)));
}

void forget_image(SnapshotBuild& build) {
    // A refusal as too big stays: the new holder of the same preamble is no
    // smaller, and only a larger limit or another preamble is worth a save.
    // One not reported yet counts too, for the preamble it was asked for.
    const JsonValue* asked_for = record_member(build.image_record, "wrap");
    if (asked_for && asked_for->is_string() && !record_member(build.image_record, "too_big")) {
        std::optional<std::string> status = read_own_text(image_status_path(build.image_path));
        std::optional<ImageSaveReport> report = status ? describe_image_status(*status, 0) : std::nullopt;
        if (report && report->too_big) note_too_big(build, std::string(asked_for->text), requested_limit(build));
    }
    remove_image_files(build.image_path);
    const JsonValue* too_big = record_member(build.image_record, "too_big");
    if (!too_big) {
        build.image_record.reset();
        return;
    }
    JsonValue kept = JsonValue::make_object();
    kept.members.push_back({"too_big", *too_big});
    build.image_record = std::move(kept);
}
