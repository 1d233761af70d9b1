// "--clean": find the document from the command line, then stop its snapshots
// and remove its cache folders under its build lock.
#include "cli/clean.h"

#include <sys/stat.h>

#include <optional>
#include <set>

#include "cli/tex_command.h"
#include "common/cache.h"
#include "common/files.h"
#include "messages/messages.h"
#include "snapshot/launch.h"

// Works out which cache folders under the current folder can belong to the named document and
// clears those that exist. clean_document gets the document either from a single file word or by
// analysing a whole TeX command, then takes the job name given or asks clean_candidates for the
// likely ones. For each folder found it takes the build lock, stops the snapshots and deletes the
// folder, in that order; one queued message sums up the result.
std::vector<std::string> clean_candidates(const std::string& display_name,
                                          const std::string* document_file) {
    if (document_file) return {split_extension(base_name(*document_file)).first};
    std::string base = base_name(display_name);
    std::string stem = split_extension(base).first;
    if (base == stem) return {stem};
    return {stem, base};
}

RunResult clean_document(const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    std::string file;  // the document's name in the messages
    std::vector<std::string> candidates;

    if (args.size() == 1 || options.quick) {
        file = args.back();
        std::optional<std::string> document;
        if (is_regular_file(file + ".tex")) document = file + ".tex";
        else if (is_regular_file(file)) document = file;
        candidates = clean_candidates(file, document ? &*document : nullptr);
    } else {
        const std::string& word = options.raw_args.empty() ? args[0] : options.raw_args[0];
        if (!find_in_path(word)) return command_not_found(args[0], word);
        auto analyzed = analyze_tex_command(args, options.raw_args);
        if (auto* err = std::get_if<RunError>(&analyzed)) return *err;
        const TexCommand& cmd = std::get<TexCommand>(analyzed);
        if (!cmd.job_name && !cmd.main_name)
            return RunError{"which document? e.g. quorvel --clean thesis.", 2};
        // With -jobname the cache is that job's, whatever file it builds.
        if (cmd.job_name) {
            file = *cmd.job_name;
            candidates = {*cmd.job_name};
        } else {
            file = *cmd.main_name;
            candidates = clean_candidates(file, cmd.main_file ? &*cmd.main_file : nullptr);
        }
    }

    std::string folder = current_dir_string();
    bool found = false, removed = false;
    int stopped = 0;
    std::set<std::string> refused;  // both candidates may meet the same folder
    auto refuse = [&refused](const std::string& dir, const std::string& why) {
        if (refused.insert(dir).second)
            queue_message(fill_template("can't use the cache folder {dir} ({why}); nothing was removed there.",
                                        {{"dir", dir}, {"why", why}}));
    };
    for (const std::string& job : candidates) {
        std::string dir = doc_cache_dir(folder, job);
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0) continue;
        found = true;
        // What a build would not use is not locked, emptied or removed either:
        // not through a link, nor where another user could have put it.
        if (std::optional<FolderProblem> problem = cache_folder_problem(dir)) {
            refuse(problem->dir, problem->why);
            continue;
        }
        // A running build of the document keeps its cache until it is done.
        acquire_build_lock(dir, file);
        stopped += stop_snapshots(folder, job);
        for (const std::string& left : remove_own_tree(dir))
            refuse(left, untrusted_folder_reason(left, false).value_or("it cannot be opened"));
        removed = true;
    }

    if (!found)
        queue_message(fill_template("no cache for {file} in this folder; nothing to remove.",
                                    {{"file", file}}));
    else if (!removed) {
        // Each folder left was named.
    } else if (stopped == 0)
        queue_message(fill_template("removed the cache for {file}.", {{"file", file}}));
    else
        queue_message(fill_template("removed the cache for {file} and stopped {n} snapshot{s}.",
                                    {{"file", file},
                                     {"n", std::to_string(stopped)},
                                     {"s", stopped == 1 ? "" : "s"}}));
    flush_messages();
    return 0;
}
