// Option parsing and the dispatch of the command line.
#include "cli/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/help.h"
#include "cli/clean.h"
#include "cli/hints.h"
#include "cli/inner.h"
#include "cli/other_program.h"
#include "cli/run_tex.h"
#include "cli/tex_command.h"
#include "common/files.h"
#include "common/utf8.h"
#include "messages/messages.h"

// Turns the words after the program name into CliOptions and picks what runs. run_cli reads the
// environment, lets parse_cli scan the options up to the first command word, and then takes the
// first case that applies: help, version, no command, clean, inner run, command not found, TeX
// engine, other program. Two parallel lists go along, args as text and raw_args as typed bytes;
// the command is looked up by its bytes and shown by its text. OPTION_TABLE and CLUSTER_TABLE
// drive the scan, and hints.cpp draws its suggestions from OPTION_TABLE too.
const std::array<OptionEntry, 20> OPTION_TABLE = {{
    {"-q", "quick"},
    {"--quick", "quick"},
    {"-s", "single"},
    {"--single", "single"},
    {"-F", "ignored"},
    {"--final", "ignored"},
    {"-d", "ignored"},
    {"--draft", "ignored"},
    {"-v", "verbose"},
    {"--verbose", "verbose"},
    {"--silent", "silent"},
    {"--no-snapshots", "no_snapshots"},
    {"-f", "force"},
    {"--force", "force"},
    {"--clean", "clean"},
    {"-V", "version"},
    {"--version", "version"},
    {"-h", "help"},
    {"--help", "help"},
    {"--inner", "inner"},
}};

// These names must agree with those of the same letters in OPTION_TABLE, or "-qv" and "-q -v"
// would set different flags.
const std::array<ClusterEntry, 5> CLUSTER_TABLE = {{
    {U'q', "quick"},
    {U's', "single"},
    {U'v', "verbose"},
    {U'F', "ignored"},
    {U'd', "ignored"},
}};

std::u32string code_points_of(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_char_len(text, i);
        if (n == 0) {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        // Goes through unsigned char, since a plain char may be signed and 0xC3 would then become
        // 0xFFFFFFC3.
        auto b = [&](size_t k) { return char32_t(static_cast<unsigned char>(text[i + k])); };
        char32_t c;
        // The length bits of the lead byte are masked off and each further byte adds six bits: C3
        // A9 gives (0x03 << 6) | 0x29 = 0xE9.
        if (n == 1) c = b(0);
        else if (n == 2) c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        else if (n == 3) c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        else c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Flags are only switched on, so repeating options or changing their order makes no difference.
void set_option_flag(CliOptions& o, std::string_view name) {
    if (name == "quick") o.quick = true;
    else if (name == "verbose") o.verbose = true;
    else if (name == "ignored") o.ignored = true;
    else if (name == "single") o.single = true;
    else if (name == "inner") o.inner = true;
    else if (name == "silent") o.silent = true;
    else if (name == "no_snapshots") o.no_snapshots = true;
    else if (name == "force") o.force = true;
    else if (name == "clean") o.clean = true;
    else if (name == "version") o.version = true;
    else if (name == "help") o.help = true;
}

// Lists the one-letter options of OPTION_TABLE by hand; a new one must be added here too, or
// option_hint takes its letter for a typo.
bool is_option_letter(char32_t c) {
    switch (c) {
        case U'F': case U'V': case U'd': case U'f': case U'h': case U'q': case U's': case U'v':
            return true;
        default:
            return false;
    }
}

bool is_combinable_letter(char32_t c) {
    for (const auto& e : CLUSTER_TABLE)
        if (e.letter == c) return true;
    return false;
}

std::vector<std::string> split_command_words(std::string_view text) {
    std::u32string cps = code_points_of(text);
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' gives one empty word, blanks alone give
    // none.
    bool started = false;
    size_t i = 0, n = cps.size();
    while (i < n) {
        char32_t c = cps[i];
        if (is_unicode_white_space(c)) {
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
            i++;
        } else if (c == U'\\') {
            started = true;
            if (i + 1 < n) append_utf8(word, cps[i + 1]);
            i += 2;
        } else if (c == U'\'') {
            started = true;
            i++;
            while (i < n && cps[i] != U'\'') append_utf8(word, cps[i++]);
            i++;  // the closing quote, or past the end
        } else if (c == U'"') {
            started = true;
            i++;
            while (i < n && cps[i] != U'"') {
                // Inside double quotes a backslash is dropped only before another backslash or a
                // double quote: "a\b" keeps its backslash, "a\"b" gives a"b.
                if (cps[i] == U'\\' && i + 1 < n && (cps[i + 1] == U'\\' || cps[i + 1] == U'"')) {
                    append_utf8(word, cps[i + 1]);
                    i += 2;
                } else {
                    append_utf8(word, cps[i++]);
                }
            }
            i++;
        } else {
            started = true;
            append_utf8(word, c);
            i++;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

CliEnvironment read_cli_environment() {
    CliEnvironment env;
    // A variable that is set but empty gives an empty string, not nullopt; parse_cli treats both
    // alike.
    if (const char* v = std::getenv("QUORVEL_SILENT")) env.silent = v;
    if (const char* v = std::getenv("QUORVEL_ENGINE")) env.engine = v;
    return env;
}

namespace {

const OptionEntry* find_option(std::string_view word) {
    // Exact matches only, so a shortened "--verb" ends up in option_hint.
    for (const auto& e : OPTION_TABLE)
        if (e.option == word) return &e;
    return nullptr;
}

std::string_view cluster_name(char32_t c) {
    for (const auto& e : CLUSTER_TABLE)
        if (e.letter == c) return e.canonical;
    return {};
}

// "-qv": a dash, then at least two letters that all combine.
bool is_cluster(const std::u32string& cps) {
    if (cps.size() < 3 || cps[0] != U'-' || cps[1] == U'-') return false;
    for (size_t i = 1; i < cps.size(); i++)
        if (!is_combinable_letter(cps[i])) return false;
    return true;
}

}  // namespace

std::variant<CliOptions, RunError> parse_cli(const std::vector<std::string>& text,
                                             const std::vector<std::string>& raw,
                                             const CliEnvironment& env) {
    CliOptions o;
    // Any non-empty valid text counts, even "0", and no option on the command line turns it off
    // again.
    o.silent = env.silent && !env.silent->empty() && is_valid_utf8(*env.silent);

    size_t i = 0;
    for (; i < text.size(); i++) {
        const std::string& w = text[i];
        if (const OptionEntry* e = find_option(w)) {
            set_option_flag(o, e->canonical);
            continue;
        }
        if (w == "--") {
            // Steps over the "--" itself, so the next word is the command even if it starts with a
            // dash.
            i++;
            break;
        }
        std::u32string cps = code_points_of(w);
        if (is_cluster(cps)) {
            for (size_t k = 1; k < cps.size(); k++) set_option_flag(o, cluster_name(cps[k]));
            continue;
        }
        // An empty word or a lone dash also ends the options and is taken as the first command
        // word.
        if (w.empty() || w == "-" || w[0] != '-') break;
        // The first unknown option ends the parse, so a --help elsewhere among the options is not
        // answered.
        return option_hint(w);
    }

    // raw is parallel to text; a shorter raw list falls back to the text.
    auto raw_word = [&](size_t k) -> const std::string& { return k < raw.size() ? raw[k] : text[k]; };
    size_t rest = text.size() - i;
    if (o.quick) {
        if (rest >= 2)
            return RunError{fill_template("-q takes one file ({extra} is a second one).",
                                          {{"extra", text[i + 1]}}),
                            2};
        // Without a file args stays empty, and run_cli then prints the usage.
        if (rest == 1) {
            std::string engine;
            if (env.engine && is_valid_utf8(*env.engine)) engine = *env.engine;
            std::vector<std::string> words = split_command_words(engine);
            // Reached when QUORVEL_ENGINE is unset, blank or not valid UTF-8. When it is "pdflatex
            // -shell-escape", -q thesis gives the words pdflatex, -shell-escape, thesis.
            if (words.empty()) words.push_back("lualatex");
            o.args = words;
            o.raw_args = words;
            o.args.push_back(text[i]);
            o.raw_args.push_back(raw_word(i));
        }
    } else {
        for (size_t k = i; k < text.size(); k++) {
            o.args.push_back(text[k]);
            o.raw_args.push_back(raw_word(k));
        }
    }
    return o;
}

RunResult run_cli(const std::vector<std::string>& text, const std::vector<std::string>& raw) {
    auto parsed = parse_cli(text, raw, read_cli_environment());
    if (auto* err = std::get_if<RunError>(&parsed)) return *err;
    CliOptions& o = std::get<CliOptions>(parsed);

    set_silent(o.silent);
    // Help and version come before the check for a command, since they are asked for without one.
    if (o.help) {
        write_line(help_text(), false);
        return 0;
    }
    if (o.version) {
        write_line(version_text(), false);
        return 0;
    }
    if (o.args.empty()) {
        write_line(USAGE_TEXT, true);
        return RunError{"no TeX command given; e.g. quorvel lualatex thesis, or quorvel -q thesis.", 2};
    }
    // Comes before the PATH lookup, because in "--clean thesis" args[0] is a document and not a
    // program.
    if (o.clean) return clean_document(o);
    if (o.inner) return run_inner(o);
    // Looked up by the bytes typed: the text of a name that is not UTF-8 names no file.
    if (!find_in_path(o.raw_args[0])) return command_not_found(o.args[0], o.raw_args[0]);
    if (engine_family(o.raw_args[0])) {
        RunResult r = run_tex_command(o);
        if (!r.is_error()) flush_messages();
        return r;
    }
    return run_other_program(o);
}

RunResult run_cli(const std::vector<std::string>& words) { return run_cli(words, words); }

std::string shown_word(const std::string& word) {
    bool plain = !word.empty();
    for (unsigned char c : word) plain = plain && c > ' ' && c != 0x7f && c != '\'' && c != '"' && c != '\\';
    if (plain) return word;
    // As a shell would take it back: one word, whatever it holds.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunError command_not_found(const std::string& shown, const std::string& raw) {
    std::string_view why = "{command} was not found on your PATH.";
    if (raw.find('/') != std::string::npos) {
        struct stat st;
        if (::stat(raw.c_str(), &st) != 0) why = "{command} does not exist.";
        else if (S_ISDIR(st.st_mode)) why = "{command} is a folder, not a program.";
        else why = "{command} is not an executable file.";
    }
    return RunError{fill_template(why, {{"command", shown_word(shown)}}), 2};
}

// A parent that waits for the process sees only the low eight bits of the code: 256 would read as
// 0.
void exit_now(int code) { _exit(code); }
