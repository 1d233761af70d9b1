// The feedback files of a snapshot build (the files TeX writes and reads back
// on the next pass) and their content hashes now: the baseline a run from the
// preamble snapshot starts from.
#pragma once

#include "common/build.h"
#include "common/types.h"

// The content hashes of the feedback files now: those the last build stored,
// those this build has compared so far, and the .aux file of each \include.
FingerprintMap feedback_digests(const SnapshotBuild& build);
