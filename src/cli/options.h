// The command line of quorvel itself: its options, the parser that turns the
// words after the program name into CliOptions, and the dispatch run_cli.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/result.h"

inline constexpr std::string_view PROGRAM_NAME = "quorvel";
// Set by the build (the CMake project version).
inline constexpr std::string_view PROGRAM_VERSION = QUORVEL_VERSION;

struct CliOptions {
    // The command and its arguments (the words after the options, or for -q
    // the words of QUORVEL_ENGINE and the file), as text: invalid UTF-8 is
    // replaced by U+FFFD. Use these for analysis, keys, records and messages.
    std::vector<std::string> args;
    // The same words as typed, byte for byte (same length and order as args).
    // Whatever is executed must use these.
    std::vector<std::string> raw_args;
    bool quick = false;
    bool verbose = false;
    bool ignored = false;  // -F/--final/-d/--draft: accepted, never read
    bool single = false;
    bool inner = false;
    bool silent = false;
    bool no_snapshots = false;
    bool force = false;
    bool clean = false;
    bool version = false;
    bool help = false;
};

struct OptionEntry {
    std::string_view option;     // as typed, e.g. "--verbose"
    std::string_view canonical;  // the flag it sets, e.g. "verbose"
};
extern const std::array<OptionEntry, 20> OPTION_TABLE;

struct ClusterEntry {
    char32_t letter;
    std::string_view canonical;
};
// The letters that may be combined after one dash ("-qv").
extern const std::array<ClusterEntry, 5> CLUSTER_TABLE;

// Sets the flag named by a canonical option name; any other name is ignored.
void set_option_flag(CliOptions& options, std::string_view canonical);
// F, V, d, f, h, q, s, v.
bool is_option_letter(char32_t c);
// The letters of CLUSTER_TABLE: q, s, v, F, d.
bool is_combinable_letter(char32_t c);

// Splits text into words like a shell would, without variables, globbing or
// comments (quotes and backslashes only). Used for QUORVEL_ENGINE.
std::vector<std::string> split_command_words(std::string_view text);

// The environment variables the parser reads, as raw bytes (nullopt: unset).
struct CliEnvironment {
    std::optional<std::string> silent;  // QUORVEL_SILENT
    std::optional<std::string> engine;  // QUORVEL_ENGINE
};
CliEnvironment read_cli_environment();

// The pure part of run_cli: scans the options, applies -q, and returns the
// options or the usage error (unknown option with its hint, "-q takes one
// file"). args may come back empty; run_cli reports that after help/version.
// raw must be as long as text (the same words as typed).
std::variant<CliOptions, RunError> parse_cli(const std::vector<std::string>& text,
                                             const std::vector<std::string>& raw,
                                             const CliEnvironment& env);

// Parses and dispatches: help, version, usage, --clean, --inner, a TeX build
// or another program. text are the words after the program name as text,
// raw the same words as bytes.
RunResult run_cli(const std::vector<std::string>& text, const std::vector<std::string>& raw);
// For words that are known to be valid UTF-8 (tests).
RunResult run_cli(const std::vector<std::string>& words);

// The word as it stands when it is one visible word; otherwise (empty, or with
// blanks, control characters, quotes or backslashes) between single quotes as a
// shell would read it back: "''", "'my tex'".
std::string shown_word(const std::string& word);

// The usage error for a command word that find_in_path does not find (code 2): a
// name "was not found on your PATH"; a path (a word with a '/', which is not
// searched for) does not exist, is a folder, or is not an executable file.
// shown is the word's text (shown_word), raw its bytes.
RunError command_not_found(const std::string& shown, const std::string& raw);

// Ends the process at once: no exit handlers, no stdio flushing.
[[noreturn]] void exit_now(int code);

// The code points of a text; bytes that are not valid UTF-8 give U+FFFD each.
std::u32string code_points_of(std::string_view text);
