// The exec-redirect library: which program starts it turns into inner runs of
// quorvel, and what those starts carry. A stand-in program (execprobe) makes
// the calls; copies of it named like the engines stand in for TeX, since the
// library tells an engine by the name of the file a path leads to.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace fs = std::filesystem;

namespace {

// What a started probe printed about itself.
struct Shown {
    std::string exe;
    std::vector<std::string> args;
    std::string preload, self;
    std::string raw;
};

Shown parse_shown(const e2e::Run& r) {
    Shown s;
    s.raw = r.out + r.err;
    size_t i = 0;
    while (i < r.out.size()) {
        size_t lf = r.out.find('\n', i);
        if (lf == std::string::npos) lf = r.out.size();
        std::string line = r.out.substr(i, lf - i);
        auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
        if (line.rfind("exe=", 0) == 0) s.exe = value("exe=");
        else if (line.rfind("arg=", 0) == 0) s.args.push_back(value("arg="));
        else if (line.rfind("LD_PRELOAD=", 0) == 0) s.preload = value("LD_PRELOAD=");
        else if (line.rfind("QUORVEL_SELF=", 0) == 0) s.self = value("QUORVEL_SELF=");
        i = lf + 1;
    }
    return s;
}

class WatchLib : public ::testing::Test {
protected:
    void SetUp() override {
        bin = sb.path("bin");
        other = sb.path("other");
        fs::create_directories(bin);
        fs::create_directories(other);
        fs::create_directories(sb.path("self"));
        for (std::string name : {"bin/pdftex", "bin/luahbtex", "bin/notex", "other/pdftex", "self/quorvel"})
            fs::copy_file(QUORVEL_EXECPROBE, sb.path(name));
        fs::create_symlink("pdftex", bin + "/pdflatex");
        fs::create_symlink("pdftex", bin + "/texlua");
        fs::create_symlink("luahbtex", bin + "/lualatex");
        fs::create_symlink("pdftex", other + "/pdflatex");
        self = fs::canonical(sb.path("self/quorvel")).string();
        sb.setenv("PATH", bin + ":/usr/bin:/bin");
        sb.setenv("LD_PRELOAD", QUORVEL_WATCH_LIB);
        sb.setenv("QUORVEL_SELF", self + "\x1f--verbose");
    }

    Shown call(const std::string& fn, const std::string& target, const std::vector<std::string>& list) {
        std::vector<std::string> argv{QUORVEL_EXECPROBE, "call", fn, target};
        argv.insert(argv.end(), list.begin(), list.end());
        e2e::Run r = sb.run(argv, 30);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return parse_shown(r);
    }

    // The arguments of an inner run of quorvel for this engine command line.
    std::vector<std::string> inner(const std::vector<std::string>& command) const {
        std::vector<std::string> a{self, "--verbose", "--inner", "--"};
        a.insert(a.end(), command.begin(), command.end());
        return a;
    }

    e2e::Sandbox sb;
    std::string bin, other, self;
};

TEST_F(WatchLib, EveryEntryPointRedirectsAnEngineStart) {
    const std::string full = bin + "/pdflatex";
    struct Case {
        const char* fn;
        std::string target;
        std::string arg0;
        std::string after_dashes;  // the engine word the inner run gets
    } cases[] = {
        {"execvp", "pdflatex", "pdflatex", "pdflatex"},
        {"execvpe", "pdflatex", "pdflatex", "pdflatex"},
        {"execlp", "pdflatex", "pdflatex", "pdflatex"},
        {"posix_spawnp", "pdflatex", "pdflatex", "pdflatex"},
        {"execvp", "lualatex", "lualatex", "lualatex"},
        {"execve", full, "pdflatex", "pdflatex"},
        {"execv", full, "pdflatex", "pdflatex"},
        {"execl", full, "pdflatex", "pdflatex"},
        {"execle", full, "pdflatex", "pdflatex"},
        {"posix_spawn", full, "pdflatex", "pdflatex"},
        // argv[0] with a '/' passes the path on.
        {"execve", full, full, full},
        {"execvp", full, full, full},
        {"posix_spawnp", full, full, full},
        // The file that was going to run is not the one PATH finds for the name:
        // the inner run gets the path, so it builds with that very engine.
        {"execve", other + "/pdflatex", "pdflatex", other + "/pdflatex"},
        {"posix_spawn", other + "/pdflatex", "pdflatex", other + "/pdflatex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " " + c.target + " as " + c.arg0);
        Shown s = call(c.fn, c.target, {c.arg0, "-interaction=nonstopmode", "thesis"});
        EXPECT_EQ(s.exe, self) << s.raw;
        EXPECT_EQ(s.args, inner({c.after_dashes, "-interaction=nonstopmode", "thesis"})) << s.raw;
        // Neither the inner run nor what it starts is redirected again.
        EXPECT_EQ(s.preload, "(unset)");
        EXPECT_EQ(s.self, "(unset)");
    }
}

TEST_F(WatchLib, StartsItLeavesAlone) {
    struct Case {
        const char* name;
        const char* fn;
        std::string target;
        std::string arg0;
        std::string exe;  // the file that must have run, unchanged
    } cases[] = {
        {"texlua", "execvp", "texlua", "texlua", bin + "/pdftex"},
        {"luatex called texlua", "execve", bin + "/luahbtex", "texlua", bin + "/luahbtex"},
        {"argv[0] names another engine word", "execve", bin + "/luahbtex", "lualatex", bin + "/luahbtex"},
        {"no engine", "execvp", "notex", "notex", bin + "/notex"},
        {"no engine by path", "posix_spawn", bin + "/notex", "notex", bin + "/notex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown s = call(c.fn, c.target, {c.arg0, "x"});
        EXPECT_EQ(s.exe, fs::canonical(c.exe).string()) << s.raw;
        EXPECT_EQ(s.args, (std::vector<std::string>{c.arg0, "x"})) << s.raw;
        EXPECT_EQ(s.preload, QUORVEL_WATCH_LIB);
    }
}

TEST_F(WatchLib, NothingIsRedirectedWithoutSelf) {
    for (bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "unset" : "empty");
        sb.setenv("QUORVEL_SELF", "", unset);
        for (const char* fn : {"execvp", "posix_spawnp"}) {
            Shown s = call(fn, "pdflatex", {"pdflatex", "x"});
            EXPECT_EQ(s.exe, fs::canonical(bin + "/pdftex").string()) << fn << s.raw;
            EXPECT_EQ(s.args, (std::vector<std::string>{"pdflatex", "x"}));
        }
    }
}

TEST_F(WatchLib, TrailingColonOfPathIsNotTheWorkingFolder) {
    // pdflatex only in the working folder: the library does not search there, so
    // the start goes on unchanged (the C library then finds it there itself).
    fs::create_symlink(bin + "/pdftex", sb.path("pdflatex"));
    sb.setenv("PATH", "/nonexistent:");
    Shown s = call("execvp", "pdflatex", {"pdflatex", "x"});
    EXPECT_EQ(s.args, (std::vector<std::string>{"pdflatex", "x"})) << s.raw;
    // With an empty element in the middle, the working folder is searched.
    sb.setenv("PATH", "/nonexistent::/usr/bin");
    Shown t = call("execvp", "pdflatex", {"pdflatex", "x"});
    EXPECT_EQ(t.exe, self) << t.raw;
}

TEST_F(WatchLib, OnlyThisLibraryLeavesLdPreload) {
    const std::string lib = QUORVEL_WATCH_LIB;
    struct Case {
        std::string preload;
        std::string after;  // "(unset)": the variable is gone
    } cases[] = {
        {"libm.so.6:" + lib, "libm.so.6"},
        {lib + ":libm.so.6", "libm.so.6"},
        {lib, "(unset)"},
        {"libm.so.6 " + lib + ":libdl.so.2", "libm.so.6:libdl.so.2"},
        {"libm.so.6  libdl.so.2:" + lib, "libm.so.6:libdl.so.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preload);
        sb.setenv("LD_PRELOAD", c.preload);
        Shown s = call("execvp", "pdflatex", {"pdflatex", "x"});
        EXPECT_EQ(s.exe, self) << s.raw;
        EXPECT_EQ(s.preload, c.after);
    }
}

TEST_F(WatchLib, SelfWordsAreCutAtTheSeparator) {
    sb.setenv("QUORVEL_SELF", self + "\x1f\x1f--no-snapshots");
    Shown s = call("execvp", "pdflatex", {"pdflatex"});
    EXPECT_EQ(s.args, (std::vector<std::string>{self, "", "--no-snapshots", "--inner", "--", "pdflatex"}));
}

}  // namespace
