// Test driver for the preload snapshot library: plays the program's side of the
// control folder (makes the folder and its pipes, starts an engine with the
// library and its variables, captures each pause, answers "go", resumes holders
// and reads their answers). It uses the program's own control-folder and
// wrapper code, so tests exercise the real thing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/control.h"

namespace snapdrv {

// A file the engine had open for writing at a pause, and its saved copy.
struct SavedFile {
    std::string path;
    std::string copy;
    uint64_t inode = 0;
};

struct Snapshot {
    int64_t n = 0;
    int engine_pid = 0;
    int holder_pid = 0;
    std::vector<SavedFile> files;
    std::string term;  // the terminal record at the pause
};

struct Launch {
    std::vector<std::string> argv;                              // argv[0] looked up on PATH
    std::vector<std::pair<std::string, std::string>> env;       // extra variables
    bool preload = true;                                        // LD_PRELOAD the library
    bool with_ctl = true;                                       // set QUORVEL_CTL
    bool with_main = true;                                      // set QUORVEL_MAIN and QUORVEL_MAIN_SUB
    std::string output;                                         // standard output and error; "" = "out"
    // As the program launches snapshot engines: a fixed address-space layout and
    // glibc's restartable sequences off (an image can be saved only then).
    bool fixed_layout = true;
    bool rseq_off = true;
    // Restore this disk image instead of starting afresh; standard output and
    // error then go to the null device.
    std::string restore_image;
};

// How a restore launch ended.
struct Restored {
    int pid = -1;          // the restored process, now holder 0
    bool held = false;     // it announced itself with "held 0 PID"
    int exit_code = -1;    // otherwise its exit status (128 + signal), -1 on timeout
    std::string result;    // and the content of the image's ".result" file
};

class Driver {
public:
    // doc_dir: the engine's working folder; cache_dir: the document cache folder
    // (the control folder is cache_dir/<job>-snap); lib: the preload library.
    Driver(std::string doc_dir, std::string cache_dir, std::string job, std::string lib);
    ~Driver();  // ends every process started with its control folder
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const std::string& control() const { return ctl_; }
    const std::string& wrapper() const { return wrapper_; }

    // Makes the control folder with "ev", "go", "out", the pause file and "used",
    // and opens the program's ends. False (with a message in error()) on failure.
    bool open(bool fresh = true);
    // Closes the program's end of "go" ("ev" and "out" stay): a paused engine then
    // finds no writer.
    void close_go();
    // Closes every pipe end: no program listens any more.
    void close_all();

    // Writes the wrapper for this main file (relative to doc_dir) with the
    // program's own wrapper code; later launches swap it in.
    bool prepare(const std::string& main_file, const std::vector<std::string>& command);
    // Rewrites the wrapper after the main file changed.
    bool rewrite_wrapper(const std::vector<std::string>& command);

    // Starts an engine (a child of this process) in doc_dir, in a session of its
    // own, its standard output and error on "out". Answers its pid or -1.
    int start(const Launch& launch);

    // Serves a run until pid ends: captures every pause of pid and answers "go"
    // (unless auto_go is off), copies "out" into the terminal record. fresh: pid is
    // our own child; otherwise a continuation followed through its holder's
    // "exit" line. Answers the exit status (128 + signal), or -1 on timeout.
    int watch(int pid, bool fresh, int timeout_s = 180);

    // Puts the files of snapshot k back (trash first, then the saved content in
    // place), replays its terminal record, sends "resume" (with stdin_path when
    // given) and waits for "resumed k PID". Discards the snapshots after k.
    // Answers the continuation's pid.
    std::optional<int> resume(int64_t k, std::optional<std::string> stdin_path = std::nullopt,
                              bool restore_files = true);

    // Ends every holder of the control folder and forgets the snapshots, as the
    // program does before a fresh pass.
    void discard_all();
    // Ends every holder as a reboot would, but keeps the snapshots' files and
    // records, so that a restored holder can be resumed. Waits until they are gone.
    void end_holders();

    // The image path the program uses: ck000.img in the control folder.
    std::string image_path() const;
    // Sends "save LIMIT LEVEL PATH" to holder n.
    bool save(int64_t n, uint64_t limit, const std::string& path, int level = 12);
    // Waits until PATH.status exists and answers its content; none after timeout_s.
    std::optional<std::string> wait_status(const std::string& path, int timeout_s = 120);
    // Starts the launch with QUORVEL_RESTORE set to image and waits for the
    // restored process's "held 0" or its end. When it holds, it is snapshot 0's
    // holder from now on.
    Restored restore(Launch launch, const std::string& image, int timeout_s = 30);

    // Sends one command line (LF added) to holder n. False when unreachable.
    bool send(int64_t n, const std::string& line);

    // Waits up to timeout_s for the event line whose words start with these.
    std::optional<std::vector<std::string>> wait_event(const std::vector<std::string>& prefix,
                                                       int timeout_s);

    // Waits until holder n reads its pipe (it sets itself up beside the engine,
    // which may be gone by then). False after timeout_s.
    bool wait_holder_ready(int64_t n, int timeout_s = 5);

    // Waits for an orphaned holder (this process is a subreaper) to end; answers
    // its exit code (128 + signal), or none when it still runs after timeout_s.
    std::optional<int> wait_holder_exit(int pid, int timeout_s);

    const std::map<int64_t, Snapshot>& snapshots() const { return snaps_; }
    const std::vector<std::string>& event_lines() const { return lines_; }
    const std::string& terminal() const { return terminal_; }
    void clear_terminal() { terminal_.clear(); }
    const std::string& error() const { return error_; }
    // Whether auto "go" is sent after each capture.
    void set_auto_go(bool on) { auto_go_ = on; }

private:
    void capture(int64_t n, int engine_pid, int holder_pid);
    void poll_once(int timeout_ms);
    void drain_out();
    std::optional<std::string> next_line();
    void discard_after(int64_t k);

    std::string doc_dir_, cache_dir_, job_, lib_, ctl_, wrapper_, main_abs_;
    ControlPipes pipes_;
    std::string pending_, terminal_, error_;
    std::vector<std::string> lines_;
    std::vector<std::string> queued_;  // lines read but not yet handed out
    std::map<int64_t, Snapshot> snaps_;
    std::vector<int> children_;  // engines we started
    bool auto_go_ = true;
};

// ---- helpers for tests ----

// The content of a file ("" when unreadable).
std::string slurp(const std::string& path);
// Process name (/proc/PID/comm without LF), oom_score_adj, "" when unreadable.
std::string proc_comm(int pid);
std::string proc_oom(int pid);
// True while pid exists and is not a zombie.
bool alive(int pid);
// Pids of live processes named "quorvel-snap-*" whose environment mentions needle.
std::vector<int> holders_mentioning(const std::string& needle);
// Pids of all live processes but this one whose environment mentions needle.
std::vector<int> processes_mentioning(const std::string& needle);

}  // namespace snapdrv
