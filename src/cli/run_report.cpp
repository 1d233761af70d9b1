/*
 * Writes inner runs as JSON lines, reads them back and words them for the user. report_line and
 * reported_run must agree on the member names, and the summary matches action words exactly.
 * Reading is lenient: a line that does not parse is skipped, and a missing or mistyped text member
 * becomes "". The list from read_run_report feeds both shown_run_lines and run_summary, which keep
 * its order.
 */
#include "cli/run_report.h"

#include "common/files.h"
#include "fallback/timing.h"
#include "messages/messages.h"

std::string report_line(const RunReportEntry& entry) {
    JsonValue v = JsonValue::make_object();
    json_insert(v, "run", JsonValue::make_string(entry.run));
    json_insert(v, "action", JsonValue::make_string(entry.action));
    // An absent reason is written as null, which reported_run reads back as "", just like a
    // missing member.
    json_insert(v, "why", entry.why ? JsonValue::make_string(*entry.why) : JsonValue::null());
    json_insert(v, "code", json_number_from_i64(entry.code));
    json_insert(v, "t", json_number_from_f64(entry.seconds));
    json_insert(v, "lines", json_string_array(entry.lines));
    std::string line = json_to_string(v);
    // The LF closes the entry, so that the next one appended starts on a line of its own.
    line.push_back('\n');
    return line;
}

std::vector<JsonValue> report_entries(std::string_view text) {
    std::vector<JsonValue> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t lf = text.find('\n', i);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(i, end - i);
        // "{}\r\n[1]" gives two values: "{}" with its CR dropped, then "[1]", which is tried
        // although no LF ends it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto v = json_parse_document(line)) out.push_back(std::move(*v));
        if (lf == std::string_view::npos) break;
        i = lf + 1;
    }
    return out;
}

ReportedRun reported_run(const JsonValue& entry) {
    ReportedRun r;
    r.is_object = entry.is_object();
    if (!r.is_object) return r;
    auto string_member = [&](std::string_view key) {
        const JsonValue* m = json_get(entry, key);
        return m && m->is_string() ? m->text : std::string();
    };
    r.run = string_member("run");
    r.action = string_member("action");
    r.why = string_member("why");
    // A missing or non-integer code leaves r.code empty, and shown_run_lines treats that like 0.
    if (const JsonValue* code = json_get(entry, "code")) r.code = json_as_i64(*code);
    r.lines = json_string_list(json_get(entry, "lines"));
    return r;
}

std::vector<ReportedRun> read_run_report(std::string_view text) {
    std::vector<ReportedRun> runs;
    for (const JsonValue& v : report_entries(text)) runs.push_back(reported_run(v));
    return runs;
}

unsigned count_action(const std::vector<ReportedRun>& runs, std::string_view word) {
    unsigned n = 0;
    for (const ReportedRun& r : runs)
        if (r.action == word) n++;
    return n;
}

std::string inner_label(const std::vector<std::string>& command) {
    if (command.empty()) return {};
    std::string label = base_name(command[0]);
    // Words between the first and the last are left out: "/usr/bin/pdflatex",
    // "-interaction=batchmode", "a.tex" become "pdflatex a.tex".
    if (command.size() >= 2) label += " " + command.back();
    return label;
}

std::vector<std::string> split_message_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const std::string& m : messages) {
        std::size_t start = 0;
        for (;;) {
            std::size_t lf = m.find('\n', start);
            if (lf == std::string::npos) {
                // The rest after the last LF is kept even when empty: "a\nb\n" gives "a", "b" and
                // "", and an empty message gives one empty line.
                lines.push_back(m.substr(start));
                break;
            }
            lines.push_back(m.substr(start, lf - start));
            start = lf + 1;
        }
    }
    return lines;
}

std::vector<std::string> shown_run_lines(const std::vector<ReportedRun>& runs, bool verbose) {
    std::vector<std::string> out;
    for (const ReportedRun& r : runs) {
        if (!r.is_object) continue;
        // Without verbose, a run whose code is zero or unreadable stays silent, even when it left
        // messages.
        if (!verbose && (!r.code || *r.code == 0)) continue;
        for (const std::string& line : r.lines)
            out.push_back(fill_template("{run}: {line}", {{"run", r.run}, {"line", line}}));
    }
    return out;
}

namespace {

std::string plural(unsigned n) { return n == 1 ? "" : "s"; }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

std::string run_summary(std::string_view command, double seconds, const std::vector<ReportedRun>& runs) {
    const std::string cmd(command), t = format_seconds(seconds);
    if (runs.empty())
        return fill_template("{command} took {t}s and ran no TeX compilation.", {{"command", cmd}, {"t", t}});

    std::vector<std::string> parts;
    // A count of zero adds no part, so the summary names just the kinds that occurred. The
    // argument list is taken by value, so one part's n and s cannot leak into the next.
    auto add = [&](std::string_view tmpl, unsigned n, std::vector<TemplateArg> more = {}) {
        if (n == 0) return;
        more.push_back({"n", std::to_string(n)});
        more.push_back({"s", plural(n)});
        parts.push_back(fill_template(tmpl, more));
    };
    add("{n} full run{s}", count_action(runs, "fresh"));
    add("{n} from snapshots", count_action(runs, "resumed"));
    add("{n} skipped (nothing changed)", count_action(runs, "uptodate"));
    add("{n} without snapshots", count_action(runs, "plain"));
    if (unsigned as_is = count_action(runs, "as is")) {
        std::vector<std::string> whys;
        for (const ReportedRun& r : runs) {
            if (r.action != "as is") continue;
            bool seen = false;
            // Reasons are listed once, in the order first met: three runs with reasons x, y and x
            // give "3 as is (x; y)". The linear search suits a short list.
            for (const std::string& w : whys) seen = seen || w == r.why;
            if (!seen) whys.push_back(r.why);
        }
        add("{n} as is ({why})", as_is, {{"why", joined(whys, "; ")}});
    }
    // The total counts every entry, including those that are not objects or carry another action
    // word, so it can exceed the sum of the parts. Two "fresh" runs and a bare number give "3
    // times: 2 full runs".
    const unsigned n = static_cast<unsigned>(runs.size());
    return fill_template("{command} took {t}s and ran TeX {n} time{s}: {parts}.",
                         {{"command", cmd}, {"t", t}, {"n", std::to_string(n)}, {"s", plural(n)}, {"parts", joined(parts, ", ")}});
}
