#include "fallback/format_probe.h"

#include <algorithm>

namespace {

// Commands: wrapped in a \protected macro that raises the flag, then runs them.
const char* const COMMANDS[] = {
    "pdffontattr", "pdfmapfile",   "pdfmapline",     "pdfcatalog", "pdfinfo",
    "pdfnames",    "pdftrailer",   "pdftrailerid",   "pdffontexpand", "pdfnobuiltintounicode",
    "pdfoutline",  "letterspacefont", "pdfsetrandomseed",
};
// Per-font codes, read and set inside expansion (\the\rpcode...), and an
// expandable command: wrapped in a plain macro, which opens the flag file as it expands.
const char* const EXPANDABLE[] = {
    "lpcode", "rpcode", "efcode", "knbscode", "stbscode", "shbscode", "knbccode", "knaccode", "pdfincludechars",
};
// An insertion made on the main vertical list goes to an insertion box when the
// page is looked at, and would stay there: raised as "page" when used there.
const char* const ON_THE_PAGE[] = {"insert"};
// Raised by the check at \dump time.
const char* const AT_DUMP[] = {"page", "openin", "pdfcolorstackinit"};
// Raised by a \write to a file the preamble opened: mylatexformat opens such files
// only when a run starts, which empties them again, so what the preamble wrote
// there would be lost.
const char* const WRITES[] = {"write"};
// Raised at \dump by a file kept for opening whose name would come out otherwise.
const char* const OPENS[] = {"openout"};

std::string flag_file(std::string_view stem, std::string_view flag) {
    return std::string(stem) + "-" + std::string(flag) + ".tex";
}

std::string wrap(std::string_view name, bool is_protected) {
    const std::string n(name);
    return "\\ifdefined\\" + n + "\\let\\QV@p@" + n + "\\" + n + (is_protected ? "\\protected" : "") + "\\def\\" +
           n + "{\\QV@flag{" + n + "}\\QV@p@" + n + "}\\let\\QV@w@" + n + "\\" + n + "\\fi\n";
}

std::string wrap_on_page(std::string_view name) {
    const std::string n(name);
    return "\\ifdefined\\" + n + "\\let\\QV@p@" + n + "\\" + n + "\\def\\" + n +
           "{\\ifvmode\\ifinner\\else\\QV@flag{page}\\fi\\fi\\QV@p@" + n + "}\\let\\QV@w@" + n + "\\" +
           n + "\\fi\n";
}

// Back to the primitive before the dump, unless the preamble redefined it.
std::string unwrap(std::string_view name) {
    const std::string n(name);
    return "\\ifdefined\\QV@p@" + n + "\\ifx\\" + n + "\\QV@w@" + n + "\\global\\let\\" + n + "\\QV@p@" + n +
           "\\fi\\fi\n";
}

}  // namespace

bool quotable_for_tex(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '"' || c == '{' || c == '}' || c == '\\' || c == '%' || c == '#' || c == '^') return false;
        // TeX reads two blanks as one.
        if (c == ' ' && i + 1 < name.size() && name[i + 1] == ' ') return false;
    }
    return true;
}

std::string probe_text(std::string_view main_arg, std::string_view stem) {
    std::string t;
    t += "% quorvel: reads the preamble into the format and notes what a format would not keep.\n";
    t += "\\makeatletter\n";
    // Fonts load when the document asks for them, as in a run without the format,
    // so the PDF numbers and names them the same.
    t += "\\def\\MYLATEX@fontpreloading{\\let\\MYLATEX@fontpreloading\\@undefined}%\n";
    t += "\\let\\QV@flagging\\@firstofone\n";
    t += "\\def\\QV@flag#1{\\QV@flagging{\\@@input\"" + std::string(stem) + "-#1.tex\" }}%\n";
    for (const char* n : COMMANDS) t += wrap(n, true);
    for (const char* n : EXPANDABLE) t += wrap(n, false);
    for (const char* n : ON_THE_PAGE) t += wrap_on_page(n);
    // mylatexformat's \openout keeps the opening for later, when a run starts and
    // the name is read again: the stream is noted, and a \write to it raises
    // "write"; the meaning of every command in the kept text is noted too, and one
    // that has changed by \dump raises "openout" (the file would get another name).
    t += R"(\def\QV@openchecks{}%
\ifdefined\MYLATEX@opens\let\QV@openout\openout
\def\openout#1 {\QV@opened#1=\QV@end\QV@scan#1\QV@stop\QV@openout#1 }\fi
\def\QV@opened#1=#2\QV@end{\global\expandafter\let\csname QV@open@\number#1\endcsname\relax}%
\edef\QV@stopstr{\detokenize{\QV@stop}}%
\long\def\QV@scan#1{\edef\QV@t{\detokenize{#1}}\ifx\QV@t\QV@stopstr\expandafter\@gobble
  \else\expandafter\@firstofone\fi{\QV@scanone{#1}\QV@scan}}%
\long\def\QV@rest#1#2\QV@nil{#2}%
\long\def\QV@scanone#1{\edef\QV@t{\detokenize{#1}}\ifx\QV@t\@empty\expandafter\@gobble\else
  \edef\QV@t{\detokenize\expandafter{\QV@rest#1\QV@nil}}\ifx\QV@t\@empty
  \expandafter\expandafter\expandafter\QV@note\else\expandafter\expandafter\expandafter\QV@group\fi\fi{#1}}%
\long\def\QV@group#1{\QV@scan#1\QV@stop}%
\long\def\QV@note#1{\ifcat\noexpand#1\relax\expandafter\@firstofone\else\expandafter\@gobble\fi
  {\xdef\QV@openchecks{\unexpanded\expandafter{\QV@openchecks}\noexpand\QV@same\noexpand#1{\meaning#1}}}}%
\long\def\QV@same#1#2{\edef\QV@a{\meaning#1}\edef\QV@b{#2}\ifx\QV@a\QV@b\else\QV@flag{openout}\fi}%
)";
    t += "\\let\\QV@p@write\\write\\protected\\def\\write#1#{\\ifcsname QV@open@\\number#1\\endcsname"
         "\\QV@flag{write}\\fi\\QV@p@write#1}\\let\\QV@w@write\\write\n";
    // At \dump: what the preamble left on the main vertical list, which a format
    // does not keep. It is moved onto a page by a box and a break of our own and
    // looked at there: whatsits and marks alone (the standard classes leave a
    // \write-1{}, xcolor a colour push) are kept in a box register, which is
    // dumped, and put back on the list when a run starts; anything else raises
    // "page". Also files open for \read, and colour stacks (stack 0 always exists,
    // so a new one is 1 unless the preamble made one).
    t += "\\def\\QV@page{-1}\\let\\QV@replay\\relax\n";
    t += "\\def\\QV@checks{\\begingroup\n";
    t += "  \\ifvmode\n";
    t += "    \\edef\\QV@op{\\the\\outputpenalty}\\edef\\QV@dc{\\the\\deadcycles}%\n";
    t += "    \\begingroup\\output{\\global\\setbox32767\\vbox{\\unvbox\\@cclv\\setbox\\tw@\\lastbox\\unskip"
         "\\xdef\\QV@page{\\the\\lastnodetype}}}\\hbox{}\\penalty-\\@M\\endgroup\n";
    t += "    \\global\\outputpenalty\\QV@op\\relax\\global\\deadcycles\\QV@dc\\relax\n";
    t += "    \\ifdim\\ht32767=\\z@\\ifdim\\dp32767=\\z@\n";
    t += "      \\ifnum\\QV@page=9 \\gdef\\QV@replay{\\unvbox32767 }\\gdef\\QV@page{-1}\\fi\n";
    t += "      \\ifnum\\QV@page=5 \\gdef\\QV@replay{\\unvbox32767 }\\gdef\\QV@page{-1}\\fi\n";
    t += "    \\fi\\fi\n";
    t += "    \\ifnum\\QV@page=\\m@ne\\else\\QV@flag{page}\\fi\n";
    t += "    \\ifx\\QV@replay\\relax\\global\\setbox32767\\box\\voidb@x\\fi\n";
    t += "  \\else\\QV@flag{page}\\fi\n";
    t += "  \\count@\\z@\\loop\\ifeof\\count@\\else\\QV@flag{openin}\\fi"
         "\\ifnum\\count@<15 \\advance\\count@\\@ne\\repeat\n";
    t += "  \\ifdefined\\pdfcolorstackinit\\ifnum\\pdfcolorstackinit{}>\\@ne\\QV@flag{pdfcolorstackinit}\\fi\\fi\n";
    t += "  \\QV@openchecks\n";
    t += "\\endgroup}%\n";
    t += "\\let\\QV@dump\\dump\n";
    t += "\\protected\\def\\dump{\\global\\let\\dump\\QV@dump\\QV@checks\n";
    for (const char* n : COMMANDS) t += unwrap(n);
    for (const char* n : EXPANDABLE) t += unwrap(n);
    for (const char* n : ON_THE_PAGE) t += unwrap(n);
    for (const char* n : WRITES) t += unwrap(n);
    t += "\\ifx\\QV@replay\\relax\\else\\global\\everyjob\\expandafter{\\expandafter\\QV@replay"
         "\\the\\everyjob}\\fi\n";
    // Copies of the wrappers that the preamble made now just run the primitive.
    t += "\\global\\let\\QV@flagging\\@gobble\\QV@dump}%\n";
    // The preamble is read with "@" as a run without the format reads it. The name
    // is tokenised here, as characters, so UTF-8 and blanks reach TeX unchanged.
    t += "\\def\\QV@main{\"\\detokenize{" + std::string(main_arg) + "}\" }%\n";
    t += "\\expandafter\\makeatother\\expandafter\\@@input\\QV@main\n";
    return t;
}

std::vector<std::string> probe_flags() {
    std::vector<std::string> all;
    for (const char* n : COMMANDS) all.emplace_back(n);
    for (const char* n : EXPANDABLE) all.emplace_back(n);
    for (const char* n : AT_DUMP) all.emplace_back(n);
    for (const char* n : WRITES) all.emplace_back(n);
    for (const char* n : OPENS) all.emplace_back(n);
    return all;
}

std::vector<std::string> raised_flags(const std::vector<std::string>& inputs, std::string_view flag_dir,
                                      std::string_view stem) {
    std::vector<std::string> raised;
    for (const std::string& flag : probe_flags()) {
        const std::string path = std::string(flag_dir) + "/" + flag_file(stem, flag);
        if (std::find(inputs.begin(), inputs.end(), path) != inputs.end()) raised.push_back(flag);
    }
    return raised;
}

bool log_shows_shell_commands(std::string_view log) {
    // TeX wraps long log lines; the words are looked for in the text put together again.
    std::string text;
    text.reserve(log.size());
    for (char c : log)
        if (c != '\n' && c != '\r') text += c;
    for (size_t at = text.find("runsystem("); at != std::string::npos; at = text.find("runsystem(", at + 1)) {
        size_t next = text.find("runsystem(", at + 1);
        size_t done = text.find(")...executed", at);
        if (done != std::string::npos && (next == std::string::npos || done < next)) return true;
    }
    return text.find("(|") != std::string::npos;  // a piped \input was opened
}

bool log_blames_format(std::string_view log) {
    // An error's context lines start with the macro TeX was in.
    for (size_t at = log.find("\n\\MYLATEX@"); at != std::string::npos; at = log.find("\n\\MYLATEX@", at + 1)) {
        size_t line = log.rfind("\n! ", at);
        if (line != std::string::npos && log.find("\n\n", line) > at) return true;
    }
    return false;
}

std::string flags_explained(const std::vector<std::string>& flags) {
    std::string what;
    for (const std::string& f : flags) {
        if (!what.empty()) what += ", ";
        if (f == "page")
            what += "material on the first page (a box, an insertion)";
        else if (f == "openin")
            what += "a file open for \\read";
        else if (f == "pdf")
            what += "objects written to the PDF at once (\\immediate\\pdfobj, \\pdfximage...)";
        else if (f == "openout")
            what += "a file opened under a name that is no longer the same at \\begin{document} (\\openout)";
        else if (f == "write")
            what += "files it writes (\\openout, \\write)";
        else if (f == "shell")
            what += "shell commands (\\write18)";
        else
            what += "\\" + f;
    }
    return "quorvel: the preamble uses " + what +
           ", which a format file would not keep; it is read again by every run instead.";
}
