// What a snapshot build answers: an exit code, or that snapshots cannot serve
// this build (the caller then builds with plain runs).
#pragma once

#include <string>
#include <variant>

struct SnapshotsUnavailable {
    std::string why;
    bool quiet = false;  // shown only with --verbose
};

using SnapshotOutcome = std::variant<int, SnapshotsUnavailable>;
