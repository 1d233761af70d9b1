// Typo hints for unknown options.
#include "cli/hints.h"

#include <algorithm>
#include <array>
#include <optional>

#include "cli/options.h"
#include "common/utf8.h"
#include "messages/messages.h"

namespace {

// Turns a word that the parser refused into a usage error, with a suggestion where one can be
// found. option_hint compares the word with the public long options by the share of characters
// they have in common; a word with one dash that resembles none of them is then repaired letter by
// letter, first by case and then by neighbouring keys. The known options come from OPTION_TABLE
// and the letter tests in options.cpp.
constexpr std::string_view MSG_DID_YOU_MEAN = "unknown option {opt}; did you mean quorvel {hint}?";
// For words whose letters are all options already: "-qf" gives "-q -f".
constexpr std::string_view MSG_CANT_COMBINE = "{opt} can't be combined; did you mean quorvel {hint}?";
constexpr std::string_view MSG_NO_HINT =
    "unknown option {opt}; quorvel's options come before the TeX command.";

constexpr std::array<std::u32string_view, 3> KEYBOARD_ROWS = {U"qwertyuiop", U"asdfghjkl", U"zxcvbnm"};

RunError hint_error(std::string_view tmpl, std::string_view word, const std::string& hint) {
    return RunError{fill_template(tmpl, {{"opt", std::string(word)}, {"hint", hint}}), 2};
}

// The long options worth suggesting: not the hidden ones (--final, --draft, --inner).
std::vector<std::string_view> public_long_options() {
    std::vector<std::string_view> out;
    for (const auto& e : OPTION_TABLE)
        if (e.option.substr(0, 2) == "--" && e.canonical != "ignored" && e.canonical != "inner")
            out.push_back(e.option);
    return out;
}

std::optional<std::string> similar_long_option(const std::u32string& word) {
    std::optional<std::string_view> best;
    double best_ratio = 0;
    for (std::string_view opt : public_long_options()) {
        std::u32string a = code_points_of(opt);
        size_t m = count_matching_chars(a, 0, a.size(), word, 0, word.size());
        // Twice the matches over both lengths, so equal words give 1.0. "--hepl" against "--help"
        // matches "--he" and one more character, 10 / 12 = 0.83; "--foo" against "--force" gives 8
        // / 12 = 0.67 and is dropped.
        double ratio = 2.0 * double(m) / double(a.size() + word.size());
        if (ratio < 0.75) continue;
        // On equal ratios the option that sorts later wins, so the order of the table does not
        // matter.
        if (!best || ratio > best_ratio || (ratio == best_ratio && opt > *best)) {
            best = opt;
            best_ratio = ratio;
        }
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

char32_t swap_case(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
    if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
    return c;
}

// The option letter nearest to c on the keyboard, or none.
std::optional<char32_t> keyboard_neighbour(char32_t c) {
    // The rows hold small letters only, so a capital is looked up as its small letter, and the
    // answer is a small letter too.
    char32_t k = (c >= U'A' && c <= U'Z') ? swap_case(c) : c;
    std::vector<char32_t> near;
    auto take = [&](size_t row, size_t pos) {
        if (pos < KEYBOARD_ROWS[row].size()) near.push_back(KEYBOARD_ROWS[row][pos]);
    };
    for (size_t r = 0; r < KEYBOARD_ROWS.size(); r++) {
        size_t i = KEYBOARD_ROWS[r].find(k);
        if (i == std::u32string_view::npos) continue;
        if (i > 0) take(r, i - 1);
        take(r, i + 1);
        // Each row sits about half a key to the right of the one above, so a key touches i and i +
        // 1 above it and i - 1 and i below it: x gives z, c, s, d.
        if (r > 0) {
            take(r - 1, i);
            take(r - 1, i + 1);
        }
        if (r < 2) {
            if (i > 0) take(r + 1, i - 1);
            take(r + 1, i);
        }
    }
    std::vector<char32_t> letters;
    for (char32_t n : near)
        if (is_option_letter(n)) letters.push_back(n);
    if (letters.empty()) return std::nullopt;
    // g has the option letters f, h and v near it; only v can be combined, so v is the answer.
    sort_combinable_first(letters);
    return letters.front();
}

}  // namespace

std::size_t count_matching_chars(const std::u32string& a, std::size_t alo, std::size_t ahi,
                                 const std::u32string& b, std::size_t blo, std::size_t bhi) {
    // Longest common block; among equal sizes the first one completed wins.
    size_t best_i = alo, best_j = blo, best = 0;
    // prev[k] and cur[k] hold the length of the common run that ends at b[blo + k] and at the
    // previous or the current character of a. A run grows only from the row before, so two rows
    // are enough.
    std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
    for (size_t i = alo; i < ahi; i++) {
        // After the swap cur still holds an older row, and the loop below skips unequal pairs, so
        // their entries must be zeroed here.
        std::fill(cur.begin(), cur.end(), 0);
        for (size_t j = blo; j < bhi; j++) {
            if (a[i] != b[j]) continue;
            size_t run = (j > blo ? prev[j - blo - 1] : 0) + 1;
            cur[j - blo] = run;
            if (run > best) {
                best_i = i - run + 1;
                best_j = j - run + 1;
                best = run;
            }
        }
        std::swap(prev, cur);
    }
    if (best == 0) return 0;
    size_t count = best;
    // Both sides must be non-empty to match anything; each range passed on leaves out the block
    // just found, so the recursion ends.
    if (alo < best_i && blo < best_j) count += count_matching_chars(a, alo, best_i, b, blo, best_j);
    if (best_i + best < ahi && best_j + best < bhi)
        count += count_matching_chars(a, best_i + best, ahi, b, best_j + best, bhi);
    return count;
}

void sort_combinable_first(std::vector<char32_t>& letters) {
    std::stable_sort(letters.begin(), letters.end(), [](char32_t x, char32_t y) {
        return is_combinable_letter(x) && !is_combinable_letter(y);
    });
}

RunError option_hint(std::string_view word) {
    // Scoring would miss this one: "--silent" reaches only 10 / 15 and "--quick" 10 / 14, both
    // under 0.75.
    if (word == "--quiet") return hint_error(MSG_DID_YOU_MEAN, word, "--silent");

    std::u32string cps = code_points_of(word);
    bool long_form = word.substr(0, 2) == "--";
    // This also catches a long option typed with one dash: "-verbose" scores 16 / 17 against
    // "--verbose".
    if (long_form || cps.size() >= 3) {
        if (auto opt = similar_long_option(cps)) return hint_error(MSG_DID_YOU_MEAN, word, *opt);
    }
    if (long_form) return hint_error(MSG_NO_HINT, word, "");

    // One dash: repair each letter by case or by keyboard position.
    std::vector<char32_t> hint_letters;
    bool changed = false;
    for (size_t i = 1; i < cps.size(); i++) {
        char32_t c = cps[i];
        std::optional<char32_t> letter;
        if (is_option_letter(c)) {
            letter = c;
        } else {
            if (is_ascii_letter(c)) {
                changed = true;
                if (is_option_letter(swap_case(c))) letter = swap_case(c);
            }
            if (!letter) {
                letter = keyboard_neighbour(c);
                changed = true;
                if (!letter) return hint_error(MSG_NO_HINT, word, "");
            }
        }
        if (std::find(hint_letters.begin(), hint_letters.end(), *letter) == hint_letters.end())
            hint_letters.push_back(*letter);
    }

    // Hint letters are option letters, all ASCII.
    std::string hint;
    // The letters share one dash only if all of them combine: "-qxv" becomes "-qsv". Otherwise
    // each gets its own dash.
    bool all_combine = std::all_of(hint_letters.begin(), hint_letters.end(), is_combinable_letter);
    for (char32_t c : hint_letters) {
        if (!all_combine && !hint.empty()) hint.push_back(' ');
        if (!all_combine || hint.empty()) hint.push_back('-');
        hint.push_back(char(c));
    }
    return hint_error(changed ? MSG_DID_YOU_MEAN : MSG_CANT_COMBINE, word, hint);
}
