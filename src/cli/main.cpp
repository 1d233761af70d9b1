// Program entry: collects the arguments, answers the hidden "--banner", and
// turns what run_cli returns into the process's exit.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/options.h"
#include "common/process.h"
#include "common/signals.h"
#include "common/utf8.h"
#include "messages/messages.h"

// The exec-redirect library finds this symbol and does nothing inside quorvel:
// a quorvel started within another build program builds on its own.
extern "C" __attribute__((visibility("default"), used)) const char quorvel_program_marker = 1;

int main(int argc, char** argv) {
    // Before anything else: handlers must never replace a disposition that was
    // "ignore" at start (nohup), and a closed reader must not kill the program.
    note_ignored_signals();
    ignore_sigpipe();
    open_closed_standard_streams();

    std::vector<std::string> text, raw;
    for (int i = 1; i < argc; i++) {
        raw.emplace_back(argv[i]);
        text.push_back(utf8_lossy(raw.back()));
    }

    if (raw.size() == 1 && raw[0] == "--banner") {
        write_line(banner_text(), false);
        std::exit(0);
    }

    RunResult result = run_cli(text, raw);
    flush_messages();
    if (const RunError* err = result.error()) {
        write_line(std::string(PROGRAM_NAME) + ": " + err->message, true);
        flush_messages();
    }
    exit_now(result.code());
}
