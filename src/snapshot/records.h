// Plain records of the snapshot build's processes, kept in the SnapshotBuild:
// the holders of its snapshots, how its engine was launched, and the
// program's end of the engine's event and output pipes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The process left behind at a pause point. It counts as alive only while a
// process with that id has that start time (process_start_time).
struct Holder {
    int64_t pid = 0;
    std::optional<std::string> start;  // none when it could not be read at registration
};

// Pause number -> holder of that snapshot.
using HolderRegistry = std::map<int64_t, Holder>;

// How an engine was started: the executable, its whole argument list (first
// word included) and its whole environment, in order.
struct LaunchRecord {
    std::string exe;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    bool operator==(const LaunchRecord&) const = default;
};

// Stored copy -> (a length of it, the sha256_state_text after that many bytes):
// what a build knows of the copies its snapshots extend.
using HashStates = std::map<std::string, std::pair<int64_t, std::string>>;

// What the captures of a run know of the files it wrote beyond those open
// at a pause: the log of which file each closed one was at the snapshots so
// far (shared along the chain of snapshots like the terminal record), the
// files written since that the log does not hold as they are, and how many
// bytes of the engine's record of its writes ("written") they have read.
struct WrittenFiles {
    std::string log;
    std::set<std::string> pending;
    int64_t read = 0;
};

// The program's end of "ev" and "out".
struct EventChannel {
    std::string pending;   // bytes read from "ev" that do not yet end in LF
    std::string terminal;  // everything read from "out" in the current run
    int ev_fd = -1;
    int out_fd = -1;
    // The engine's output is copied in batches: until then "out" is not polled,
    // so that TeX's every line does not wake the program (monotonic seconds).
    double out_quiet_until = 0;
    // Lines already read by someone waiting for another line (a resume waits
    // for its holder's answer); the next reader gets them first, in order.
    std::deque<std::vector<std::string>> held;
};
