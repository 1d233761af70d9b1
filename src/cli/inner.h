// The inner mode ("--inner"): one TeX run of another build program, sent here
// by the exec-redirect library. It builds the document once (single pass, its
// messages kept off the terminal), appends one line to the run report, and
// when it cannot build, becomes the TeX command as it was given.
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/result.h"

// Runs options.args as an inner run; does not return when it replaces itself
// by the TeX command.
RunResult run_inner(CliOptions options);

// Appends the line to the report at path with one write, only when path is a
// regular file of this user that is not reached through a symbolic link (no
// file is ever created). Answers whether the whole line was written.
bool append_report_line(const std::string& path, std::string_view line);
