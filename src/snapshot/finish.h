// The end of a snapshot build: state.json for the next build, the recorder
// file cleaned of the pause reads, the memory the snapshots hold, and the
// summary that compares the build's time with plain runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/build.h"

// The action word of a snapshot build that ran passes: "fresh" once a full run
// has started in it, else "resumed". A build that failed gets it too, so that a
// build program's report counts a failed run by what it was.
const char* snapshot_action(bool full_run);

// Answers 0; called once the passes (and xdvipdfmx) have succeeded.
int finish_snapshot_build(SnapshotBuild& build, double start, const std::string& wrap, bool converged, int n);

struct SummaryFacts {
    std::optional<double> full_time_now;     // a fresh pass ran in this build
    std::optional<double> full_time_stored;  // an earlier build measured a full run
    std::optional<std::string> reason;       // why this build ran fresh
    size_t holders = 0;                      // snapshots registered
    int passes = 1;
    double total = 0;                        // seconds of the whole build
    std::string command_name;                // "lualatex"
};

// "first build (...)", "jumped from ~...", "{reason}; full run, ..." and the rest.
std::string summary_line(const SummaryFacts& facts);

// "no snapshot at {m} of {p} pauses: ..." when the engine skipped some; none otherwise.
std::optional<std::string> skipped_pauses_line(size_t skipped, size_t pauses);

// The line after the summary when the references did not settle; none when
// nothing is to be said.
std::optional<std::string> references_line(bool converged, bool single, bool verbose, int passes);

// The kilobytes of the "Pss:" line of a smaps_rollup text; 0 without one.
uint64_t pss_kilobytes(std::string_view smaps_rollup);

// "{n} snapshot{s} in memory, {mb}MB."
std::string memory_line(size_t snapshots, uint64_t kilobytes);

// "{n} snapshot{s} ended while the build ran; ...": holders that died during the build.
std::string ended_snapshots_line(size_t ended);
