// Restoring the preamble snapshot from its disk image, when its holder has
// ended: the recorded engine is started again with QUORVEL_RESTORE naming the
// image, turns itself into the saved holder 0 and says so with "held 0 PID".
#pragma once

#include "common/build.h"

// How long the restored process may take to announce itself.
inline constexpr double RESTORE_WAIT_SECONDS = 30;

// True when holder 0 is back (registered, its snapshot's files present, with
// -v a message); false with the build's reason set, for a fresh pass instead.
bool restore_preamble_from_disk(SnapshotBuild& build, double wait_seconds = RESTORE_WAIT_SECONDS);
