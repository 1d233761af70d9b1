// The environment variables that change what TeX reads or writes (kpathsea's
// search paths and settings, with their per-program forms, and the variables
// that fix the output's dates), so that a build can tell when they changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

// Variable name -> value (invalid UTF-8 replaced), sorted by name; only the
// variables that are set, an empty value included.
using TexEnv = StringMap;

// Whether the variable changes what TeX reads or writes: a kpathsea variable
// ("TEXINPUTS"), its per-program forms ("TEXINPUTS.pdflatex", "TEXINPUTS_pdflatex"),
// SOURCE_DATE_EPOCH, FORCE_SOURCE_DATE and the like.
bool is_tex_env_name(std::string_view name);

// Those variables among "NAME=value" entries (the first entry of a name counts,
// as for getenv).
TexEnv tex_env_from(const std::vector<std::string>& entries);

// Those variables in the program's own environment.
TexEnv current_tex_env();

// The first name (in name order) that is set in one map and not the other, or
// set to another value; none when the maps agree.
std::optional<std::string> first_tex_env_difference(const TexEnv& a, const TexEnv& b);

// True when TeX takes its date and time from SOURCE_DATE_EPOCH (FORCE_SOURCE_DATE
// is 1) rather than from the clock when it starts.
bool tex_date_fixed(const TexEnv& env);
