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
// Whether path lies below the folder dir ("dir/..."); both as written, not resolved.
bool is_inside_dir(const std::string& path, const std::string& dir);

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
// a folder, or no regular file (FIFOs and devices are never opened). For the
// document's files and /proc; the cache's are read with read_own_text below.
std::optional<std::string> read_text(const std::string& path);

// The whole regular file as raw bytes; none as for read_text.
std::optional<std::string> read_file_bytes(const std::string& path);

// Writes bytes as the whole file (created with mode 0666 before the umask, truncated).
// For the document's files, never the cache's; false on any failure.
bool write_file(const std::string& path, std::string_view bytes);

// ---- Files in the cache folder ---------------------------------------------
// Everything the program reads, makes or writes in its cache goes through
// these: another user's file, a named pipe or a symbolic link found there is
// never read, written or followed, and is named once in a message.

// What makes the entry at path unfit for a file of the cache: "a named pipe",
// "a symbolic link", "a folder", "a special file" or "a file of user N"; none
// for the user's own regular file, and when nothing is there.
std::optional<std::string> odd_cache_entry(const std::string& path);

// Queues "{file} in quorvel's cache is {what}, not a regular file of yours;
// quorvel does not use it." once per path and process.
void report_odd_cache_entry(const std::string& path, const std::string& what);

// Opens the user's own regular file at path without following a link and
// without blocking on a pipe (close-on-exec). With O_CREAT a missing file is
// made with mode 0600, and an odd entry (reported) is removed and made anew;
// without it an odd entry is reported and not opened. -1 on failure.
int open_own_file(const std::string& path, int flags);

// The whole file as text (invalid UTF-8 replaced) or as raw bytes, when it is
// the user's own regular file; none otherwise (odd entries are reported).
std::optional<std::string> read_own_text(const std::string& path);
std::optional<std::string> read_own_bytes(const std::string& path);

// Writes bytes to a new file of its own (path + "." + pid + ".tmp", made
// exclusively, mode 0600, fsynced when `sync` is set) and renames it over
// path, so a reader sees the old or the new file whole and a link or pipe at
// path is replaced, never followed. False on any failure (the temporary file
// is then removed).
bool write_own_file(const std::string& path, std::string_view bytes, bool sync = false);

// Reads n bytes at offset `at` / writes all of bytes there, resuming short and
// interrupted calls; false on an error or at the end of the file.
bool pread_all(int fd, char* buf, size_t n, int64_t at);
bool pwrite_all(int fd, std::string_view bytes, int64_t at);

// Rewrites the user's own file at path in place (same inode: a process that
// holds it open reads the new text), made with mode 0600 when missing and set
// to 0600 when it had another mode; an odd entry is replaced by a new file.
bool rewrite_own_file(const std::string& path, std::string_view bytes);

// Removes path with everything in it, never through a symbolic link (a link is
// removed as a link), and leaves every folder of another user found in it in
// place, with what it holds. Answers the folders left so; errors are ignored.
std::vector<std::string> remove_own_tree(const std::string& path);

// True when the path names a regular file (following links).
bool is_regular_file(const std::string& path);
// True when the path names a folder (following links).
bool is_folder(const std::string& path);
// True when stat (following links) succeeds.
bool path_exists(const std::string& path);
// The part after the last "/" (the whole name without one).
std::string base_name(const std::string& path);
