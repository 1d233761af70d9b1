// One snapshot build of a document, end to end: the control folder made
// ready, an engine of an interrupted build ended, the wrapper written, the
// state read and the decision taken (decide_build), then the passes.
#pragma once

#include "common/build.h"
#include "snapshot/outcome.h"

// The build; called with the document's build lock held.
SnapshotOutcome run_snapshot_build(SnapshotBuild& build);
