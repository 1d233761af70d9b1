#include "cli/inner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "cli/run_report.h"
#include "cli/run_tex.h"
#include "common/process.h"
#include "common/signals.h"
#include "common/utf8.h"
#include "fallback/timing.h"
#include "messages/messages.h"

bool append_report_line(const std::string& path, std::string_view line) {
    // Non-blocking, so that a FIFO planted under the name cannot hold the run.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
    if (ok) {
        // One write: parallel inner runs append whole lines that never interleave.
        ssize_t n;
        do n = ::write(fd, line.data(), line.size());
        while (n < 0 && errno == EINTR);
        ok = n == static_cast<ssize_t>(line.size());
        // A cut line is ended, so that it spoils no line appended after it.
        if (!ok && n > 0) (void)!::write(fd, "\n", 1);
    }
    ::close(fd);
    return ok;
}

namespace {

// Replaces the process by the command; returns only when that fails.
void become_command(const std::vector<std::string>& raw) {
    std::fflush(stdout);
    std::vector<char*> argv;
    for (const std::string& a : raw) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The command gets the signal dispositions it would have had without quorvel.
    reset_signals_in_child();
    ::execvp(argv[0], argv.data());
}

}  // namespace

RunResult run_inner(CliOptions options) {
    const double start = monotonic_seconds();
    {
        std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
        MESSAGE_STATE.silent = false;
        MESSAGE_STATE.inner = true;
    }
    options.single = true;
    const std::string label = inner_label(options.args);
    // The report is this run's business alone: TeX and the programs it starts
    // (shell escapes) see the environment the build program gave it, without it.
    const std::optional<std::string> report = env_utf8_nonempty("QUORVEL_REPORT");
    ::unsetenv("QUORVEL_REPORT");

    RunResult result = run_tex_command(options);

    RunReportEntry entry;
    entry.run = label;
    if (const RunError* err = result.error()) {
        std::string why = err->message;
        while (!why.empty() && why.back() == '.') why.pop_back();
        entry.why = why;
        entry.code = 0;
    } else {
        entry.code = result.code();
    }
    std::optional<std::string> action;
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
        messages.swap(MESSAGE_STATE.queue);
        action = MESSAGE_STATE.action;
    }
    entry.action = entry.why ? "as is" : action.value_or("plain");
    entry.seconds = monotonic_seconds() - start;
    entry.lines = split_message_lines(messages);

    if (report) append_report_line(*report, report_line(entry));

    if (!result.is_error()) return result.code();
    become_command(options.raw_args);
    return EXIT_NOT_STARTED;
}
