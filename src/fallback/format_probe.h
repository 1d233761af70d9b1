// The file the -ini run reads after mylatexformat.ltx, in place of the main
// file: it reads the document's preamble the way a run without the format does
// (fonts loaded when the document asks for them, "@" not a letter), and notes
// each thing the preamble does that a format file does not keep, so that such a
// preamble is built without a format instead of with a wrong one.
//
// pdfTeX keeps out of a format: font attributes (\pdffontattr), map files and
// lines, the catalog, info, names and trailer entries, objects written at once,
// outlines, font expansion and the per-font codes (\lpcode, \rpcode, \efcode,
// \knbscode and the like, \pdfnobuiltintounicode, \pdfincludechars), letter-spaced
// fonts, colour stacks, the random seed, files open for \read, and whatever is on
// the main vertical list; and mylatexformat opens the preamble's \openout files only
// when a run starts, so what the preamble writes to them is lost. The probe notes
// a use by opening an empty file named after it, which works inside expansion too
// and shows in the run's recorder file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether the main file's name can be given to TeX between quotes and read back
// as the same name (no quote, brace, backslash, comment or parameter character,
// no "^", no control character, no two blanks in a row).
bool quotable_for_tex(std::string_view name);

// The probe's TeX code. It reads main_arg (relative to the folder TeX runs in)
// and names its flag files "<stem>-<flag>.tex" (found beside the probe, in the
// run's output folder).
std::string probe_text(std::string_view main_arg, std::string_view stem);

// Every flag the probe can raise, for the flag files to create.
std::vector<std::string> probe_flags();

// The flags a finished run raised: the flag files among its recorder inputs.
std::vector<std::string> raised_flags(const std::vector<std::string>& inputs, std::string_view flag_dir,
                                      std::string_view stem);

// Whether the run's log shows a shell command that was carried out (\write18,
// \input|"..."): its effects would happen once, when the format is made.
bool log_shows_shell_commands(std::string_view log);

// Whether a run's log shows TeX stopped inside mylatexformat's own code, which
// only a run with the format runs: it opens the preamble's \openout files when
// the run starts, and a name it kept that way can no longer be read (glossaries).
bool log_blames_format(std::string_view log);

// One log line telling why the preamble is built without a format.
std::string flags_explained(const std::vector<std::string>& flags);
