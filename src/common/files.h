// String-level path operations, folder listing and whole-file reads and writes.
// Every name or path that comes from the system has invalid UTF-8 replaced by U+FFFD.
// Every descriptor opened here is close-on-exec.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The current working folder; "." when it cannot be read.
std::string current_dir_string();

// path without a leading dir + "/" (the rest may be empty); otherwise path unchanged.
std::string strip_dir_prefix(const std::string& path, const std::string& dir);

// b when it is absolute; otherwise a + "/" + b (no doubled "/" when a ends in one).
std::string join_path(const std::string& a, const std::string& b);

// Lexical normalisation: drops "", "." and resolves ".."; "" -> ".".
std::string normalize_path(const std::string& path);

// realpath of an existing path; otherwise normalize_path(join_path(cwd, path)).
std::string canonical_path(const std::string& path);

// A name with "/" tested as is; otherwise searched on PATH (default "/bin:/usr/bin"),
// an empty element standing for "."; the first regular file with an execute bit.
std::optional<std::string> find_in_path(const std::string& name);

// Entry names without "." and "..", sorted byte-wise; empty when unreadable.
std::vector<std::string> list_dir_sorted(const std::string& dir);

// (stem, extension with its dot); leading dots of the base name do not count.
std::pair<std::string, std::string> split_extension(const std::string& name);

// Opens a regular file (following links) with the given access flags plus close-on-exec;
// -1 for anything else. FIFOs and devices are never opened: even a non-blocking open of a
// FIFO would release a writer waiting for a reader.
int open_regular_file(const std::string& path, int flags);

// The whole regular file as text, invalid UTF-8 replaced; none when unreadable,
// a folder, or no regular file (FIFOs and devices are never opened).
std::optional<std::string> read_text(const std::string& path);

// The whole regular file as raw bytes; none as for read_text.
std::optional<std::string> read_file_bytes(const std::string& path);

// Like read_text, for a file that other processes leave in a private folder: none
// also when the path is a symbolic link or the file is not the user's own.
std::optional<std::string> read_own_text(const std::string& path);

// Writes bytes as the whole file (created with mode 0666 before the umask, truncated).
// Answers false on any failure.
bool write_file(const std::string& path, std::string_view bytes);

// Writes bytes to path + "." + pid + ".tmp" (mode before the umask as given), fsyncs it
// when `sync` is set, and renames it over path, so a reader sees the old or the new file
// whole. Answers false on any failure (the temporary file is then removed).
bool write_file_replace(const std::string& path, std::string_view bytes, bool sync,
                        unsigned mode = 0666);

// True when the path names a regular file (following links).
bool is_regular_file(const std::string& path);
// True when the path names a folder (following links).
bool is_folder(const std::string& path);
// True when stat (following links) succeeds.
bool path_exists(const std::string& path);
// The part after the last "/" (the whole name without one).
std::string base_name(const std::string& path);
