// Which environment variables TeX's file lookup and output depend on.
#include "common/tex_env.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace {

// kpathsea reads every one of these from the environment before texmf.cnf: the
// search paths of its file formats, the trees they are built from, and the
// settings of texmf.cnf that change how TeX runs (file access, shell escape,
// capacities, line lengths), and HOME, the "~" of the user's own trees
// (TEXMFHOME is ~/texmf). Kept sorted for the binary search below.
constexpr std::string_view KPATHSEA_NAMES[] = {
    "AFMFONTS", "BIBINPUTS", "BLTXMLINPUTS", "BSTINPUTS", "CLUAINPUTS", "CMAPFONTS", "CWEBINPUTS",
    "DVIPDFMXINPUTS", "ENCFONTS", "FONTCIDMAPS", "FONTCONFIG_FILE", "FONTCONFIG_PATH",
    "FONTFEATURES", "FORCE_SOURCE_DATE", "GFFONTS", "GLYPHFONTS", "HOME", "INDEXSTYLE", "LIGFONTS",
    "LUAINPUTS", "MFBASES", "MFINPUTS", "MFPOOL", "MFTINPUTS", "MISCFONTS", "MKTEXFMT", "MKTEXMF",
    "MKTEXPK", "MKTEXTEX", "MKTEXTFM", "MLBIBINPUTS", "MLBSTINPUTS", "MPINPUTS", "MPMEMS", "MPPOOL",
    "MPSUPPORT", "OCPINPUTS", "OFMFONTS", "OPENTYPEFONTS", "OPLFONTS", "OSFONTDIR", "OTPINPUTS",
    "OVFFONTS", "OVPFONTS", "PDFTEXCONFIG", "PKFONTS", "PSHEADERS", "RISINPUTS", "SFDFONTS",
    "SOURCE_DATE_EPOCH", "T1FONTS", "T1INPUTS", "T42FONTS", "TEXBIB", "TEXCONFIG", "TEXDOCS",
    "TEXFONTMAPS", "TEXFONTS", "TEXFORMATS", "TEXINDEXSTYLE", "TEXINPUTS", "TEXMF",
    "TEXMFAUXTREES", "TEXMFCACHE", "TEXMFCNF", "TEXMFCONFIG", "TEXMFDBS", "TEXMFDIST",
    "TEXMFDOTDIR", "TEXMFHOME", "TEXMFINI", "TEXMFLOCAL", "TEXMFMAIN", "TEXMFOUTPUT", "TEXMFROOT",
    "TEXMFSCRIPTS", "TEXMFSYSCONFIG", "TEXMFSYSVAR", "TEXMFVAR", "TEXMF_OUTPUT_DIRECTORY",
    "TEXPICTS", "TEXPKS", "TEXPOOL", "TEXPSHEADERS", "TEXSOURCES", "TFMFONTS", "TRFONTS", "TTFONTS",
    "VARTEXFONTS", "VFFONTS", "WEB2C", "WEBINPUTS", "buf_size", "dvi_buf_size", "error_line",
    "expand_depth", "extra_mem_bot", "extra_mem_top", "file_line_error_style", "font_max",
    "font_mem_size", "half_error_line", "hash_extra", "main_memory", "max_in_open",
    "max_print_line", "max_strings", "mem_bot", "nest_size", "openin_any", "openout_any",
    "param_size", "parse_first_line", "pool_free", "pool_size", "save_size", "shell_escape",
    "shell_escape_commands", "stack_size", "string_vacancies", "strings_free", "trie_size",
};

static_assert(std::is_sorted(std::begin(KPATHSEA_NAMES), std::end(KPATHSEA_NAMES)));

bool is_base_name(std::string_view name) {
    return std::binary_search(std::begin(KPATHSEA_NAMES), std::end(KPATHSEA_NAMES), name);
}

}  // namespace

bool is_tex_env_name(std::string_view name) {
    if (is_base_name(name)) return true;
    // kpathsea looks up "NAME.progname" and "NAME_progname" before "NAME". Any
    // program's form counts: the build cannot know every program TeX starts.
    for (size_t i = name.size(); i-- > 1;) {
        if ((name[i] == '.' || name[i] == '_') && i + 1 < name.size() && is_base_name(name.substr(0, i)))
            return true;
    }
    return false;
}

TexEnv tex_env_from(const std::vector<std::string>& entries) {
    TexEnv env;
    for (const std::string& entry : entries) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string_view name(entry.data(), eq);
        if (!is_tex_env_name(name)) continue;
        // The first entry of a name is the one getenv (and so kpathsea) sees.
        env.emplace(utf8_lossy(name), utf8_lossy(std::string_view(entry).substr(eq + 1)));
    }
    return env;
}

TexEnv current_tex_env() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return tex_env_from(entries);
}

std::optional<std::string> first_tex_env_difference(const TexEnv& a, const TexEnv& b) {
    auto ia = a.begin(), ib = b.begin();
    while (ia != a.end() || ib != b.end()) {
        if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) return ia->first;
        if (ia == a.end() || ib->first < ia->first) return ib->first;
        if (ia->second != ib->second) return ia->first;
        ++ia;
        ++ib;
    }
    return std::nullopt;
}

bool tex_date_fixed(const TexEnv& env) {
    auto force = env.find("FORCE_SOURCE_DATE"), epoch = env.find("SOURCE_DATE_EPOCH");
    return force != env.end() && force->second == "1" && epoch != env.end() && !epoch->second.empty();
}
