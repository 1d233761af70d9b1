// Reading and editing the recorder (.fls) file.
#include "common/recorder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "common/cache.h"
#include "common/files.h"
#include "common/utf8.h"

// Each line is cut at LF, and the last one counts even without an LF. Entries are built from the
// base folder in force at that point, so base_dir serves only until the first "PWD " line. A
// repeated path gives repeated entries here; recorder_files removes them.
std::vector<RecorderEntry> parse_recorder(const std::string& recorder_path, const std::string& base_dir) {
    std::vector<RecorderEntry> entries;
    auto text = read_text(recorder_path);
    if (!text) return entries;
    std::string base = base_dir;
    std::string_view rest(*text);
    for (;;) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (line.substr(0, 4) == "PWD ") {
            base = std::string(trim_unicode_ws(line.substr(4)));
        } else {
            // Only the first blank separates key from value, so a path with blanks stays whole:
            // "INPUT my file.tex" gives the key "INPUT" and the value "my file.tex".
            const size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                std::string_view key = line.substr(0, blank);
                std::string_view value = trim_unicode_ws(line.substr(blank + 1));
                if (!value.empty() && (key == "INPUT" || key == "OUTPUT"))
                    entries.push_back(
                        RecorderEntry{key == "OUTPUT", normalize_path(join_path(base, std::string(value)))});
            }
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return entries;
}

// A path that was both written and read ends up in both lists, since only inputs are checked
// against the seen set.
RecorderFiles recorder_files(const std::vector<RecorderEntry>& entries) {
    RecorderFiles files;
    std::unordered_set<std::string> seen;
    for (const RecorderEntry& e : entries) {
        if (e.is_output) {
            files.outputs.insert(e.path);
        } else if (seen.insert(e.path).second) {
            files.inputs.push_back(e.path);
        }
    }
    return files;
}

RecorderFiles read_recorder(const std::string& recorder_path, const std::string& base_dir) {
    return recorder_files(parse_recorder(recorder_path, base_dir));
}

std::string main_output_path(const std::string& dir, const std::string& job, bool xdv_becomes_pdf) {
    const RecorderFiles files = read_recorder(join_path(dir, job + ".fls"), dir);
    for (const char* ext : {"pdf", "dvi", "xdv"}) {
        const std::string candidate = join_path(dir, job + "." + ext);
        if (files.outputs.count(candidate)) {
            if (xdv_becomes_pdf && std::string_view(ext) == "xdv") return join_path(dir, job + ".pdf");
            return candidate;
        }
    }
    return join_path(dir, job + ".pdf");
}

std::optional<std::string> synctex_path(const std::string& dir, const std::string& job) {
    for (const char* ext : {".synctex.gz", ".synctex"}) {
        std::string candidate = join_path(dir, job + ext);
        if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Compares text only. The '/' test keeps siblings out: for dir "/w/out", "/w/out2/a" fails because
// the character at index 6 is '2'. The size test demands at least one character after the slash.
bool inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::optional<std::string> gone_run_file(const std::string& dir, const std::string& job) {
    const std::string recorder = join_path(dir, job + ".fls");
    if (!path_exists(recorder)) return recorder;
    const std::string log = join_path(dir, job + ".log");
    // A missing log counts only when the recorder lists it as output, so a run that recorded no
    // log is not reported as incomplete.
    if (read_recorder(recorder, dir).outputs.count(log) && !path_exists(log)) return log;
    return std::nullopt;
}

void touch_run_files(const std::string& dir, const std::string& job, const std::string& main_output) {
    const std::string recorder = join_path(dir, job + ".fls");
    // A set, so adding main_output again when the recorder already names it does no harm.
    PathSet paths = read_recorder(recorder, dir).outputs;
    paths.insert(recorder);
    paths.insert(main_output);
    // Recorded outputs outside dir keep their times, but main_output is touched wherever it lies.
    // Null times mean "now"; utimensat creates nothing, so a file that is gone stays gone, and its
    // error is ignored.
    for (const std::string& path : paths)
        if (inside(path, dir) || path == recorder || path == main_output)
            ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

bool is_tracked_input(const std::string& name) {
    static const char* const OUTPUT_ENDINGS[] = {".log", ".pdf", ".fls", ".synctex.gz",
                                                 ".synctex", ".dvi", ".xdv", ".fmt"};
    for (const char* ending : OUTPUT_ENDINGS) {
        const std::string_view e(ending);
        if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return false;
    }
    // The added slash keeps a folder whose name merely starts like the cache root, such as
    // "/c/tex2" beside "/c/tex", from counting as inside it.
    const std::string root = cache_root() + "/";
    return name.compare(0, root.size(), root) != 0;
}

void remove_recorder_input(const std::string& recorder_path, const std::string& path) {
    const int fd = open_regular_file(recorder_path, O_RDWR);
    if (fd < 0) return;
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    // Matched byte for byte against the raw line, without the trimming, joining or normalising of
    // parse_recorder, so path must be spelled as the recorder has it.
    const std::string drop = "INPUT " + path;
    std::string kept;
    kept.reserve(bytes.size());
    // The flag first, rather than a test for empty kept, decides on the separator: a file starting
    // with an empty line would otherwise lose its first LF. Dropping "INPUT a" from "INPUT
    // a\nINPUT b\n" leaves "INPUT b\n", as the empty last piece brings back the final LF.
    bool dropped = false, first = true;
    std::string_view rest(bytes);
    for (;;) {
        const size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        if (piece == drop) {
            dropped = true;
        } else {
            if (!first) kept.push_back('\n');
            kept.append(piece);
            first = false;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    if (dropped) {
        // The write names offset 0 because reading left the file position at the end. The kept
        // text is shorter than the old, so the old tail must be cut off afterwards; this happens
        // only once the write has succeeded.
        if (pwrite_all(fd, kept, 0)) (void)::ftruncate(fd, static_cast<off_t>(kept.size()));
    }
    ::close(fd);
}
