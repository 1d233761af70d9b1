// Feedback files and generated files of a document's folder.
#include "common/watch.h"

#include <set>
#include <string_view>

#include "common/files.h"
#include "common/fingerprint.h"
#include "common/recorder.h"
#include "common/utf8.h"

// Finds the files whose change makes TeX run again. For feedback files, feedback_files picks the
// paths, and feedback_settled later compares two fingerprint maps over the paths a pass touched.
// For generated files, find_generated_files gathers extensions into a table, matches the folder's
// entries against it, and returns a map that generated_file_kind consults before falling back on
// the extension.
const GeneratedKindTable DEFAULT_GENERATED_KINDS = {
    {"bbl", "body"}, {"ind", "body"}, {"gls", "body"}, {"acr", "body"}, {"nls", "body"}, {"glstex", "pre"},
};

// Entries carry no dot; feedback_files_of puts one between job name and extension.
const std::vector<std::string> FEEDBACK_EXTENSIONS = {"aux", "toc", "lof", "lot", "out",
                                                      "nav", "snm", "loa", "thm"};

namespace {

// The size test comes first because the unsigned subtraction would wrap for a tail longer than s.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Given names are not tested for existence here, while the job's own files must exist to be added.
template <typename Names>
PathSet feedback_files_of(const std::string& dir, const std::string& job, const Names& names) {
    PathSet out;
    for (const auto& n : names)
        if (is_tracked_input(n)) out.insert(n);
    // Only the job's own files: another .aux of the folder (another document's,
    // or data the body reads) is an input like any other, compared by content.
    for (const auto& ext : FEEDBACK_EXTENSIONS) {
        std::string p = join_path(dir, job + "." + ext);
        if (path_exists(p)) out.insert(std::move(p));
    }
    return out;
}

// The glossary extensions that job.aux declares with \@newglossary{name}{log}{out}{in}.
void add_aux_glossaries(GeneratedKindTable& table, const std::string& aux_text) {
    static const std::string_view MARK = "\\@newglossary{";
    size_t at = 0;
    while ((at = aux_text.find(MARK, at)) != std::string::npos) {
        size_t pos = at + MARK.size() - 1;  // on the opening brace
        // Moving past the marker before parsing lets the search advance even when the groups turn
        // out malformed.
        at += MARK.size();
        std::string groups[3];
        int read = 0;
        bool nested = false;
        // Groups must touch: anything but a brace between them ends the reading, and fewer than
        // three add nothing.
        while (read < 3 && pos < aux_text.size() && aux_text[pos] == '{') {
            const size_t close = aux_text.find('}', pos + 1);
            if (close == std::string::npos) break;
            groups[read] = aux_text.substr(pos + 1, close - pos - 1);
            // The first closing brace ends a group, so {a{b}c} would be read as "a{b"; such an
            // entry is dropped whole.
            if (groups[read].find('{') != std::string::npos) nested = true;
            ++read;
            pos = close + 1;
        }
        // For {sym}{slg}{syi}{syg} this adds "syi"; the fourth group is not read.
        if (read == 3 && !nested) add_generated_kind(table, groups[2], "body");
    }
}

}  // namespace

PathSet feedback_files(const std::string& dir, const std::string& job, const std::vector<std::string>& names) {
    return feedback_files_of(dir, job, names);
}

PathSet feedback_files(const std::string& dir, const std::string& job, const PathSet& names) {
    return feedback_files_of(dir, job, names);
}

bool feedback_settled(const FingerprintMap& before, const FingerprintMap& after, const RecorderFiles& pass) {
    const PathSet read(pass.inputs.begin(), pass.inputs.end());
    // A path absent from a map equals one recorded as missing, so the two never count as a change.
    auto value = [](const FingerprintMap& m, const std::string& p) {
        auto it = m.find(p);
        return it == m.end() ? std::string(FINGERPRINT_MISSING) : it->second;
    };
    // Both maps' paths are joined so that a file created or deleted by the pass is compared too.
    PathSet paths;
    for (const auto& kv : before) paths.insert(kv.first);
    for (const auto& kv : after) paths.insert(kv.first);
    for (const std::string& p : paths)
        if ((read.count(p) || pass.outputs.count(p)) && value(before, p) != value(after, p)) return false;
    return true;
}

void add_generated_kind(GeneratedKindTable& table, const std::string& extension, const std::string& kind) {
    for (const auto& pair : table)
        if (pair.first == extension) return;
    table.emplace_back(extension, kind);
}

GeneratedFiles find_generated_files(const std::string& dir, const std::string& job,
                                    const std::vector<std::string>& extra_files) {
    // Sources go in by precedence: "bbl" in QUORVEL_WATCH stays "body", since the default row is
    // already there.
    GeneratedKindTable table;
    for (const auto& [ext, kind] : DEFAULT_GENERATED_KINDS) add_generated_kind(table, ext, kind);
    if (auto aux = read_text(join_path(dir, job + ".aux"))) add_aux_glossaries(table, *aux);
    if (auto watch = env_utf8("QUORVEL_WATCH")) {
        for (char& c : *watch)
            if (c == ',') c = ' ';
        for (auto& word : split_unicode_ws(*watch)) {
            // Leading dots go, so ".foo,bar" gives "foo" and "bar".
            const size_t first = word.find_first_not_of('.');
            // A word of dots alone names no extension.
            if (first == std::string::npos) continue;
            add_generated_kind(table, word.substr(first), "pre");
        }
    }
    std::vector<std::string> names{job};
    for (const auto& f : extra_files) names.push_back(split_extension(base_name(f)).first);
    // A name with the extension, or a name, a dash and anything before it: looked
    // up per folder entry, as a book has as many names as chapters.
    const std::set<std::string> name_set(names.begin(), names.end());
    // With the name "book", the stem "book-a-b" matches at its first dash; "a-book" does not,
    // since only beginnings are tried.
    auto named = [&name_set](std::string_view stem) {
        if (name_set.count(std::string(stem))) return true;
        for (size_t dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1))
            if (name_set.count(std::string(stem.substr(0, dash)))) return true;
        return false;
    };
    GeneratedFiles out;
    for (const auto& entry : list_dir_sorted(dir)) {
        for (const auto& [ext, kind] : table) {
            const std::string dot_ext = "." + ext;
            if (ends_with(entry, dot_ext) && named(std::string_view(entry).substr(0, entry.size() - dot_ext.size())))
                out[normalize_path(join_path(dir, entry))] = kind;
        }
    }
    return out;
}

std::string generated_file_kind(const GeneratedFiles& generated, const std::string& path) {
    // Keys are normalized paths, so another spelling of the same file misses and falls through to
    // the extension.
    auto it = generated.find(path);
    if (it != generated.end()) return it->second;
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    // Extensions from job.aux are unknown here: a path ending in "syi" that is not in the map
    // gives "pre".
    for (const char* body : {"bbl", "ind", "gls", "acr", "nls"})
        if (ext == body) return "body";
    return "pre";
}
