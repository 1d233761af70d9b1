// Running one TeX command: the document's cache folder and lock, "--force",
// and the build, with the records the builds are handed.
#include "cli/run_tex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/cache.h"
#include "common/files.h"
#include "common/utf8.h"
#include "fallback/foreground.h"
#include "fallback/plain_build.h"
#include "messages/messages.h"
#include "shim/install.h"
#include "snapshot/driver.h"
#include "snapshot/launch.h"

namespace {

// Empty parts are dropped, so "/home//u/" gives "home" and "u". A missing slash is taken as one at
// the end of the text, which moves i past size() and ends the loop.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        if (slash > i) parts.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return parts;
}

std::string unavailable_message(const std::string& why) {
    return fill_template("snapshots unavailable ({why}); building without them.", {{"why", why}});
}

}  // namespace

std::string relative_main_arg(const std::string& main_file, const std::string& doc_dir) {
    // The trailing slash keeps "/home/u/ab/x.tex" from counting as inside "/home/u/a". For the
    // folder "/" the prefix becomes "//" and does not match a normalized path; the comparison by
    // parts below then gives the right answer.
    std::string prefix = doc_dir + "/";
    if (main_file.compare(0, prefix.size(), prefix) == 0) return main_file.substr(prefix.size());
    std::vector<std::string> file = path_parts(main_file), dir = path_parts(doc_dir);
    // k counts the leading parts both paths share. For "/home/u/b/x.tex" seen from "/home/u/a" it
    // is 2, so one ".." is added for "a", followed by "b" and "x.tex".
    std::size_t k = 0;
    while (k < file.size() && k < dir.size() && file[k] == dir[k]) k++;
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += '/';
        out += part;
    };
    for (std::size_t i = k; i < dir.size(); i++) add("..");
    for (std::size_t i = k; i < file.size(); i++) add(file[i]);
    return out;
}

// Needs ctx.command to be set and its argv to hold at least the command word; at(0) throws on an
// empty one.
PlainBuild make_plain_build(const BuildContext& ctx) {
    const TexCommand& cmd = *ctx.command;
    PlainBuild b;
    b.command = cmd.argv;
    b.raw_args = cmd.raw_argv;
    b.command_name = base_name(cmd.argv.at(0));
    b.main_file = cmd.main_file.value_or("");
    b.doc_dir = ctx.doc_dir;
    b.main_arg = relative_main_arg(b.main_file, ctx.doc_dir);
    b.job_name = ctx.job_name;
    b.cache_dir = ctx.cache_dir;
    // Cache file names go through cache_name so that a job name such as "../x"
    // or "/x" stays inside the cache folder, and a long one fits a file name.
    b.state_path = join_path(ctx.cache_dir, cache_name(ctx.job_name) + "-fallback.json");
    // TeX names a dumped format after its job, so this name and format_path have to change
    // together.
    b.format_job = cache_name(ctx.job_name) + "-quorvel";
    b.format_path = join_path(ctx.cache_dir, b.format_job + ".fmt");
    // The indexes are taken from argv but used on raw_argv too. That holds because
    // analyze_tex_command falls back to the text words when the raw ones differ in number.
    for (std::size_t i : format_option_words(cmd.argv)) {
        b.format_options.push_back(cmd.argv[i]);
        b.format_options_raw.push_back(cmd.raw_argv[i]);
    }
    b.engine_family = ctx.family;
    b.verbose = ctx.verbose;
    b.single = ctx.single;
    // LuaTeX engines get no format, and neither does a line starting with a backslash, which is
    // TeX code rather than a file name.
    b.format_allowed = (ctx.family == EngineFamily::Pdftex || ctx.family == EngineFamily::Xetex) &&
                       !is_tex_code(cmd.tex_line);
    return b;
}

SnapshotBuild make_snapshot_build(const BuildContext& ctx, const std::string& control_dir,
                                  const std::string& library_path) {
    const TexCommand& cmd = *ctx.command;
    SnapshotBuild b;
    b.engine_family = ctx.family;
    b.command = cmd.argv;
    b.raw_args = cmd.raw_argv;
    b.command_name = base_name(cmd.argv.at(0));
    b.main_file = cmd.main_file.value_or("");
    b.doc_dir = ctx.doc_dir;
    b.job_name = ctx.job_name;
    b.cache_dir = ctx.cache_dir;
    b.control_dir = control_dir;
    // The wrapper lies in the cache folder under a name made from the job, so it needs cache_name;
    // the pause, state and image files have fixed names in the control folder and do not.
    b.wrapper_path = join_path(ctx.cache_dir, cache_name(ctx.job_name) + ".quorvel.tex");
    b.pause_path = join_path(control_dir, "quorvelpause");
    // TeX's own output, named by TeX after the job name in the folder it runs in.
    b.recorder_path = join_path(ctx.doc_dir, ctx.job_name + ".fls");
    b.state_path = join_path(control_dir, "state.json");
    b.library_path = library_path;
    b.image_path = join_path(control_dir, "ck000.img");
    b.papersize = cmd.papersize;
    b.verbose = ctx.verbose;
    b.single = ctx.single;
    return b;
}

void wipe_document_cache(const std::string& doc_dir, const std::string& job_name,
                         const std::string& cache_dir) {
    // The snapshots are stopped before any file goes, so that they are not left working with a
    // cache that is being emptied.
    stop_snapshots(doc_dir, job_name);
    for (const std::string& name : list_dir_sorted(cache_dir)) {
        // run_tex_command takes the build lock just before it calls this. Without the file,
        // another build could create and lock a new one while this build is still running.
        if (name == "lock") continue;
        std::string path = join_path(cache_dir, name);
        if (!is_folder(path)) unlink(path.c_str());
    }
}

RunResult run_tex_command(const CliOptions& options) {
    const std::string& word = options.raw_args.empty() ? options.args.at(0) : options.raw_args[0];
    // A command whose resolved executable is not in the engine table, such as a wrapper script, is
    // handled as pdfTeX.
    EngineFamily family = engine_family(word).value_or(EngineFamily::Pdftex);
    auto analyzed = analyze_tex_command(options.args, options.raw_args);
    if (auto* err = std::get_if<RunError>(&analyzed)) return *err;
    // cmd refers into analyzed, and ctx.command points to it later, so analyzed has to live until
    // the build has returned.
    const TexCommand& cmd = std::get<TexCommand>(analyzed);

    if (!cmd.main_file) {
        // An inner run starts no TeX here and queues no message; its caller gets an error that
        // carries exit code 0.
        if (is_inner()) return RunError{"no main file", 0};
        // Two cases are explained to the user: TeX code without a usable \input, and a file that
        // exists or is named but cannot be tracked by its text. An empty line, or a name for which
        // no file was found, goes to TeX without a message.
        if (!cmd.main_name && !trim_unicode_ws(cmd.tex_line).empty()) {
            queue_message("no \\input in the TeX code, so no main file; running without snapshots.");
            flush_messages();
        } else if (cmd.untracked_why) {
            queue_message(*cmd.untracked_why + "; running TeX once as typed, without quorvel's cache.");
            flush_messages();
        }
        // Exactly as typed. An empty folder keeps quorvel's own working folder,
        // which a lossy text of its path could fail to name.
        return run_foreground(cmd.raw_argv, "");
    }

    BuildContext ctx;
    ctx.command = &cmd;
    ctx.family = family;
    ctx.doc_dir = current_dir_string();
    ctx.job_name = document_job_name(cmd);
    ctx.cache_dir = doc_cache_dir(ctx.doc_dir, ctx.job_name);
    ctx.verbose = options.verbose;
    ctx.single = options.single;

    ensure_private_dir(ctx.cache_dir);
    // A cache that cannot be written, or that another user could change (and so
    // run code as this one), is said once, and the build goes on without it.
    std::optional<FolderProblem> cache_problem = cache_folder_problem(ctx.cache_dir);
    // The second check runs just when the first found nothing, and its reason is reported against
    // the cache root instead of the document's folder.
    if (!cache_problem)
        if (std::optional<std::string> why = cache_dir_problem(ctx.cache_dir)) cache_problem = FolderProblem{cache_root(), *why};
    if (cache_problem) {
        queue_message(fill_template("can't use the cache folder {dir} ({why}); building without it.",
                                    {{"dir", cache_problem->dir}, {"why", cache_problem->why}}));
    } else {
        // The lock comes before the wipe, so that "--force" does not delete files another build of
        // this document is using. With a cache problem, neither step takes place.
        acquire_build_lock(ctx.cache_dir, base_name(*cmd.main_file));
        if (options.force) wipe_document_cache(ctx.doc_dir, ctx.job_name, ctx.cache_dir);
    }

    // Snapshots live in the cache folder too; plain builds load the same library to record what TeX reads.
    std::string no_library = "the snapshot library could not be written to quorvel's cache";
    std::optional<std::string> library;
    // With a cache problem the library stays unset, which also leaves the plain build without a
    // record_library.
    if (!cache_problem) library = install_library("quorvelsnap", &no_library);
    if (!options.no_snapshots && !cache_problem) {
        if (!library) {
            queue_message(unavailable_message(no_library));
        } else {
            SnapshotBuild snapshots = make_snapshot_build(ctx, control_dir(ctx.doc_dir, ctx.job_name), *library);
            SnapshotOutcome outcome = run_snapshot_build(snapshots);
            // An int means the snapshot build finished the job, and its code ends the command.
            // Otherwise control falls through to the plain build; a quiet reason is then shown
            // under --verbose alone, and an empty one not at all.
            if (const int* code = std::get_if<int>(&outcome)) return *code;
            const auto& why = std::get<SnapshotsUnavailable>(outcome);
            if (!why.why.empty() && (options.verbose || !why.quiet)) queue_message(unavailable_message(why.why));
        }
    }
    PlainBuild build = make_plain_build(ctx);
    build.record_library = library;
    // state_path and format_path both lie in the cache folder that was just rejected, so this
    // build must neither keep its state nor use a format there.
    if (cache_problem) {
        build.format_allowed = false;
        build.keep_state = false;
    }
    return run_plain_build(build);
}
