// File fingerprints: content digests inside the document's folder, size and time elsewhere.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

inline constexpr const char* FINGERPRINT_MISSING = "missing";
inline constexpr const char* FINGERPRINT_EDITED = "edited during the build";

// SHA-256 hex of a regular file's content; "missing" when it cannot be read or is no
// regular file (folders, FIFOs and devices are never read, so this never blocks).
std::string content_hash(const std::string& path);

// Inside doc_dir (path begins with doc_dir + "/"): content_hash; otherwise "size:mtime_ns"
// from stat (following links), or "missing".
std::string file_fingerprint(const std::string& path, const std::string& doc_dir);

// "size:mtime_ns" from stat (following links), or "missing", wherever the file lies.
std::string size_time_fingerprint(const std::string& path);

// The fingerprint stored for a recorded input at the end of a build, build_start_ns
// being the start of the pass that read it: the start_map value when present (but
// the size and time now for a file fingerprinted by them that was last modified
// before that pass began); "edited during the build" for a document file modified
// after build_start_ns; otherwise file_fingerprint (size_time_fingerprint for an
// input whose size or date TeX asked for without reading it).
std::string input_fingerprint(const std::string& path, const std::string& doc_dir,
                              const FingerprintMap& start_map, __int128 build_start_ns,
                              bool by_size_time = false);

// True when the maps agree on every key, an absent key reading "missing".
bool fingerprints_equal(const FingerprintMap& a, const FingerprintMap& b);

// content_hash of every path, wherever it lies.
FingerprintMap hash_files(const PathSet& paths);
// content_hash of every key of the map (the GeneratedFiles of a build).
FingerprintMap hash_files(const std::map<std::string, std::string>& keyed);

// True at the first entry whose stored fingerprint differs from file_fingerprint now.
bool any_fingerprint_changed(const FingerprintMap& map, const std::string& doc_dir);

// input_fingerprint of every input not in the feedback set.
FingerprintMap input_fingerprints(const std::vector<std::string>& inputs, const PathSet& feedback,
                                  const FingerprintMap& start_map, const std::string& doc_dir,
                                  __int128 build_start_ns);

// For every path outside doc_dir, the file of the same name directly in doc_dir
// with its input_fingerprint (mostly "missing"): TeX looks in the current folder
// first, so once such a file appears it is read instead.
FingerprintMap shadow_fingerprints(const std::vector<std::string>& paths, const std::string& doc_dir,
                                   const FingerprintMap& start_map, __int128 build_start_ns);

// The files TeX could read (by their extension: .tex, .sty, .cls, images, fonts...)
// directly in doc_dir and in every folder inside it that holds one of the inputs,
// sorted; the job's own outputs and hidden files left out. A look-up that failed
// (\IfFileExists, \InputIfFileExists, graphicx trying its extensions in turn) leaves
// no trace in the recorder file, but finds a file that appears among these.
// With made_by_tools, also the .aux, .bbl, .ind... files that other documents
// and other tools make (multibib's ltex.bbl after bibtex, another document's
// .aux); a preamble, cached as a format, does not read those.
std::vector<std::string> readable_files(const StringMap& inputs, const std::string& doc_dir,
                                        const std::string& job, bool made_by_tools = false);
// Whether now holds a path that the sorted list `before` lacks.
bool any_new_file(const std::vector<std::string>& before, const std::vector<std::string>& now);

// The wall clock in nanoseconds since 1970 (the scale of the size:mtime form).
__int128 wall_clock_ns();

// A 128-bit integer in decimal (the nanosecond counts of fingerprints and records).
std::string int128_text(__int128 v);
