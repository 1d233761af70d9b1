// The files that make a build rerun or rebuild: feedback files TeX reads back between
// passes, and generated files other tools make between TeX runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/recorder.h"
#include "common/types.h"

// Path of a generated file -> "body" or "pre" (where TeX reads it).
using GeneratedFiles = std::map<std::string, std::string>;

// (extension without dot, kind); an extension occurs once, the first added wins.
using GeneratedKindTable = std::vector<std::pair<std::string, std::string>>;

extern const GeneratedKindTable DEFAULT_GENERATED_KINDS;           // bbl ind gls acr nls glstex
extern const std::vector<std::string> FEEDBACK_EXTENSIONS;         // aux toc lof lot out nav snm loa thm

// The tracked given names (the files a pass wrote and read back, an \include's
// .aux) and each existing dir/job.<feedback extension>.
PathSet feedback_files(const std::string& dir, const std::string& job,
                       const std::vector<std::string>& names);
PathSet feedback_files(const std::string& dir, const std::string& job, const PathSet& names);

// Whether a pass left the feedback files as they were: before and after agree on
// every one the pass's recorder file names, read or written ("missing" where a map
// lacks it). One it neither read nor wrote, such as the .aux of another document
// of the folder that is being built at the same time, is no part of its output.
bool feedback_settled(const FingerprintMap& before, const FingerprintMap& after, const RecorderFiles& pass);

void add_generated_kind(GeneratedKindTable& table, const std::string& extension,
                        const std::string& kind);

// The existing generated files of dir for the job and for the stems of extra_files, with
// the default kinds, the glossaries named in job.aux and the QUORVEL_WATCH extensions.
GeneratedFiles find_generated_files(const std::string& dir, const std::string& job,
                                    const std::vector<std::string>& extra_files);

// The stored kind of the path, else by its extension ("pre" for unknown ones).
std::string generated_file_kind(const GeneratedFiles& generated, const std::string& path);
