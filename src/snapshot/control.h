// The control folder of a document's snapshots, seen from the program: its
// entries, the named pipes it shares with the engine side, and every line
// exchanged over them (events read from "ev", commands written to "go" and
// to the holders' "cmd" pipes, the records of the file "missing").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---- Entries -------------------------------------------------------------

// Opening this file of the control folder is a pause point inside the engine.
inline constexpr const char* PAUSE_FILE_NAME = "quorvelpause";

// "ck" followed by n zero-padded to at least three digits ("ck000", "ck1000").
std::string snapshot_dir_name(int64_t n);
// control_dir joined with snapshot_dir_name(n).
std::string snapshot_dir(const std::string& control_dir, int64_t n);
// control_dir joined with "cmd" and n in decimal: the pipe holder n reads.
std::string holder_pipe_path(const std::string& control_dir, int64_t n);

// The system's message for an error number, then " (os error N)".
std::string os_error_text(int err);

// Creates the folder with its parents and makes it private (0700) when it is
// the user's. The mode is set through a descriptor opened without following a
// final symbolic link. Errors are ignored.
void make_control_dir(const std::string& control_dir);

// Touches "used": its modification time keeps the document's holders alive.
void touch_used_file(const std::string& control_dir);

// Creates the pause file when missing (opened for appending, so an existing
// file keeps its content). Errors are ignored.
void create_pause_file(const std::string& control_dir);

// A named pipe with mode 0600; 0 on success, else the error number (EINVAL
// for a path with a NUL byte).
int make_fifo(const std::string& path);

// The program's ends of "ev", "out" and "go", all close-on-exec.
struct ControlPipes {
    int ev_fd = -1;   // read-write, non-blocking: the program is a writer too, so it never sees end of file
    int out_fd = -1;  // read-write, non-blocking
    int go_fd = -1;   // read-write, blocking
};

// Makes "ev" and "go" anew, "out" anew only for a fresh build (an existing
// entry is used otherwise), and opens them. On failure answers false with the
// os_error_text in `error` and leaves nothing open.
bool open_control_pipes(const std::string& control_dir, bool fresh, ControlPipes& pipes,
                        std::string& error);

// Closes what is open and sets the descriptors to -1.
void close_control_pipes(ControlPipes& pipes);

// ---- Events (engine side -> program, on "ev") ----------------------------

// "pause N ENGINE_PID HOLDER_PID": the engine stopped at pause N and left holder N.
struct PauseEvent {
    int64_t pause = 0;       // 0 when the field does not read
    int64_t engine_pid = 0;
    int64_t holder_pid = 0;  // 0 when missing or unreadable
};
// "held N PID": a process restored from holder N's image now acts as holder N.
struct HeldEvent {
    int64_t pause = 0;
    int64_t pid = 0;
};
// "resumed N PID": holder N forked the continuation PID.
struct ResumedEvent {
    int64_t pause = 0;
    int64_t pid = 0;  // 0 when the field does not read
};
// "exit PID STATUS": the continuation (or watched engine) PID ended; "exit -1 1"
// when a holder could not fork for a resume.
struct ExitEvent {
    int64_t pid = 0;
    int32_t status = 1;  // 1 when missing or not a 32-bit number
};
using EngineEvent = std::variant<std::monostate, PauseEvent, HeldEvent, ResumedEvent, ExitEvent>;

// An optional '+' or '-', then one or more decimal digits, nothing else; none on overflow.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

// The words of a received line (its bytes before the LF): invalid UTF-8
// replaced, split at runs of Unicode white space, no empty words.
std::vector<std::string> event_words(std::string_view line);

// Word i read by parse_signed_decimal; none when there is no word i.
std::optional<int64_t> word_as_i64(const std::vector<std::string>& words, size_t i);

// The event a line's words stand for, monostate for anything else (garbage,
// an unknown word, a line cut before its identifying field). The field that
// callers match on (the pid of "pause" and "exit", the pause number of "held"
// and "resumed") must read; the others fall back to the defaults above.
EngineEvent parse_event(const std::vector<std::string>& words);
inline EngineEvent parse_event_line(std::string_view line) { return parse_event(event_words(line)); }

// ---- Commands (program -> engine side) ------------------------------------

// On "go": lets the paused engine go on.
struct GoCommand {
    std::string line() const { return "go\n"; }
};
// On "cmd" N: write the holder's image to image_path within limit bytes (0: no limit).
struct SaveCommand {
    uint64_t limit = 0;
    int32_t level = 12;
    std::string image_path;
    std::string line() const;
};
// On "cmd" N: fork a continuation; its standard input is opened from stdin_path,
// or is the null device without one.
struct ResumeCommand {
    std::optional<std::string> stdin_path;
    std::string line() const;
};
// On "cmd" N: the holder exits. The program ends holders by signal instead.
struct QuitCommand {
    std::string line() const { return "quit\n"; }
};

// The longest command line a holder reads whole, its LF not counted; a longer
// line would reach it cut (a save into a cut path).
inline constexpr size_t MAX_COMMAND_LINE = 2047;

// True for a line the receiver reads as sent: one LF, at its end, no NUL byte,
// at most MAX_COMMAND_LINE bytes before it.
bool command_line_ok(std::string_view line);

// Writes "go\n" completely on the go descriptor (retrying interruptions).
bool send_go(int go_fd);

// Opens holder n's pipe write-only and non-blocking without creating it; -1
// when no holder reads it or the entry is not a named pipe, with the reason in
// *error when given: "<path> is not a FIFO", or the open's os_error_text.
int open_holder_pipe(const std::string& control_dir, int64_t n, std::string* error = nullptr);

// Writes a whole command line on an open holder pipe; refuses a line that
// fails command_line_ok. False on any failure.
bool write_command(int fd, std::string_view line);

// open_holder_pipe, write_command, close. False when the holder is unreachable
// or the line could not be written.
bool send_holder_command(const std::string& control_dir, int64_t n, std::string_view line);

// ---- The files "missing" and "written" ------------------------------------

// The engine's record of the files of the document folder it wrote: "w"
// (opened for writing, or made by a rename) or "d" (deleted, or renamed away),
// a tab, then a line of the form of "missing"'s naming an absolute path.
inline constexpr const char* WRITTEN_FILE_NAME = "written";

// One line "%d\t%s": the engine's pause counter at a failed look-up, and the
// name it looked for.
struct MissingRecord {
    int64_t counter = 0;
    std::string path;
};

// A line without its LF (a CR at its end is cut). None without a TAB, with a
// counter that does not read, or with nothing after the TAB.
std::optional<MissingRecord> parse_missing_record(std::string_view line);

// Every readable record of the file's text, in order.
std::vector<MissingRecord> parse_missing_records(std::string_view text);

// The segment a pause counter names (the number of pause points passed): 0
// "pre", 1 "body", c >= 2 the decimal c - 1. Names the segments of the
// "missing" records and of the recorded inputs alike.
std::string segment_of_counter(int64_t counter);

// Where a segment comes in a run: "pre" 0, "body" 1, a decimal n gives n + 1
// (the counter that names it), anything else 1.
int64_t segment_ordinal(std::string_view name);
