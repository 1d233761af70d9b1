// "quorvel --clean" through the built program: which cache folders it removes,
// its messages and exit codes, the snapshots it stops, and the build lock.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/cache.h"
#include "e2e_util.h"

namespace fs = std::filesystem;

namespace {

// The cache folder quorvel uses for (sandbox folder, job), as the program computes it.
std::string cache_of(const e2e::Sandbox& sb, const std::string& job) {
    const char* old = getenv("XDG_CACHE_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CACHE_HOME", sb.cache().c_str(), 1);
    std::string dir = doc_cache_dir(sb.dir(), job);
    if (saved) setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    return dir;
}

std::string make_cache(const e2e::Sandbox& sb, const std::string& job) {
    std::string dir = cache_of(sb, job);
    fs::create_directories(dir + "/" + job + "-snap");
    std::ofstream(dir + "/lock");
    std::ofstream(dir + "/" + job + "-fallback.json") << "{}";
    return dir;
}

// A process that looks like a snapshot holder of the job's control folder: its
// name begins with "quorvel-snap-" and its environment names the folder.
pid_t fake_holder(const e2e::Sandbox& sb, const std::string& job, int n) {
    std::string ctl = cache_of(sb, job) + "/" + job + "-snap";
    std::string link = sb.cache() + "/quorvel-snap-" + std::to_string(n);
    std::error_code ec;
    fs::create_symlink("/bin/sleep", link, ec);
    pid_t pid = fork();
    if (pid == 0) {
        std::string env = "QUORVEL_CTL=" + ctl;
        char* argv[] = {const_cast<char*>("quorvel-snap-x"), const_cast<char*>("300"), nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        execve(link.c_str(), argv, envp);
        _exit(127);
    }
    // Wait until the kernel shows the new name, so the scan cannot miss it.
    for (int i = 0; i < 200; i++) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("quorvel-snap-", 0) == 0) break;
        usleep(10000);
    }
    return pid;
}

// True when the process was ended by SIGKILL (reaps it).
bool was_killed(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return false;
}

TEST(Clean, SoleFileForms) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // {file} in the message
    };
    const Case cases[] = {
        {{"--clean", "thesis"}, "thesis"},
        {{"--clean", "thesis.tex"}, "thesis.tex"},
        // -q takes the file alone; QUORVEL_ENGINE plays no part.
        {{"-q", "--clean", "thesis"}, "thesis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        e2e::Sandbox sb;
        sb.setenv("QUORVEL_ENGINE", "nosuchtex");
        sb.write("thesis.tex", "x");
        std::string dir = make_cache(sb, "thesis");
        e2e::Run r = sb.quorvel(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "quorvel: removed the cache for " + c.file + ".\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(sb.exists("thesis.tex"));

        e2e::Run again = sb.quorvel(c.args);
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.out, "quorvel: no cache for " + c.file + " in this folder; nothing to remove.\n");
    }
}

TEST(Clean, StopsSnapshotsOfBothCandidates) {
    e2e::Sandbox sb;
    // No "paper.ltx" file: both "paper" and "paper.ltx" are candidates.
    std::string a = make_cache(sb, "paper");
    std::string b = make_cache(sb, "paper.ltx");
    std::string other = make_cache(sb, "other");
    pid_t h1 = fake_holder(sb, "paper", 0);
    pid_t h2 = fake_holder(sb, "paper.ltx", 1);
    pid_t h3 = fake_holder(sb, "other", 2);  // another document's holder stays
    e2e::Run r = sb.quorvel({"--clean", "paper.ltx"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "quorvel: removed the cache for paper.ltx and stopped 2 snapshots.\n");
    EXPECT_TRUE(was_killed(h1));
    EXPECT_TRUE(was_killed(h2));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(kill(h3, 0), 0);

    e2e::Run one = sb.quorvel({"--clean", "other"});
    EXPECT_EQ(one.out, "quorvel: removed the cache for other and stopped 1 snapshot.\n");
    EXPECT_TRUE(was_killed(h3));
}

TEST(Clean, TexCommandForm) {
    E2E_REQUIRE("lualatex");
    e2e::Sandbox sb;
    sb.write("thesis.tex", "x");
    std::string report = make_cache(sb, "report");
    std::string thesis = make_cache(sb, "thesis");
    // Only the job's cache, and the message names the job.
    e2e::Run r = sb.quorvel({"--clean", "lualatex", "-jobname=report", "thesis"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "quorvel: removed the cache for report.\n");
    e2e::Run none = sb.quorvel({"--clean", "lualatex", "-jobname=report", "thesis"});
    EXPECT_EQ(none.out, "quorvel: no cache for report in this folder; nothing to remove.\n");
    EXPECT_FALSE(fs::exists(report));
    EXPECT_TRUE(fs::exists(thesis));

    e2e::Run plain = sb.quorvel({"--clean", "lualatex", "-shell-escape", "thesis"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, "quorvel: removed the cache for thesis.\n");
    EXPECT_FALSE(fs::exists(thesis));
}

TEST(Clean, UsageErrors) {
    E2E_REQUIRE("lualatex");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::string out;
    };
    const Case cases[] = {
        {{"--clean", "lualatex", "-shell-escape"}, 2,
         "quorvel: which document? e.g. quorvel --clean thesis.\n", ""},
        {{"--clean", "nosuchtex", "thesis"}, 2, "quorvel: nosuchtex was not found on your PATH.\n", ""},
        {{"--clean", "lualatex", "-output-directory=out", "thesis"}, 2,
         "quorvel: the TeX option -output-directory is not supported yet.\n", ""},
        {{"--clean", "lualatex", "-interaction"}, 2, "quorvel: -interaction needs a value.\n", ""},
        // One word is the file alone, even when it names an engine.
        {{"--clean", "lualatex"}, 0, "",
         "quorvel: no cache for lualatex in this folder; nothing to remove.\n"},
        // Silent drops the message, not the exit code.
        {{"--silent", "--clean", "thesis"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        e2e::Sandbox sb;
        e2e::Run r = sb.quorvel(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(fs::exists(sb.cache() + "/quorvel/docs"));
    }
}

TEST(Clean, WaitsForTheRunningBuild) {
    e2e::Sandbox sb;
    std::string dir = make_cache(sb, "thesis");
    // Stand in for a running build: hold the document's lock in another process.
    pid_t holder = e2e::hold_lock(dir + "/lock", 2);

    int pid = sb.start_quorvel({"--clean", "thesis"});
    usleep(500000);
    EXPECT_TRUE(fs::exists(dir));  // still held: nothing removed yet
    e2e::Run r = sb.finish(pid, 60);
    int st = 0;
    waitpid(holder, &st, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "quorvel: another build of thesis is running; waiting for it to finish.\n"
              "quorvel: removed the cache for thesis.\n");
    EXPECT_FALSE(fs::exists(dir));
}

// --clean uses the cache only where a build would: with "docs" or the
// document's folder replaced by a link it names that link and locks, stops and
// removes nothing through it.
TEST(Clean, FollowsNoLinkInTheCache) {
    for (const char* where : {"docs", "document"}) {
        SCOPED_TRACE(where);
        e2e::Sandbox sb;
        const std::string dir = make_cache(sb, "thesis");
        fs::remove(dir + "/lock");
        const std::string docs = fs::path(dir).parent_path();
        const std::string elsewhere = sb.path("../elsewhere");
        const std::string linked = std::string(where) == "docs" ? docs : dir;
        fs::create_directories(elsewhere);
        fs::rename(linked, elsewhere + "/" + fs::path(linked).filename().string());
        fs::create_directory_symlink(elsewhere + "/" + fs::path(linked).filename().string(), linked);
        const std::vector<std::string> before = e2e::tree(elsewhere);
        ASSERT_FALSE(before.empty());
        e2e::Run r = sb.quorvel({"--clean", "thesis"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "quorvel: can't use the cache folder " + linked +
                             " (it is a symbolic link); nothing was removed there.\n");
        EXPECT_EQ(e2e::tree(elsewhere), before);
        EXPECT_TRUE(fs::is_symlink(linked));
    }
}

// A folder of another user found in the document's cache stays, with what it
// holds, and is named; the rest of the cache goes.
TEST(Clean, RemovesOnlyTheUsersFolders) {
    if (getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    e2e::Sandbox sb;
    const std::string dir = make_cache(sb, "thesis");
    const std::string ctl = dir + "/thesis-snap";
    std::ofstream(ctl + "/theirs") << "x";
    ASSERT_EQ(chown(ctl.c_str(), 65534, 65534), 0);
    e2e::Run r = sb.quorvel({"--clean", "thesis"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "quorvel: can't use the cache folder " + ctl +
                         " (it belongs to user 65534); nothing was removed there.\n"
                         "quorvel: removed the cache for thesis.\n");
    EXPECT_EQ(e2e::tree(dir), (std::vector<std::string>{ctl, ctl + "/theirs"}));
}

TEST(Clean, AfterARealBuild) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    sb.write("thesis.tex", "\\documentclass{article}\n\\begin{document}\nHi\n\\end{document}\n");
    e2e::Run build = sb.quorvel({"--no-snapshots", "pdflatex", "thesis"});
    ASSERT_EQ(build.code, 0) << build.out << build.err;
    std::string dir = cache_of(sb, "thesis");
    ASSERT_TRUE(fs::is_directory(dir));
    e2e::Run r = sb.quorvel({"--clean", "thesis"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "quorvel: removed the cache for thesis.\n");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(sb.exists("thesis.pdf"));  // the document's own files stay
}

}  // namespace
