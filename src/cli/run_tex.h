// Running one TeX command: analysis, the document's cache folder and build
// lock, "--force", and the build itself; and the records the builds read.
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/result.h"
#include "cli/tex_command.h"
#include "common/build.h"

// Builds one document with the command in options.args. A command without a
// main file runs once in the foreground, exactly as typed.
RunResult run_tex_command(const CliOptions& options);

// What the records are filled from, once the command is analysed.
struct BuildContext {
    const TexCommand* command = nullptr;  // with main_file present
    EngineFamily family = EngineFamily::Pdftex;
    std::string doc_dir;    // the current working folder
    std::string job_name;   // document_job_name
    std::string cache_dir;  // doc_cache_dir(doc_dir, job_name)
    bool verbose = false;
    bool single = false;
};

PlainBuild make_plain_build(const BuildContext& ctx);
// control_dir is control_dir(doc_dir, job); library_path as install_library returned it.
SnapshotBuild make_snapshot_build(const BuildContext& ctx, const std::string& control_dir,
                                  const std::string& library_path);

// The main file relative to the document's folder ("../b/x.tex" from "/home/u/a").
std::string relative_main_arg(const std::string& main_file, const std::string& doc_dir);

// "--force": stops the document's snapshots and removes every file of its cache
// folder except "lock"; sub-folders stay. Errors are ignored.
void wipe_document_cache(const std::string& doc_dir, const std::string& job_name,
                         const std::string& cache_dir);
