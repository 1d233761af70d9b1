// The fixed texts of the command line: usage, help, version and banner.
// They are written directly (write_line), never through the message queue.
#pragma once

#include <string>
#include <string_view>

// The three usage lines, printed on standard error when no command is given.
extern const std::string_view USAGE_TEXT;
extern const std::string_view SPIDER_ART;
extern const std::string_view TAGLINE;
extern const std::string_view HELP_BODY;

std::string help_text();
std::string version_text();
std::string banner_text();

// The line centred in 79 columns (blanks on the left only); a line of 79 or
// more code points comes back unchanged.
std::string center_line(std::string_view line);
