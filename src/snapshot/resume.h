// Resuming a snapshot: holder k forks a continuation that goes on with TeX
// from pause k, after the files the engine had open for writing are put back
// to their content at that pause and its terminal output is replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/build.h"
#include "common/types.h"

struct ResumedRun {
    int64_t pid = 0;          // the continuation, now running TeX from pause k
    FingerprintMap baseline;  // the feedback files as the continuation starts from them
    int64_t from = 0;         // k
};

// None when snapshot k cannot be resumed: the details go to the debug log,
// and `cause` (when given) gets what a user is told ("doc.fls was replaced
// or deleted"); the files are then as the last run left them. The holder gets
// wait_seconds to answer.
std::optional<ResumedRun> resume_snapshot(SnapshotBuild& build, int64_t k, double wait_seconds = 10,
                                          std::string* cause = nullptr);

// Snapshot k or, where it cannot serve, the nearest one below it that can.
// All the attempts together wait at most wait_seconds for holders to answer,
// and a snapshot that saved a file found replaced in an earlier attempt is
// passed over: it would fail the same way. `cause` gets the last refusal's.
std::optional<ResumedRun> resume_nearest(SnapshotBuild& build, int64_t k, double wait_seconds = 10,
                                         std::string* cause = nullptr);

// The target's content becomes the source's, in the target's own inode (the
// frozen engine holds it open). 0, or the error number.
int overwrite_in_place(const std::string& source, const std::string& target);
