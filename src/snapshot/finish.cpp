/*
 * Brings a snapshot build to its close: drops the holders that have died, saves the state and
 * queues the closing messages. finish_snapshot_build drives it in a fixed order, pruning the
 * holder registry before anything counts it or the state is saved. The functions before it work
 * only from their arguments, turning counts and times into message text. SummaryFacts carries the
 * numbers from the build to summary_line, which picks one sentence from them.
 */
#include "snapshot/finish.h"

#include <algorithm>
#include <cmath>

#include "common/files.h"
#include "common/recorder.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/image.h"
#include "snapshot/state.h"

namespace {

// Nearest whole number, halves to even.
std::string whole(double x) {
    // Converting NaN or an infinity to an integer is undefined, so both become 0 first.
    if (!std::isfinite(x)) x = 0;
    return std::to_string(static_cast<long long>(std::nearbyint(x)));
}

}  // namespace

// The cases are tried in order: no full run known, a lone full pass with an earlier measure, a
// first build of one pass, then the comparison with plain runs. A first build of several passes
// also reaches the comparison, measured against its own full pass.
std::string summary_line(const SummaryFacts& f) {
    const std::string t = format_seconds(f.total);
    const bool ran_full = f.full_time_now.has_value(), measured = f.full_time_stored.has_value();
    if (!ran_full && !measured) return fill_template("done ({t}s).", {{"t", t}});
    if (ran_full && measured && f.passes == 1)
        return fill_template("{reason}; full run, no time saved ({t}s).",
                             {{"reason", f.reason.value_or("the snapshots could not be used (QUORVEL_DEBUG=1 shows why)")},
                              {"t", t}});
    // A build that ran in full says why, whatever follows.
    const std::string why = ran_full && f.reason ? *f.reason + "; " : "";
    if (ran_full && !measured && f.passes == 1) {
        if (f.holders == 0)
            return why +
                   fill_template("first build ({t}s), but no snapshots made; later builds are full runs.", {{"t", t}});
        return why + fill_template("first build ({t}s); later builds start from its snapshots.", {{"t", t}});
    }
    const std::string full_run = why.empty() ? "" : why + "full run: ";
    // A full run of this very build is the freshest measure of one.
    const double full = ran_full ? *f.full_time_now : *f.full_time_stored;
    // Plain runs are taken to need as many passes as this build did. With 3 passes, a full run of
    // 4s and a total of 5s, the estimate is 12s and the saving 7 * 100 / 12, shown as 58%.
    const double estimate = f.passes * full;
    const std::string n = std::to_string(f.passes);
    const std::string runs = f.passes == 1 ? "a plain run" : fill_template("{n} plain runs", {{"n", n}});
    // A gain under 0.05s counts as none. As the total is never negative here, this also keeps the
    // divisor of the percentage above zero.
    if (estimate - f.total >= 0.05)
        return full_run + fill_template("jumped from ~{plain}s for {runs} to {t}s ({pct}% less time).",
                             {{"plain", format_seconds(estimate)},
                              {"runs", runs},
                              {"t", t},
                              {"pct", whole((estimate - f.total) * 100 / estimate)}});
    const std::string fulls = f.passes == 1 ? "the full run" : fill_template("{n} full runs", {{"n", n}});
    return full_run + fill_template("{t}s, not faster than {runs} (~{plain}s); plain {engine} is as fast here.",
                         {{"t", t}, {"runs", fulls}, {"plain", format_seconds(estimate)}, {"engine", f.command_name}});
}

std::optional<std::string> skipped_pauses_line(size_t skipped, size_t pauses) {
    if (skipped == 0) return std::nullopt;
    return fill_template(
        "no snapshot at {m} of {p} pauses: TeX ran too briefly between them for a snapshot to pay; an edit "
        "there resumes from the one before.",
        {{"m", std::to_string(skipped)}, {"p", std::to_string(pauses)}});
}

// A single pass that did not settle is mentioned only in verbose mode; the pass count matters only
// when several passes were allowed.
std::optional<std::string> references_line(bool converged, bool single, bool verbose, int passes) {
    if (converged) return std::nullopt;
    if (single) {
        if (verbose) return std::string("references changed; the next run updates them.");
        return std::nullopt;
    }
    return fill_template("references still changing after {n} passes; look for labels that move.",
                         {{"n", std::to_string(passes)}});
}

// The first line starting with "Pss:" decides: "Pss:   1234 kB" gives 1234, and a missing,
// non-numeric or overflowing number gives 0.
uint64_t pss_kilobytes(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The colon is part of the match, so lines such as "Pss_Anon:" are passed over.
        if (line.substr(0, 4) == "Pss:") {
            std::vector<std::string> words = split_unicode_ws(line);
            if (words.size() < 2 || words[1].empty() ||
                words[1].find_first_not_of("0123456789") != std::string::npos)
                return 0;
            uint64_t kb = 0;
            for (char c : words[1]) {
                // Tested before multiplying, since unsigned arithmetic would wrap silently: kb *
                // 10 + digit fits exactly when kb is at most (UINT64_MAX - digit) / 10.
                if (kb > (UINT64_MAX - uint64_t(c - '0')) / 10) return 0;
                kb = kb * 10 + uint64_t(c - '0');
            }
            return kb;
        }
        // After a last line without a newline, lf + 1 would wrap to 0 and the scan would begin
        // again without end.
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return 0;
}

// 1536 kilobytes are 1.5 and show as 2MB; 2560 are 2.5 and also show as 2MB, as halves go to even.
std::string memory_line(size_t snapshots, uint64_t kilobytes) {
    return fill_template("{n} snapshot{s} in memory, {mb}MB.",
                         {{"n", std::to_string(snapshots)},
                          {"s", snapshots == 1 ? "" : "s"},
                          {"mb", whole(double(kilobytes) / 1024)}});
}

const char* snapshot_action(bool full_run) { return full_run ? "fresh" : "resumed"; }

std::string ended_snapshots_line(size_t ended) {
    return fill_template("{n} snapshot{s} ended while the build ran; the next build may run in full.",
                         {{"n", std::to_string(ended)}, {"s", ended == 1 ? "" : "s"}});
}

int finish_snapshot_build(SnapshotBuild& build, double start, const std::string& wrap, bool converged, int n) {
    // Holders killed meanwhile (by hand, or by the kernel short of memory) are
    // no snapshots any more, and the user should know why the next build is slow.
    std::vector<std::pair<int64_t, Holder>> registered(build.holder_registry.begin(), build.holder_registry.end());
    // The copy keeps the old count: 5 registered and 3 still alive report 2 ended.
    build.holder_registry = live_holders(registered);
    if (size_t ended = registered.size() - build.holder_registry.size()) queue_message(ended_snapshots_line(ended));
    if (!is_folder(build.control_dir))
        queue_message(fill_template("{dir} was removed while the build ran; the next build runs in full.",
                                    {{"dir", build.control_dir}}));

    // The last save of the preamble image, and a new one when it is due, before
    // state.json records it.
    report_image_save(build, wrap);
    request_image_save(build, wrap);
    save_build_state(build, wrap, converged, std::nullopt);
    remove_recorder_input(build.recorder_path, build.pause_path);

    // The kernel walks a holder's whole memory for its smaps: only when asked.
    if (build.verbose) {
        // Pss divides each shared page among the processes mapping it, so the sum over holders
        // does not count shared memory several times. A holder whose file cannot be read adds 0.
        uint64_t kilobytes = 0;
        for (const auto& [k, holder] : build.holder_registry)
            kilobytes +=
                pss_kilobytes(read_text("/proc/" + std::to_string(holder.pid) + "/smaps_rollup").value_or(""));
        queue_message(memory_line(build.holder_registry.size(), kilobytes));
    }

    SummaryFacts facts;
    facts.full_time_now = build.full_time_now;
    facts.full_time_stored = build.full_time_stored;
    facts.reason = build.reason;
    facts.holders = build.holder_registry.size();
    facts.passes = n;
    // start must be an earlier monotonic_seconds reading, as the two are subtracted.
    facts.total = std::max(0.0, monotonic_seconds() - start);
    facts.command_name = build.command_name;
    queue_message(summary_line(facts));
    if (auto line = skipped_pauses_line(build.pauses_skipped, build.pauses)) queue_message(*line);
    if (auto line = references_line(converged, build.single, build.verbose, n)) queue_message(*line);
    set_action(snapshot_action(build.full_time_now.has_value()));
    return 0;
}
