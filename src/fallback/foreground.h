// Running one command in the foreground: attached to the program's terminal,
// waited for under the program's SIGINT, SIGTERM and SIGHUP handlers; and
// running a helper run of TeX the same way but away from the terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

// Runs argv (argv[0] looked up on PATH when it has no '/'; the words are passed
// as given, byte for byte) in `folder` with the program's environment and
// standard streams, and answers its exit code: the exit status, 128 + signal
// when it was killed, 127 when it could not start, 1 when the wait failed.
// While it runs, a Ctrl-C reaches only the child (it shares the terminal's
// process group) and SIGTERM/SIGHUP kill it and end the program with 128 + sig.
// The child dies with the program, even when the program is killed outright.
// env: the child's whole environment ("NAME=value"); none: the program's.
int run_foreground(const std::vector<std::string>& argv, const std::string& folder,
                   std::optional<std::vector<std::string>> env = std::nullopt);

// Runs the spec's child in a process group of its own, so a Ctrl-C at the
// terminal reaches only the program: SIGINT, SIGTERM and SIGHUP kill the child
// and end the program with 128 + sig. The child dies with the program. Answers
// as run_foreground.
int run_detached(ProcessSpec spec);

// Whether a command ended by a signal a user sends to stop it (SIGINT, SIGTERM,
// SIGHUP, SIGKILL), going by its exit code.
bool stopped_by_user(int code);
