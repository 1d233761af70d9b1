// Engine argument lists and the process-level helpers around TeX runs: the
// options a TeX command carries, the identity of a process by its start time,
// and ending a document's snapshot holders without any record of them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/build.h"
#include "common/types.h"
#include "snapshot/records.h"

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

// The environment of a fresh snapshot engine: the program's own entries
// ("NAME=value", in order; QUORVEL_RESTORE left out), with every entry of the
// names set here dropped and each appended once: QUORVEL_CTL, QUORVEL_MAIN,
// QUORVEL_MAIN_SUB, LD_PRELOAD (the library first, then the program's value)
// and GLIBC_TUNABLES (the program's value, then the rseq setting, which glibc
// reads last and so obeys).
std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::vector<std::string>& program_env, const std::string& control_dir,
    const std::string& main_file, const std::string& wrapper_path, const std::string& library_path);

// The program's own environment entries, in order.
// The environment of a plain build's engine: the program's, with the
// preload library first in LD_PRELOAD in its recording-only mode, writing its
// record file into record_dir. Nothing else the engine sees changes.
std::vector<std::string> recording_environment(const std::vector<std::string>& program_env,
                                               const std::string& library_path, const std::string& record_dir);
std::vector<std::string> program_environment();

// What QUORVEL_RESTORE holds: the image path, or "-" for a fresh start,
// padded with blanks to 700 characters (a longer path whole), so a fresh and
// a restore launch of one record pass environments of the same size.
std::string restore_value(const std::optional<std::string>& image);

// The exact environment a launch passes: the record's variables without
// QUORVEL_RESTORE, each name once (the later value wins), in byte order of
// the names, then QUORVEL_RESTORE.
std::vector<std::string> launch_environment(const LaunchRecord& record,
                                            const std::optional<std::string>& image);

// Starts record.exe with record.argv and launch_environment: standard input
// inherited (the null device when the program has none), standard output and
// error on `output` (opened once, write-only, not created, not through a
// link, never waiting for a reader) or the null
// device, in a session of its own with address-space randomisation off.
// Answers the child's pid, or none when it could not be started.
std::optional<int> launch_engine(const LaunchRecord& record, const std::optional<std::string>& image,
                                 const std::optional<std::string>& output);

// In the launched child before exec: a fixed address-space layout (the only
// kind an image can be saved from), a new session, and every inherited
// descriptor from 3 on closed unless it is close-on-exec.
void prepare_engine_child();

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot) as the
// kernel wrote it; none for no process, an unreadable file, a zombie or a dead one.
std::optional<std::string> process_start_time(int pid);

// The fields of /proc/<pid>/stat after the process name, from field 3 (the
// state) on; none for no process or an unreadable file.
std::optional<std::vector<std::string>> process_stat_fields(int64_t pid);

// The prefix every holder gives its process name.
inline constexpr const char* HOLDER_NAME_PREFIX = "quorvel-snap-";

// Whether the registered holder still lives: its process has the start time
// recorded at its registration (a reused process id has another).
bool holder_alive(const Holder& holder);

// Opens "cmd" n of a live holder for writing, giving it a second to make the
// pipe (a holder that has just paused makes it a moment later, later still on
// a busy machine); -1 with `error` set otherwise.
int open_live_holder_pipe(const std::string& control_dir, int64_t n, const Holder& holder, std::string& error);

// Whether the process is a holder of the control folder: its name has the
// holder prefix and the environment it was started with holds
// QUORVEL_CTL=<control_dir>, the test that finds holders without a record.
bool is_holder_of(int64_t pid, const std::string& control_dir);

// Why the control folder's pipes are not the ones the holders hold: "out" is
// not the pipe their output goes to, or "cmd" N not the pipe holder N reads
// (removed, or replaced by a new pipe or a link); none when they are. Their
// output or commands would be lost (a continuation dies writing to a pipe
// nobody reads).
std::optional<std::string> holder_pipes_problem(const std::string& control_dir, const HolderRegistry& registry);

// Kills (SIGKILL) every holder process whose environment holds
// QUORVEL_CTL=<control_dir> exactly; answers how many kills succeeded, not
// counting a save of a holder's image and its twin (they carry its name).
int kill_holders(const std::string& control_dir);

// Kills the holders of the control folder that the registry does not know
// (left by a build that was killed while its engine ran), except children of
// registered holders and their children (a save of an image and its twin);
// answers how many kills succeeded.
int kill_stray_holders(const std::string& control_dir, const HolderRegistry& registry);

// Kills every process of the control folder named like one of the engines
// (a name as the kernel shows it: the executable's base name, cut to 15
// characters) that is not a holder: with the build lock held, such a process
// is an engine or continuation that a killed build left running. Answers how
// many kills succeeded.
int kill_engines(const std::string& control_dir, const std::vector<std::string>& names);

// The parent of a process (field 4 of its stat file); 0 when unknown.
int process_parent(int pid);

// Ends the document's holders and removes its control folder as remove_own_tree
// does (errors ignored); answers the number of processes killed.
int stop_snapshots(const std::string& doc_dir, const std::string& job_name);

// "live": "<pid> <start time>" of the engine running now; removed without a pid.
void write_live_marker(const std::string& control_dir, std::optional<int64_t> pid);

// Ends the engine an interrupted build left running ("live" names it by pid
// and start time); never this process or one of its parents. Removes "live".
// Answers whether "live" was there (the last build was interrupted).
bool end_leftover_engine(const std::string& control_dir);
