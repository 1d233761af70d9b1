// The fixed texts of the command line.
#include "cli/help.h"

#include "cli/options.h"

// Holds the fixed texts and puts them together into the help, version and banner strings.
// help_text joins the usage, the art, the tagline and the long body; version_text and banner_text
// both end with the same closing notice. The functions build a new string on each call and print
// nothing, so the caller decides where it goes. The public constants get external linkage from
// their extern declarations in help.h, since a const at namespace scope is otherwise local to its
// source file.
const std::string_view USAGE_TEXT =
    R"QV(usage: quorvel [quorvel options] TeX-command [TeX options] file
       quorvel [quorvel options] -q file
       quorvel [quorvel options] program [arguments])QV";

// The first row starts right after the opening bracket because its blanks are part of the drawing.
// Each row carries its own left margin, so banner_text appends the art as it is instead of passing
// it to center_line, which takes one line.
const std::string_view SPIDER_ART =
    R"QV(                            /\      ______      /\
                           /  \    / .  . \    /  \
                    _/\___/    \__|o(O)(O)o|__/    \___/\_
                   /      \  __   |   ''   |   __  /      \
                  /        \/  \   \______/   /  \/        \)QV";

const std::string_view TAGLINE =
    "quorvel, a spider that jumps from the checkpoints of your TeX document.";

// The text starts with a line break, which ends the tagline when help_text appends this right
// after it. In a raw string a backslash stands for itself, so \begin needs no doubling, and the QV
// delimiter lets the text hold quotes and brackets freely.
const std::string_view HELP_BODY = R"QV(
It keeps frozen copies of the TeX engine (just before \begin{document} and
before each \include) and, after an edit, continues from the last one before
the change.

Give quorvel the TeX command line you would type without it, as with env or
time:
  quorvel lualatex thesis
  quorvel pdflatex -shell-escape -synctex=1 thesis
  quorvel pdflatex-dev '\nonstopmode\input paper.ltx'
The command may be pdflatex, lualatex, xelatex, or any other command that
runs pdfTeX, LuaTeX or XeTeX (pdflatex-dev, lualatex-dev, ...).  TeX runs
in the current folder.  quorvel reruns TeX until the references settle.

Any other program (arara, latexmk, l3build, make, ...) runs as it always
does, and each TeX compilation it starts runs through quorvel, one run each
(as with --single):
  quorvel arara thesis
  quorvel latexmk -pdf thesis

quorvel options (before the TeX command):
  -q, --quick          the file only, with the default engine: quorvel -q
                       thesis is quorvel lualatex thesis (or
                       $QUORVEL_ENGINE thesis)
  -s, --single         one TeX run, no reruns for the references
  -v, --verbose        also show quorvel's details: passes, changed files,
                       snapshots, memory
  --silent             show only TeX's output and quorvel's errors
  --no-snapshots       build with plain runs instead of snapshots
  -f, --force          discard snapshots and cached state, build from
                       scratch
  --clean              stop a document's snapshots, delete its cache, and
                       exit: quorvel --clean thesis (or the TeX command)
  -V, --version        show the version, copyright and license, and exit
  -h, --help           show this help and exit
  --                   end of quorvel options

-q, -s and -v can be combined: -qv is -q -v.

TeX's options go to TeX unchanged.  quorvel itself adds only -recorder (it
needs the list of files TeX reads) and, for XeTeX, -no-pdf (quorvel runs
xdvipdfmx at the end).  Not supported yet: -ini, -fmt, &format,
-output-directory, -aux-directory, -output-format, -output-driver.

Environment: QUORVEL_ENGINE (the engine for -q; default lualatex),
QUORVEL_SILENT (if set, as --silent), QUORVEL_TTL (seconds snapshots live after
the document's last build, default 28800), QUORVEL_SAVE_LIMIT (largest preamble
snapshot to keep on disk, in MB; default 20, 0 = never), QUORVEL_WATCH (more
generated-file extensions to watch, e.g. 'glo2,xyz'), QUORVEL_DEBUG=1 (explain
snapshot decisions).  See also: man quorvel.)QV";

namespace {

// Shared by the version and the banner.
constexpr std::string_view CLOSING_NOTICE =
    "Copyright (C) 2026 the quorvel developers.\n"
    "License: MIT. This is free software: you are free to change and share it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n"
    "Report problems to the quorvel developers, with the output of quorvel -v.";

}  // namespace

std::string help_text() {
    std::string s;
    s.append(USAGE_TEXT).append("\n\n");
    s.append(SPIDER_ART).append("\n\n");
    s.append(TAGLINE).append(HELP_BODY);
    return s;
}

std::string version_text() {
    std::string s;
    s.append(PROGRAM_NAME).append(" ").append(PROGRAM_VERSION).append("\n");
    s.append(
        "A build driver for TeX documents that reruns TeX until the references\n"
        "settle and resumes, after an edit, from frozen copies of the engine\n"
        "taken at \\begin{document} and before each \\include.\n"
        "Run quorvel --help for the options, man quorvel for the details.\n");
    // The description above already ends its last line, so this one break gives an empty line
    // before the notice.
    s.append("\n");
    s.append(CLOSING_NOTICE);
    return s;
}

std::string center_line(std::string_view line) {
    size_t n = code_points_of(line).size();
    // Also keeps the unsigned subtraction below from wrapping: with n = 81, 79 - n + 1 would be a
    // huge number of blanks.
    if (n >= 79) return std::string(line);
    // The + 1 puts an odd blank on the left: 70 code points leave 9 blanks, 5 of them before the
    // text; the 71 of TAGLINE leave 8, so 4.
    std::string s((79 - n + 1) / 2, ' ');
    s.append(line);
    return s;
}

std::string banner_text() {
    std::string title = std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION);
    std::string s;
    s.append(center_line(title)).append("\n");
    s.append(center_line(TAGLINE)).append("\n");
    s.append("\n");
    s.append(SPIDER_ART).append("\n");
    s.append("\n");
    s.append(CLOSING_NOTICE);
    return s;
}
