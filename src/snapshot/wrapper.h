// The wrapper file: the main file's text behind a pause macro that opens the
// control folder's pause file before \begin{document} and before each \include.
// The preload library hands this file to TeX in place of the main file.
// Also the values derived from the main file at the same time: the include
// list of the body, the body hash and the wrap hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "\def\quorvelpause{\openin15="\detokenize{<pause_path>}"\relax\closein15}"
// followed by the two \AddToHook lines; no line feed at the end.
std::string pause_macro_text(std::string_view pause_path);

// True when TeX reads the path inside the macro unchanged. It fails for a
// comment or parameter character, a brace, a backslash, a double quote, "^^",
// a control character or a run of blanks (TeX makes one space of it); such a
// pause path would break every run or silently never pause.
bool pause_path_usable(std::string_view pause_path);

// The wrapper's bytes: the macro text followed at once by the whole main text;
// a UTF-8 byte order mark that begins the main text stays first.
std::string wrapper_content(std::string_view macro, std::string_view main_text);

enum class WrapperWrite { Unchanged, Written, Failed };

// Makes the document cache folder private and writes the wrapper there unless
// the file already holds exactly these bytes. A wrapper that could not be
// written whole is removed, so the engine reads the main file itself (no
// pauses, but the right text) instead of a cut copy.
WrapperWrite write_wrapper(const std::string& cache_dir, const std::string& wrapper_path,
                           std::string_view macro, std::string_view main_text);

// The \include files of the body, without double quotes, each with ".tex" added
// when missing, joined to doc_dir and normalised, in the order of the lines.
std::vector<std::string> scan_includes(const std::string& doc_dir, std::string_view body);

// SHA-256 hex of the body bytes.
std::string body_hash(std::string_view body);

// SHA-256 hex of each command word followed by a zero byte, the macro text and
// a zero byte, then the preamble.
std::string wrap_hash(const std::vector<std::string>& command, std::string_view macro,
                      std::string_view preamble);

// The main text cut just after the (last) line that holds \begin{document}.
struct MainTextParts {
    std::string preamble;
    std::string body;
    size_t includes_from = 0;  // just after the first such line: where \include is looked for
};
std::optional<MainTextParts> split_main_text(std::string_view main_text);

// Everything a snapshot build derives from its main file, in one call.
struct WrapperResult {
    std::string macro;
    std::string preamble;
    std::string body;
    std::vector<std::string> includes;
    std::string body_hash;
    std::string wrap_hash;
    WrapperWrite written = WrapperWrite::Unchanged;
};

// Splits the main text, writes the wrapper and computes the include list and
// both hashes. None (and no wrapper written) when there is no \begin{document}.
std::optional<WrapperResult> prepare_wrapper(const std::vector<std::string>& command,
                                             std::string_view main_text,
                                             const std::string& doc_dir,
                                             const std::string& cache_dir,
                                             const std::string& wrapper_path,
                                             const std::string& pause_path);
