// The recorder (.fls) file TeX writes with -recorder: what a pass read and wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

struct RecorderEntry {
    bool is_output = false;  // an OUTPUT line rather than an INPUT line
    std::string path;        // joined to the recorder's working folder and normalised
};

struct RecorderFiles {
    std::vector<std::string> inputs;  // INPUT paths, first-seen order, each once
    PathSet outputs;                  // OUTPUT paths
};

// The INPUT and OUTPUT entries in file order; "PWD" lines move the base folder.
// An unreadable file gives no entries.
std::vector<RecorderEntry> parse_recorder(const std::string& recorder_path,
                                          const std::string& base_dir);
RecorderFiles read_recorder(const std::string& recorder_path, const std::string& base_dir);
// The same from entries already parsed.
RecorderFiles recorder_files(const std::vector<RecorderEntry>& entries);

// The first of dir/job.pdf, .dvi, .xdv among the recorded outputs of dir/job.fls
// (.xdv answering .pdf when xdv_becomes_pdf); dir/job.pdf when none is.
std::string main_output_path(const std::string& dir, const std::string& job, bool xdv_becomes_pdf);

// The SyncTeX file of the job in dir: dir/job.synctex.gz, else dir/job.synctex,
// whichever exists first; none when neither does. The recorder does not name it.
std::optional<std::string> synctex_path(const std::string& dir, const std::string& job);

// The first file of the job's last TeX run in dir that the next run or a build
// program relies on and that is gone: the recorder file dir/job.fls, or the log
// it names as written. None when both are there. (The files a run read back are
// inputs of the build, and the build itself may have removed them.)
std::optional<std::string> gone_run_file(const std::string& dir, const std::string& job);

// Sets the modification time of dir/job.fls, of every file inside dir that it names
// as written, and of main_output to now, as a TeX run that wrote them again with
// the same content would: a build program takes older ones for a run that failed.
void touch_run_files(const std::string& dir, const std::string& job, const std::string& main_output);

// False for TeX's and the program's own outputs (.log, .pdf, .fls, .synctex(.gz), .dvi,
// .xdv, .fmt) and for paths inside the cache root.
bool is_tracked_input(const std::string& name);

// Drops every line "INPUT " + path from an existing recorder file, rewriting it in place
// only when something was dropped. Errors end the operation silently.
void remove_recorder_input(const std::string& recorder_path, const std::string& path);
