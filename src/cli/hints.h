// Guesses what an unknown option was meant to be ("--verbos" -> "--verbose",
// "-x" -> "-s" by keyboard position) and builds the usage error for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/result.h"

// The usage error (code 2) for a word that run_cli could not take as an option.
RunError option_hint(std::string_view word);

// Ratcliff/Obershelp matching count of a[alo, ahi) and b[blo, bhi): the longest
// common block, plus the matches left and right of it, recursively.
std::size_t count_matching_chars(const std::u32string& a, std::size_t alo, std::size_t ahi,
                                 const std::u32string& b, std::size_t blo, std::size_t bhi);

// Stable sort that puts the combinable letters (q, s, v, F, d) first.
void sort_combinable_first(std::vector<char32_t>& letters);
