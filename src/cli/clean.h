// "--clean": stops a document's snapshots and removes its cache folder.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/result.h"

// The document is named by one file word (or the file of "-q") or by the TeX
// command that builds it. Exit code 0 once the document is known, whether or
// not a cache was found; a usage error (code 2) otherwise.
RunResult clean_document(const CliOptions& options);

// The job names whose cache folders may belong to the document: the stem of the
// document file's base name when there is one, else the stem of display_name's
// base and that base too when it differs ("paper.ltx" gives "paper", "paper.ltx").
std::vector<std::string> clean_candidates(const std::string& display_name,
                                          const std::string* document_file);
