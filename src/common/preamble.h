// Finding "\begin{document}" in a TeX source, which ends the preamble.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

// (offset of the backslash, offset just after that line's LF or the text's length) of the
// first "\begin{document}" outside a comment ("\begin" may be followed by blanks, tabs,
// form feeds or CRs before "{document}"). None when there is none.
std::optional<std::pair<size_t, size_t>> find_begin_document(std::string_view text);
