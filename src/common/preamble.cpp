// Finding "\begin{document}" outside comments.
#include "common/preamble.h"

std::vector<std::pair<size_t, size_t>> begin_document_lines(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> found;
    size_t line_start = 0;
    while (line_start <= text.size()) {
        const size_t lf = text.find('\n', line_start);
        const size_t line_end = lf == std::string_view::npos ? text.size() : lf;
        const size_t after_line = lf == std::string_view::npos ? text.size() : lf + 1;
        // Every "%" starts a comment here, an escaped "\%" too. Searched within the line
        // only: a search to the next "%" of the text would make a long file quadratic.
        const size_t pct = text.substr(line_start, line_end - line_start).find('%');
        const size_t stop = pct != std::string_view::npos ? line_start + pct : line_end;
        for (size_t pos = line_start; pos < stop; ++pos) {
            if (text.compare(pos, 6, "\\begin") != 0 || pos + 6 > stop) continue;
            size_t q = pos + 6;
            while (q < stop && (text[q] == ' ' || text[q] == '\t' || text[q] == '\f' || text[q] == '\r')) ++q;
            if (q + 10 <= stop && text.compare(q, 10, "{document}") == 0) {
                found.emplace_back(pos, after_line);
                break;
            }
        }
        if (lf == std::string_view::npos) break;
        line_start = lf + 1;
    }
    return found;
}

std::optional<std::pair<size_t, size_t>> find_begin_document(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> lines = begin_document_lines(text);
    if (lines.empty()) return std::nullopt;
    return lines.front();
}

bool first_line_chooses_format(std::string_view text) { return text.substr(0, 2) == "%&"; }
