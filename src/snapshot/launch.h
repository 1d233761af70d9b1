// Engine argument lists and the process-level helpers around TeX runs: the
// options a TeX command carries, the identity of a process by its start time,
// and ending a document's snapshot holders without any record of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/build.h"
#include "common/types.h"

// The names of the options of a TeX command: every argument after the first
// that begins with '-', leading dashes removed, cut at its first '='.
PathSet tex_option_names(const std::vector<std::string>& command);

// The command already asks for no PDF ("-no-pdf" with any number of dashes).
bool has_no_pdf_option(const std::vector<std::string>& command);

// The argument list a TeX pass runs with: the command word, the extra argument
// when given, "-recorder" unless present, "-no-pdf" for XeTeX when no_pdf and
// not present, then the rest of the command unchanged. Pass the words as typed.
std::vector<std::string> engine_argv(const std::vector<std::string>& command, EngineFamily family,
                                     const std::optional<std::string>& extra, bool no_pdf);

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot) as the
// kernel wrote it; none for no process, an unreadable file, a zombie or a dead one.
std::optional<std::string> process_start_time(int pid);

// The prefix every holder gives its process name.
inline constexpr const char* HOLDER_NAME_PREFIX = "quorvel-snap-";

// Kills (SIGKILL) every holder process whose environment holds
// QUORVEL_CTL=<control_dir> exactly; answers how many kills succeeded.
int kill_holders(const std::string& control_dir);

// Ends the document's holders and removes its control folder (errors ignored);
// answers the number of processes killed.
int stop_snapshots(const std::string& doc_dir, const std::string& job_name);
