// Running one command in the foreground: attached to the program's terminal,
// waited for under the program's SIGINT, SIGTERM and SIGHUP handlers.
#pragma once

#include <string>
#include <vector>

// Runs argv (argv[0] looked up on PATH when it has no '/'; the words are passed
// as given, byte for byte) in `folder` with the program's environment and
// standard streams, and answers its exit code: the exit status, 128 + signal
// when it was killed, 127 when it could not start, 1 when the wait failed.
// While it runs, a Ctrl-C reaches only the child (it shares the terminal's
// process group) and SIGTERM/SIGHUP kill it and end the program with 128 + sig.
int run_foreground(const std::vector<std::string>& argv, const std::string& folder);
