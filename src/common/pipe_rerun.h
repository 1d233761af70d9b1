// Running a command once more whose output TeX read through a pipe
// (\input|"cmd", io.popen), the way the engine's popen ran it: /bin/sh -c in the
// document's folder, with the environment and standard input the engine had,
// its output hashed and thrown away. So a build can tell whether the command
// still gives what TeX read, instead of taking every pipe for changed.
#pragma once

#include <string>
#include <vector>

#include "common/engine_records.h"

struct PipeRerun {
    std::string doc_dir;
    // Snapshot engines run in a session of their own, their standard error on a
    // pipe of the program's; plain ones in the program's session, writing to its
    // standard error (what tput reads the terminal's width from).
    bool own_session = false;
    double time_limit_seconds = 10;
};

// Whether the output of the command as it runs now is what every reading says
// TeX read of it: the same bytes as far as TeX read, no more when it read to the
// end, and then the same exit status. False for no readings, and for a command
// that takes longer than the time limit (it is killed with its process group).
bool pipe_gives_same(const std::string& command, const std::vector<PipeReading>& readings, const PipeRerun& how);

// Whether the TeX command runs shell commands of any kind (-shell-escape or
// -enable-write18, not undone by a later -no-shell-escape, -disable-write18
// or -shell-restricted): only then is a recorded command run again.
bool shell_escape_enabled(const std::vector<std::string>& command);
