// What the text of a main file tells before TeX runs it: where "\begin{document}"
// ends the preamble, and whether its first line chooses the format.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// (offset of the backslash, offset just after that line's LF or the text's length) of the
// first "\begin{document}" outside a comment ("\begin" may be followed by blanks, tabs,
// form feeds or CRs before "{document}"). None when there is none.
std::optional<std::pair<size_t, size_t>> find_begin_document(std::string_view text);

// The same for every line that holds "\begin{document}" outside a comment, in
// order (one entry per line). Only TeX knows which of several it runs: one
// inside \iffalse or a filecontents environment is text.
std::vector<std::pair<size_t, size_t>> begin_document_lines(std::string_view text);

// True when the text begins with "%&": TeX reads the rest of that first line as
// the format to load (and options), in place of the one the command implies.
bool first_line_chooses_format(std::string_view text);
