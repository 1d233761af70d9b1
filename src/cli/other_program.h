// Another build program (latexmk, make, arara...) run with the exec-redirect
// library, so that every TeX run it starts comes back as an inner run of
// quorvel; afterwards the runs' report becomes the lines shown and one summary.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/result.h"

// The byte between the words of QUORVEL_SELF.
inline constexpr char SELF_FIELD_SEPARATOR = '\x1f';

// Runs the program in options.args and answers its exit code; "--force" is
// refused (code 2) before anything starts.
RunResult run_other_program(const CliOptions& options);

// QUORVEL_SELF: the executable's path, then "--verbose" and "--no-snapshots"
// when given, joined by SELF_FIELD_SEPARATOR. None when the path cannot travel
// in it unchanged (empty, not UTF-8, or holding the separator): the library
// would start another file.
std::optional<std::string> self_variable(std::string_view exe, bool verbose, bool no_snapshots);

// LD_PRELOAD for the program: the library alone when the old value is unset,
// empty or not UTF-8; otherwise the library, ':' and the old value.
std::string program_preload(const std::string& library, const char* old_value);

// root/"runs-<pid>-<ns>": the report file of one outer run (ns below 0 counts as 0).
std::string report_path(const std::string& root, pid_t pid, __int128 wall_ns);

// The outer run's process id in the name of a report file ("runs-<pid>-<ns>");
// none for any other name.
std::optional<pid_t> report_owner(std::string_view name);

// Removes the reports in root of outer runs whose process is gone (a SIGKILL
// leaves no time to remove them): regular files of this user only.
void remove_stale_reports(const std::string& root);

// The entries of env ("NAME=value") with the variables in `set` replacing any
// of the same name, which are appended in the given order.
std::vector<std::string> environment_with(char* const* env, const std::vector<std::string>& set);

// The path of the running executable as bytes; none when /proc does not tell it
// or the path no longer names this very file (deleted or replaced).
std::optional<std::string> own_executable();
