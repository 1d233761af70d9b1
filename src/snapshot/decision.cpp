#include "snapshot/decision.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "common/fingerprint.h"
#include "common/files.h"
#include "common/recorder.h"
#include "common/utf8.h"
#include "messages/messages.h"
#include "snapshot/control.h"

std::string_view build_word_name(BuildWord word) {
    switch (word) {
        case BuildWord::Fresh: return "fresh";
        case BuildWord::Resume: return "resume";
        case BuildWord::Disk: return "disk";
        case BuildWord::UpToDate: return "uptodate";
    }
    return "fresh";
}

namespace {

// Stands for "no segment": it is the start used when nothing is dirty, and the weight of a name
// that the order does not contain, so that real ones come before it.
constexpr int64_t NO_DIRTY_SEGMENT = 1000000;

// Returns a reference to the caller's out, so returning its result copies the whole outcome,
// including the changed files and records gathered up to that point.
DecisionOutcome& decided(DecisionOutcome& out, BuildWord word, int64_t k = 0,
                         std::optional<std::string> reason = std::nullopt) {
    out.decision = BuildDecision{word, k, std::move(reason)};
    return out;
}

std::string how_found(const std::string& old_fp, const std::string& new_fp) {
    if (old_fp == FINGERPRINT_MISSING) return "appeared";
    if (new_fp == FINGERPRINT_MISSING) return "disappeared";
    return "changed";
}

// An absent key and the stored missing marker read alike, so a file missing on both sides does not
// count as changed.
std::string value_or_missing(const FingerprintMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string(FINGERPRINT_MISSING) : it->second;
}

}  // namespace

DecisionOutcome decide_build(const std::optional<SnapshotState>& state, const DecisionInputs& now) {
    DecisionOutcome out;
    if (!state || !state->order) {
        if (state && state->interrupted) return decided(out, BuildWord::Fresh, 0, "the last build was interrupted");
        if (state && state->full_time_seconds())
            return decided(out, BuildWord::Fresh, 0, "the last build stopped before \\begin{document}");
        return decided(out, BuildWord::Fresh);
    }
    const SnapshotState& st = *state;
    if (!st.command || !(*st.command == json_string_array(now.command)))
        return decided(out, BuildWord::Fresh, 0, "the TeX command changed");
    // A snapshot read the files the search path found then; another path may find others.
    if (auto name = first_tex_env_difference(st.tex_env, now.tex_env))
        return decided(out, BuildWord::Fresh, 0, fill_template("{name} changed", {{"name", *name}}));
    // A holder keeps the environment its engine started with, so a variable the
    // engine read that is another now (os.getenv in Lua) only a fresh run sees.
    if (auto name = first_env_change(st.seen.env, now.env_now))
        return decided(out, BuildWord::Fresh, 0, fill_template("{name} changed", {{"name", *name}}));
    if (!st.wrap || *st.wrap != now.wrap_hash) return decided(out, BuildWord::Fresh, 0, "the preamble changed");
    // A state of an earlier version holds the files the run read back as it
    // left them, not as its snapshots read them.
    if (!st.lib || *st.lib != now.library_path || !st.fb_read)
        return decided(out, BuildWord::Fresh, 0, "quorvel was updated");
    // A bare run would write it again (and one read back was not there to read),
    // maybe already in the preamble, which a resume does not run again.
    if (now.gone_file)
        return decided(out, BuildWord::Fresh, 0,
                       fill_template("{file}, written by the last build, disappeared",
                                     {{"file", strip_dir_prefix(*now.gone_file, now.doc_dir)}}));
    out.launch = st.launch;
    out.image = st.image;

    if (now.pipes_lost) return decided(out, BuildWord::Fresh, 0, *now.pipes_lost);
    if (!now.holders.count(0)) {
        if (now.image_problem)
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("{why}, so the snapshot saved on disk could not be used",
                                         {{"why", *now.image_problem}}));
        if (!now.image_usable)
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("the snapshots had ended (a reboot, a logout, or {ttl} without a build)",
                                         {{"ttl", now.lifetime}}));
        out.restore_from_disk = true;
    }

    std::set<std::string> seen;
    std::vector<std::string> dirty;
    // A change of a file read in `segment`: that segment runs again, or, when the
    // preamble read it, the whole document does (true: the decision is taken).
    constexpr const char* LOADED_IN_PREAMBLE = "{file}, loaded in the preamble, {how}";
    constexpr const char* PREAMBLE_READS = "{file} {how}, and the preamble reads it";
    auto changed_in = [&](const std::string& path, const std::string& how, const std::string& segment,
                          const char* preamble_reason) {
        out.changed.emplace_back(path, how);
        if (segment != "pre") {
            dirty.push_back(segment);
            return false;
        }
        decided(out, BuildWord::Fresh, 0,
                fill_template(preamble_reason, {{"file", strip_dir_prefix(path, now.doc_dir)}, {"how", how}}));
        return true;
    };
    for (const std::string& name : *st.order) {
        const SegmentInputs* seg = st.segment(name);
        if (!seg) continue;
        for (const auto& [path, stored] : seg->inputs) {
            seen.insert(path);
            std::string fp = value_or_missing(now.start_fingerprints, path);
            if (stored && *stored == fp) continue;
            if (changed_in(path, fp == FINGERPRINT_MISSING ? "disappeared" : "changed", name, LOADED_IN_PREAMBLE))
                return out;
        }
    }

    // Where a segment only asked for a file's size or date, they are what counts.
    for (const std::string& name : *st.order)
        for (const SegmentInputs& seg : st.size_time) {
            if (seg.name != name) continue;
            for (const auto& [path, stored] : seg.inputs) {
                seen.insert(path);
                std::string fp = value_or_missing(now.size_time_now, path);
                if (stored && *stored == fp) continue;
                if (changed_in(path, fp == FINGERPRINT_MISSING ? "disappeared" : "changed", name, LOADED_IN_PREAMBLE))
                    return out;
            }
        }

    if (!st.body || *st.body != now.body_hash) {
        out.changed.emplace_back(now.main_file, "changed");
        dirty.push_back("body");
    }

    std::set<std::string> generated_paths;
    for (const auto& kv : st.generated) generated_paths.insert(kv.first);
    for (const auto& kv : now.generated_now) generated_paths.insert(kv.first);
    for (const std::string& path : generated_paths) {
        std::string old_fp = value_or_missing(st.generated, path);
        std::string new_fp = value_or_missing(now.generated_now, path);
        if (old_fp == new_fp || seen.count(path)) continue;
        const std::string segment = generated_file_kind(now.generated, path) == "pre" ? "pre" : "body";
        if (changed_in(path, how_found(old_fp, new_fp), segment, PREAMBLE_READS)) return out;
    }

    out.missing = st.missing;
    for (const auto& [path, segment] : st.missing) {
        if (now.missing_now_present.count(path) && changed_in(path, "appeared", segment, PREAMBLE_READS)) return out;
    }

    // A file a look-up found there (opened and closed unread) decides how that
    // segment runs; its content counts where it is read.
    std::map<std::string, std::string> looked_up;  // path -> earliest segment
    for (const auto& [segment, path] : st.seen.lookups) {
        auto [it, added] = looked_up.emplace(path, segment);
        if (!added && segment_ordinal(segment) < segment_ordinal(it->second)) it->second = segment;
    }
    for (const auto& [path, segment] : looked_up) {
        if (now.lookups_gone.count(path) && changed_in(path, "disappeared", segment, LOADED_IN_PREAMBLE)) return out;
    }

    // What a command printed may be other now: the segment that read it runs
    // again, unless the command, run once more, gives what TeX read. The
    // commands of segments that run again anyway are not run, the earliest first.
    int64_t runs_from = INT64_MAX;
    if (auto first = earliest_segment(dirty, *st.order)) runs_from = out.restore_from_disk ? 1 : segment_ordinal(*first);
    if (st.dirty_from) runs_from = std::min(runs_from, *st.dirty_from + 1);
    std::vector<std::pair<std::string, std::string>> pipes(st.seen.pipes.begin(), st.seen.pipes.end());
    std::stable_sort(pipes.begin(), pipes.end(), [](const auto& a, const auto& b) {
        return segment_ordinal(a.first) < segment_ordinal(b.first);
    });
    for (const auto& [segment, command] : pipes) {
        const int64_t ordinal = segment_ordinal(segment);
        if (ordinal < runs_from && now.pipe_gives_same && now.pipe_gives_same(segment, command)) continue;
        if (segment == "pre")
            return decided(out, BuildWord::Fresh, 0,
                           fill_template("the preamble reads the output of {command}", {{"command", command}}));
        dirty.push_back(segment);
        runs_from = std::min(runs_from, ordinal);
    }

    // TeX reads the date when it starts, and \today of a snapshot made on
    // another day is that day's.
    const bool other_day = !now.date_fixed && st.day != now.today;
    auto from_snapshot = [&](BuildWord word, int64_t k) -> DecisionOutcome& {
        if (other_day) return decided(out, BuildWord::Fresh, 0, "the date changed since the snapshots were made");
        return decided(out, word, k);
    };
    std::optional<int64_t> dirty_from = st.dirty_from;
    if (dirty.empty() && !dirty_from) {
        // The output must be the one the last build made: a run by hand (or a build
        // killed after it) may have left another. None at all when its TeX wrote
        // none (-draftmode, no pages), as a bare run writes none.
        // A bare run writes the SyncTeX file again: one removed or replaced since is not up to date.
        if (st.output == now.main_output && st.converged && (!st.synctex || st.synctex == now.synctex))
            return decided(out, BuildWord::UpToDate);
        // Built again from the preamble snapshot, which is alive (or on disk).
        return from_snapshot(out.restore_from_disk ? BuildWord::Disk : BuildWord::Resume, 0);
    }
    if (out.restore_from_disk) return from_snapshot(BuildWord::Disk, 0);

    std::optional<std::string> first = earliest_segment(dirty, *st.order);
    int64_t start = NO_DIRTY_SEGMENT;
    if (first) start = *first == "body" ? 0 : parse_signed_decimal(*first).value_or(0);
    int64_t k = dirty_from && *dirty_from < start ? *dirty_from : start;
    while (k > 0 && !now.holders.count(k)) k--;
    return from_snapshot(BuildWord::Resume, k);
}

// Weighs names by their position in the order. With the order pre, body, 1, 2, the names 2 and
// body weigh 3 and 1, so body is answered. A body that the order lacks weighs 1, right after pre;
// other unknown names come last. The first of equal weights wins, and an empty list gives none.
std::optional<std::string> earliest_segment(const std::vector<std::string>& names,
                                            const std::vector<std::string>& order) {
    std::optional<std::string> best;
    size_t best_weight = 0;
    for (const std::string& name : names) {
        size_t weight = NO_DIRTY_SEGMENT;
        size_t i = 0;
        while (i < order.size() && order[i] != name) i++;
        if (i < order.size()) weight = i;
        else if (name == "body") weight = 1;
        if (!best || weight < best_weight) {
            best = name;
            best_weight = weight;
        }
    }
    return best;
}

// Uses the largest unit that divides evenly: 28800 gives "8h", 5400 "90min", 45 "45s" and 0 "0h".
// An unset, empty, non-decimal or too large QUORVEL_TTL falls back to 28800.
std::string lifetime_text() {
    uint64_t seconds = 28800;
    if (const char* v = std::getenv("QUORVEL_TTL"); v && *v) {
        std::string_view s(v);
        bool digits = s.find_first_not_of("0123456789") == std::string_view::npos;
        uint64_t n = 0;
        bool fits = digits;
        for (char c : s) {
            if (!fits) break;
            // Tests n * 10 + digit against the limit without computing it: 18446744073709551615 is
            // accepted, and the number after it is refused at its last digit.
            if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) fits = false;
            else n = n * 10 + uint64_t(c - '0');
        }
        if (fits) seconds = n;
    }
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + "min";
    return std::to_string(seconds) + "s";
}

std::vector<std::pair<std::string, std::string>> unique_changed_files(
    const std::vector<std::pair<std::string, std::string>>& changed) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> listed;
    for (const auto& pair : changed)
        if (listed.insert(pair.first).second) out.push_back(pair);
    return out;
}

std::optional<std::string> changed_files_message(
    const std::vector<std::pair<std::string, std::string>>& changed, const std::string& doc_dir) {
    if (changed.empty()) return std::nullopt;
    std::string files;
    for (const auto& [path, how] : changed) {
        if (!files.empty()) files += ", ";
        files += strip_dir_prefix(path, doc_dir) + " (" + how + ")";
    }
    return fill_template("changed since the last build: {files}.", {{"files", files}});
}

