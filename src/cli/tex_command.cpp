// Analysis of a TeX command line and the engine family of its executable.
#include "cli/tex_command.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "common/files.h"
#include "common/process.h"
#include "common/utf8.h"
#include "messages/messages.h"

namespace {

struct FamilyEntry {
    std::string_view executable;
    EngineFamily family;
};

const std::array<FamilyEntry, 6> ENGINE_FAMILIES = {{
    {"pdftex", EngineFamily::Pdftex},
    {"luatex", EngineFamily::Luatex},
    {"luahbtex", EngineFamily::Luatex},
    {"luajittex", EngineFamily::Luatex},
    {"luajithbtex", EngineFamily::Luatex},
    {"xetex", EngineFamily::Xetex},
}};

const std::array<std::string_view, 6> UNSUPPORTED_TEX_OPTIONS = {
    "ini", "fmt", "aux-directory", "output-format", "output-driver", "output-directory",
};

const std::array<std::string_view, 14> VALUE_TEX_OPTIONS = {
    "lua",         "mktex",          "jobname",        "synctex",           "progname",
    "cnf-line",    "no-mktex",       "papersize",      "interaction",       "kpathsea-debug",
    "output-comment", "translate-file", "include-directory", "default-translate-file",
};

// Options that change how TeX runs, so a format must be made under them too.
const std::array<std::string_view, 15> FORMAT_TEX_OPTIONS = {
    "shell-escape", "no-shell-escape", "shell-restricted", "enable-write18", "disable-write18",
    "8bit",         "translate-file",  "default-translate-file", "etex", "mltex",
    "enc",          "progname",        "cnf-line",          "mktex", "no-mktex",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    for (auto s : list)
        if (s == name) return true;
    return false;
}

// An option word: its name (leading dashes gone, cut at the first "=") and the
// value after the "=", if any; none for a word that ends the options.
struct OptionWord {
    std::string name;
    std::optional<std::string> value;
};
std::optional<OptionWord> option_word(const std::string& w) {
    if (w.empty() || w[0] != '-' || w == "-") return std::nullopt;
    std::size_t dashes = w.find_first_not_of('-');
    std::string rest = dashes == std::string::npos ? std::string() : w.substr(dashes);
    std::size_t eq = rest.find('=');
    if (eq == std::string::npos) return OptionWord{rest, std::nullopt};
    return OptionWord{rest.substr(0, eq), rest.substr(eq + 1)};
}

RunError unsupported(const std::string& opt) {
    return RunError{fill_template("the TeX option {opt} is not supported yet.", {{"opt", opt}}), 2};
}

// The first white-space-separated word of an already trimmed text.
std::string first_word(const std::string& t) {
    std::size_t i = 0;
    while (i < t.size() && unicode_ws_len(t, i) == 0) {
        std::size_t n = utf8_char_len(t, i);
        i += n == 0 ? 1 : n;
    }
    return t.substr(0, i);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The name after the first usable "\input" of TeX code; none when there is none.
std::optional<std::string> input_name(const std::string& t) {
    std::size_t p = 0;
    for (;;) {
        std::size_t at = t.find("\\input", p);
        if (at == std::string::npos) return std::nullopt;
        p = at + 6;
        std::size_t q = p;
        while (q < t.size() && is_blank(t[q])) q++;
        if (q < t.size() && t[q] == '{') {
            q++;
            while (q < t.size() && is_blank(t[q])) q++;
        }
        // As TeX reads a file name: double quotes are dropped, and a blank, '\\',
        // '{' or '}' between them belongs to the name.
        std::string name;
        bool quoted = false;
        for (; q < t.size(); q++) {
            const char c = t[q];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (is_blank(c) || c == '\\' || c == '{' || c == '}')) break;
            name += c;
        }
        if (!name.empty()) return name;
    }
}

// kpsewhich's answer for a name: its first line, trimmed; empty when it printed nothing.
std::string ask_kpsewhich(const std::string& kpsewhich, const std::string& name,
                          const std::string& progname) {
    ProcessSpec spec;
    spec.exe = kpsewhich;
    // "--" keeps a name such as "-expand-var=..." (possible from \input in TeX
    // code) from being read as an option of kpsewhich.
    spec.argv = {"kpsewhich", "-progname=" + progname, "-format=tex", "--", name};
    spec.stdin_mode = StdinMode::Null;
    spec.stderr_mode = StderrMode::Null;
    CapturedRun run = run_capture(spec);
    std::string out(trim_unicode_ws(utf8_lossy(run.out)));
    std::size_t lf = out.find('\n');
    if (lf != std::string::npos) out.resize(lf);
    return out;
}

// The main name as typed: the TeX line's first word (or all of it, for one word)
// in its raw bytes; a name from TeX code is text already.
std::string raw_main_name(const TexCommand& cmd, const TexOptionScan& scan) {
    const std::size_t words = cmd.raw_argv.size() - scan.rest_start;
    if (is_tex_code(cmd.tex_line) || words == 0) return cmd.main_name.value_or("");
    if (words == 1) return cmd.raw_argv[scan.rest_start];
    const std::string& first = cmd.raw_argv[scan.rest_start];
    return first.substr(0, first.find_first_of(" \t"));
}

bool same_folder(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool current_dir_text_names_it() {
    std::string cwd = current_dir_string();  // "." when the folder's path cannot be read
    return !cwd.empty() && cwd[0] == '/' && same_folder(cwd.c_str(), ".");
}

bool is_tex_code(std::string_view tex_line) {
    std::string_view t = trim_unicode_ws(tex_line);
    return !t.empty() && t[0] == '\\';
}

std::optional<EngineFamily> family_of_executable(std::string_view base) {
    for (const auto& e : ENGINE_FAMILIES)
        if (e.executable == base) return e.family;
    return std::nullopt;
}

std::optional<EngineFamily> engine_family(const std::string& word) {
    std::string base = base_name(word);
    if (base == "texlua" || base == "texluac") return std::nullopt;
    std::optional<std::string> found = find_in_path(word);
    if (!found) return std::nullopt;
    return family_of_executable(base_name(canonical_path(*found)));
}

std::variant<TexOptionScan, RunError> scan_tex_options(const std::vector<std::string>& words) {
    TexOptionScan scan;
    std::size_t i = 1;
    while (i < words.size()) {
        std::optional<OptionWord> opt = option_word(words[i]);
        if (!opt) break;
        if (contains(UNSUPPORTED_TEX_OPTIONS, opt->name)) return unsupported("-" + opt->name);
        if (contains(VALUE_TEX_OPTIONS, opt->name)) {
            if (!opt->value) {
                if (i + 1 >= words.size())
                    return RunError{fill_template("{opt} needs a value.", {{"opt", words[i]}}), 2};
                opt->value = words[++i];
            }
            if (opt->name == "jobname") scan.job_name = opt->value;
            if (opt->name == "papersize") scan.papersize = opt->value;
        }
        i++;
    }
    scan.rest_start = i;
    for (std::size_t k = i; k < words.size(); k++) {
        if (k > i) scan.tex_line += ' ';
        scan.tex_line += words[k];
    }
    return scan;
}

std::vector<std::size_t> format_option_words(const std::vector<std::string>& words) {
    std::vector<std::size_t> picked;
    for (std::size_t i = 1; i < words.size(); i++) {
        std::optional<OptionWord> opt = option_word(words[i]);
        if (!opt) break;
        bool pick = contains(FORMAT_TEX_OPTIONS, opt->name);
        if (pick) picked.push_back(i);
        if (contains(VALUE_TEX_OPTIONS, opt->name) && !opt->value && i + 1 < words.size()) {
            i++;
            if (pick) picked.push_back(i);
        }
    }
    return picked;
}

std::variant<std::optional<std::string>, RunError> find_main_name(const std::string& tex_line,
                                                                  std::size_t rest_count) {
    std::string t(trim_unicode_ws(tex_line));
    if (t.empty()) return std::optional<std::string>();
    if (t[0] == '&') return unsupported(first_word(t));
    if (t[0] == '\\') return input_name(t);
    if (rest_count == 1) return std::optional<std::string>(tex_line);
    return std::optional<std::string>(first_word(t));
}

std::optional<std::string> resolve_main_file(const std::string& name, const std::string& progname) {
    // Every file of a build is named by text under the current folder; when that
    // text does not name the folder (its path is not UTF-8), nothing can be found.
    if (!current_dir_text_names_it()) return std::nullopt;
    std::string taken;
    if (is_regular_file(name + ".tex")) {
        taken = name + ".tex";
    } else if (is_regular_file(name)) {
        taken = name;
    } else if (std::optional<std::string> kpsewhich = find_in_path("kpsewhich")) {
        std::string out = ask_kpsewhich(*kpsewhich, name, progname);
        if (!out.empty() && is_regular_file(out)) taken = out;
    }
    if (taken.empty()) return std::nullopt;
    return normalize_path(join_path(current_dir_string(), taken));
}

std::variant<TexCommand, RunError> analyze_tex_command(const std::vector<std::string>& words,
                                                       const std::vector<std::string>& raw) {
    TexCommand cmd;
    cmd.argv = words;
    cmd.raw_argv = raw.size() == words.size() ? raw : words;

    auto scanned = scan_tex_options(words);
    if (auto* err = std::get_if<RunError>(&scanned)) return *err;
    TexOptionScan& scan = std::get<TexOptionScan>(scanned);
    cmd.job_name = scan.job_name;
    cmd.papersize = scan.papersize;
    cmd.tex_line = scan.tex_line;

    auto named = find_main_name(scan.tex_line, words.size() - scan.rest_start);
    if (auto* err = std::get_if<RunError>(&named)) return *err;
    cmd.main_name = std::get<std::optional<std::string>>(named);
    if (!cmd.main_name) return cmd;

    // A name that was not valid UTF-8 as typed cannot be looked up by its text:
    // the file found would not be the one TeX opens, so there is no main file.
    bool line_is_lossy = false;
    for (std::size_t k = scan.rest_start; k < words.size(); k++)
        if (cmd.raw_argv[k] != words[k]) line_is_lossy = true;
    if (line_is_lossy && cmd.main_name->find("\xEF\xBF\xBD") != std::string::npos) {
        cmd.untracked_why = "the main file's name is not valid UTF-8";
        return cmd;
    }

    cmd.main_file = resolve_main_file(*cmd.main_name, base_name(words.at(0)));
    if (!cmd.main_file && !current_dir_text_names_it()) {
        // Looked up by its bytes, relative to the folder, which needs no text of it.
        const std::string raw_name = raw_main_name(cmd, scan);
        if (is_regular_file(raw_name + ".tex") || is_regular_file(raw_name))
            cmd.untracked_why = "the current folder's path is not valid UTF-8";
    }
    return cmd;
}

std::string document_job_name(const TexCommand& command) {
    if (command.job_name) return *command.job_name;
    std::string file = command.main_file ? *command.main_file : command.main_name.value_or("");
    return split_extension(base_name(file)).first;
}
