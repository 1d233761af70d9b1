// The run report of the other-program mode: one JSON line per inner run,
// appended by the inner runs and read once by the outer run, which turns it
// into the lines it shows and its summary. Pure: no files, no clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

// What one inner run appends to the report.
struct RunReportEntry {
    std::string run;                 // inner_label of the command
    std::string action;              // "fresh", "resumed", "uptodate", "plain" or "as is"
    std::optional<std::string> why;  // the error without its trailing dots; none on an exit code
    std::int64_t code = 0;           // the build's exit code; 0 when it ended with an error
    double seconds = 0;              // from the start of the inner run to the entry
    std::vector<std::string> lines;  // the messages the build left, split at LF
};

// The entry's line: its one-line JSON text followed by LF.
std::string report_line(const RunReportEntry& entry);

// One report line as the outer run reads it. Any JSON value is an entry; one
// that is not an object counts in the total and nowhere else.
struct ReportedRun {
    bool is_object = false;
    std::string run;                  // the first "run" member when a string, else ""
    std::string action;               // the first "action" member when a string, else ""
    std::string why;                  // the first "why" member when a string, else ""
    std::optional<std::int64_t> code; // the first "code" member as an integer, when it reads as one
    std::vector<std::string> lines;   // the strings of the first "lines" member
};

// The values of the report's lines: each line (LF-separated, a CR before the LF
// dropped) that holds exactly one JSON value; other lines are passed over.
std::vector<JsonValue> report_entries(std::string_view text);
// The typed reading of one entry.
ReportedRun reported_run(const JsonValue& entry);
// report_entries, each read by reported_run.
std::vector<ReportedRun> read_run_report(std::string_view text);

// The number of runs whose action is exactly the word.
unsigned count_action(const std::vector<ReportedRun>& runs, std::string_view word);

// "pdflatex thesis.tex": the command word after its last '/', and the last word
// when there are two or more.
std::string inner_label(const std::vector<std::string>& command);

// The messages of a run's queue as report lines: each split at LF, in order.
std::vector<std::string> split_message_lines(const std::vector<std::string>& messages);

// The lines the outer run shows for the runs, "{run}: {line}": of the runs
// with a non-zero code, or of every object entry when verbose.
std::vector<std::string> shown_run_lines(const std::vector<ReportedRun>& runs, bool verbose);

// The summary line: "{command} took {t}s and ran no TeX compilation." or
// "{command} took {t}s and ran TeX {n} time{s}: {parts}.".
std::string run_summary(std::string_view command, double seconds, const std::vector<ReportedRun>& runs);
