// What the TeX command line tells about the build: the engine family of its
// executable, the job name, and the main .tex file (found locally or through
// kpsewhich). Nothing here writes a file; the only process started is kpsewhich.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/result.h"
#include "common/build.h"

struct TexCommand {
    std::vector<std::string> argv;      // every word as text, the command word first
    std::vector<std::string> raw_argv;  // the same words as typed (bytes): what is executed
    std::string tex_line;               // words from the first non-option on, joined by blanks
    std::optional<std::string> job_name;   // the last -jobname value (may be empty)
    std::optional<std::string> papersize;  // the last -papersize value (XeTeX hands it to its driver)
    std::optional<std::string> main_name;  // the main file's name as the command gives it
    std::optional<std::string> main_file;  // absolute, normalised path; only with main_name
    // Why a main file that is there cannot be built with quorvel's cache (its name
    // or the current folder's path is not UTF-8); none otherwise.
    std::optional<std::string> untracked_why;
};

// The family of a TeX command, from the real executable its word leads to on
// PATH; none for texlua/texluac, a word not on PATH, or any other program.
std::optional<EngineFamily> engine_family(const std::string& word);

// The family of an executable's base name ("pdftex", "luahbtex", ...); none otherwise.
std::optional<EngineFamily> family_of_executable(std::string_view base);

// Scans the options, finds the main name and resolves it. words is the text of
// the command (command word first, at least one word); raw the same words as
// typed (empty: the same as words). Errors are usage errors (code 2).
std::variant<TexCommand, RunError> analyze_tex_command(const std::vector<std::string>& words,
                                                       const std::vector<std::string>& raw = {});

// The option scan alone: the job name, where the TeX line starts, and the line.
struct TexOptionScan {
    std::optional<std::string> job_name;
    std::optional<std::string> papersize;
    std::size_t rest_start = 0;  // index of the first word of the TeX line
    std::string tex_line;
};
std::variant<TexOptionScan, RunError> scan_tex_options(const std::vector<std::string>& words);

// The positions in words of the options that change how TeX runs (shell escape,
// input translation, -progname, -cnf-line...), a separate value word included,
// in their order: a cached format must be made with them.
std::vector<std::size_t> format_option_words(const std::vector<std::string>& words);

// The main file's name from the TeX line (a file word, or \input inside TeX
// code); rest_count is the number of words the line was made of.
std::variant<std::optional<std::string>, RunError> find_main_name(const std::string& tex_line,
                                                                  std::size_t rest_count);

// The regular file for a main name: name + ".tex", the name itself, else what
// kpsewhich (asked with -progname=<progname>) prints; absolute and normalised.
// None also when the current folder cannot be named by text.
std::optional<std::string> resolve_main_file(const std::string& name, const std::string& progname);

// True when the text of the current folder's path (current_dir_string) names
// the current folder; false when that path is not valid UTF-8 or unreadable.
bool current_dir_text_names_it();

// The job name of the document: the -jobname value, else the stem of the main
// file's base name ("my.notes.tex" gives "my.notes").
std::string document_job_name(const TexCommand& command);

// True when the first non-white-space character of the TeX line is '\'.
bool is_tex_code(std::string_view tex_line);

