#include "snapshot/wrapper.h"

#include <unistd.h>

#include "common/cache.h"
#include "common/files.h"
#include "common/preamble.h"
#include "common/utf8.h"
#include "sha256/sha256.h"

namespace {

constexpr std::string_view kMacroHead = "\\def\\quorvelpause{\\openin15=\"\\detokenize{";
constexpr std::string_view kMacroTail =
    "}\"\\relax\\closein15}"
    "\\AddToHook{begindocument/before}{\\quorvelpause}"
    "\\AddToHook{include/before}{\\quorvelpause}";

// The name of the first \include{name} of one line, before any '%'.
std::optional<std::string_view> include_in_line(std::string_view line) {
    constexpr std::string_view kInclude = "\\include";
    for (size_t pos = 0; pos < line.size(); ++pos) {
        if (line[pos] == '%') return std::nullopt;
        if (line.compare(pos, kInclude.size(), kInclude) != 0) continue;
        size_t i = pos + kInclude.size();
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\f' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        if (i >= line.size() || line[i] != '{') continue;
        size_t close = line.find('}', i + 1);
        if (close == std::string_view::npos || close == i + 1) continue;
        return line.substr(i + 1, close - i - 1);
    }
    return std::nullopt;
}

}  // namespace

std::string pause_macro_text(std::string_view pause_path) {
    std::string text;
    text.reserve(kMacroHead.size() + pause_path.size() + kMacroTail.size());
    text.append(kMacroHead).append(pause_path).append(kMacroTail);
    return text;
}

bool pause_path_usable(std::string_view pause_path) {
    for (size_t i = 0; i < pause_path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(pause_path[i]);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '%': case '#': case '{': case '}': case '\\': case '"': return false;
            case '^':
                if (i + 1 < pause_path.size() && pause_path[i + 1] == '^') return false;
                break;
            case ' ':
                if (i + 1 < pause_path.size() && pause_path[i + 1] == ' ') return false;
                break;
            default: break;
        }
    }
    return true;
}

std::string wrapper_content(std::string_view macro, std::string_view main_text) {
    std::string text;
    text.reserve(macro.size() + main_text.size());
    // XeTeX skips a UTF-8 byte order mark only at the start of a file; behind the
    // macro it would typeset it in the preamble and stop the run.
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (main_text.substr(0, BOM.size()) == BOM) {
        text.append(BOM);
        main_text.remove_prefix(BOM.size());
    }
    text.append(macro).append(main_text);
    return text;
}

WrapperWrite write_wrapper(const std::string& cache_dir, const std::string& wrapper_path,
                           std::string_view macro, std::string_view main_text) {
    ensure_private_dir(cache_dir);
    std::string content = wrapper_content(macro, main_text);
    if (auto old = read_own_bytes(wrapper_path); old && *old == content) return WrapperWrite::Unchanged;
    // Rewritten in place, never renamed over: a continuation of a snapshot keeps the
    // wrapper open and must read the new text after its pause point.
    if (rewrite_own_file(wrapper_path, content)) return WrapperWrite::Written;
    if (!odd_cache_entry(wrapper_path)) ::unlink(wrapper_path.c_str());
    return WrapperWrite::Failed;
}

std::vector<std::string> scan_includes(const std::string& doc_dir, std::string_view body) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t lf = body.find('\n', start);
        size_t end = lf == std::string_view::npos ? body.size() : lf;
        std::string_view line = body.substr(start, end - start);
        if (!line.empty()) {
            if (auto raw = include_in_line(line)) {
                std::string name = std::string(trim_unicode_ws(utf8_lossy(*raw)));
                // TeX drops the double quotes that hold a name with blanks together.
                std::erase(name, '"');
                if (!(name.size() >= 4 && name.compare(name.size() - 4, 4, ".tex") == 0)) name += ".tex";
                out.push_back(normalize_path(join_path(doc_dir, name)));
            }
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

std::string body_hash(std::string_view body) { return sha256_hex(body); }

std::string wrap_hash(const std::vector<std::string>& command, std::string_view macro,
                      std::string_view preamble) {
    static const char zero = '\0';
    Sha256 h;
    for (const auto& word : command) {
        h.update(word);
        h.update(&zero, 1);
    }
    h.update(macro);
    h.update(&zero, 1);
    h.update(preamble);
    return sha256_finish_hex(h);
}

std::optional<MainTextParts> split_main_text(std::string_view main_text) {
    std::vector<std::pair<size_t, size_t>> lines = begin_document_lines(main_text);
    if (lines.empty()) return std::nullopt;
    // Of several, TeX may run a later one (the first inside \iffalse, say): the
    // preamble snapshot holds the state at the one it runs, so everything up to
    // the last counts as preamble. Includes are looked for from the first on.
    size_t cut = lines.back().second;
    return MainTextParts{std::string(main_text.substr(0, cut)), std::string(main_text.substr(cut)),
                         lines.front().second};
}

std::optional<WrapperResult> prepare_wrapper(const std::vector<std::string>& command,
                                             std::string_view main_text,
                                             const std::string& doc_dir,
                                             const std::string& cache_dir,
                                             const std::string& wrapper_path,
                                             const std::string& pause_path) {
    auto parts = split_main_text(main_text);
    if (!parts) return std::nullopt;
    WrapperResult r;
    r.macro = pause_macro_text(pause_path);
    r.written = write_wrapper(cache_dir, wrapper_path, r.macro, main_text);
    r.includes = scan_includes(doc_dir, main_text.substr(parts->includes_from));
    r.body_hash = body_hash(parts->body);
    r.wrap_hash = wrap_hash(command, r.macro, parts->preamble);
    r.preamble = std::move(parts->preamble);
    r.body = std::move(parts->body);
    return r;
}
