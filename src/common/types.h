// Container types shared by the state files, fingerprints and watched-file sets.
#pragma once

#include <map>
#include <set>
#include <string>

// std::string compares through char_traits<char>, which orders bytes as unsigned,
// so these containers are sorted byte-wise as the state files require.

// An ordered set of path strings, each once.
using PathSet = std::set<std::string>;

// Path -> fingerprint ("<64 hex>", "<size>:<mtime ns>", "missing", "edited during the build").
using FingerprintMap = std::map<std::string, std::string>;

// An ordered string -> string map (keys sorted byte-wise).
using StringMap = std::map<std::string, std::string>;
