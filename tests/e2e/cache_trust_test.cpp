// The cache is the user's alone: folders another user made or can change,
// files in it that are no regular files of the user's own (pipes, links), a
// state that names other processes, pipes replaced under the holders, and the
// environment that the programs TeX starts get to see.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "doc_build.h"
#include "e2e_util.h"
#include "json/json.h"
#include "sha256/sha256.h"
#include "snapshot/launch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::dump;
using e2e::has_line;
using e2e::mode_of;

constexpr uid_t kOther = 65534;  // nobody

// A report of two \include'd chapters, built with pdflatex and snapshots.
class Doc : public e2e::DocBuild {
public:
    Doc() : DocBuild("pdflatex", "doc") {
        sb().write("doc.tex",
                   "\\documentclass{report}\n\\begin{document}\n\\include{ch1}\n\\include{ch2}\n\\end{document}\n");
        sb().write("ch1.tex", "\\chapter{One}\nWORDONE\n");
        sb().write("ch2.tex", "\\chapter{Two}\nWORDTWO\n");
        sb().setenv("QUORVEL_SAVE_LIMIT", "0");
    }
    bool shows(const std::string& word) { return sb().pdf_text("doc.pdf").find(word) != std::string::npos; }
    std::string root() { return sb().cache() + "/quorvel"; }
};

std::string odd_line(const std::string& path, const std::string& what) {
    return path + " in quorvel's cache is " + what + ", not a regular file of yours; quorvel does not use it.";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name the snapshot library is installed under.
std::string snap_library_name() {
    return "libquorvelsnap-" + sha256_hex(slurp(QUORVEL_SNAP_LIB)).substr(0, 12) + ".so";
}

// The command line, run as the other user.
std::vector<std::string> as_other(std::vector<std::string> argv) {
    std::vector<std::string> all{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Acting as another user needs root and setpriv.
bool can_act_as_other() { return getuid() == 0 && e2e::have_command("setpriv"); }

// The sandbox's cache folder (XDG_CACHE_HOME), made reachable for the other user.
std::string reachable_cache(Doc& d) {
    EXPECT_EQ(chmod(fs::path(d.sb().cache()).parent_path().c_str(), 0711), 0);
    return d.sb().cache();
}

// ---- Another user must not get in ------------------------------------------

// A user who made quorvel's folder first in a shared cache folder, open to
// all, with a library of the right name and size in it, runs nothing as the
// builder: the folder is named with why, and the build goes on without it.
TEST(CacheTrust, ACacheFolderAnotherUserMadeIsNotUsed) {
    if (!can_act_as_other()) GTEST_SKIP() << "acting as another user needs root and setpriv";
    Doc d;
    const std::string shared = reachable_cache(d);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string theirs = d.root();
    e2e::Run mk = d.sb().run(as_other({"sh", "-c", "mkdir -m 0777 \"$0\" \"$0/docs\"", theirs}));
    ASSERT_EQ(mk.code, 0) << dump(mk);
    ASSERT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms::all);
    // Their library: the real one with one byte changed, so of the very size.
    std::string planted = slurp(QUORVEL_SNAP_LIB);
    planted.back() ^= 1;
    const std::string lib = theirs + "/" + snap_library_name();
    std::ofstream(lib, std::ios::binary) << planted;
    ASSERT_EQ(chown(lib.c_str(), kOther, kOther), 0);
    const std::vector<std::string> before = e2e::tree(theirs);

    for (int i = 0; i < 2; i++) {
        e2e::Run r = d.build();
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(e2e::count_lines(r, "can't use the cache folder " + theirs +
                                          " (it belongs to user 65534); building without it."),
                  1)
            << dump(r);
        EXPECT_TRUE(d.shows("WORDTWO")) << dump(r);
    }
    EXPECT_EQ(e2e::tree(theirs), before) << "nothing was written into their folder";
    EXPECT_EQ(slurp(lib), planted);
    EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms::all) << "their folder was changed";
}

// A link at the cache root is followed only when it is the user's own, and
// the folder it names is never made private: another user's link there, in a
// folder open to all (sticky or not: this kernel may not guard links), is
// named with its owner; the folder it names (the user's home, say) keeps its
// mode and what it holds, and --clean removes nothing in it.
TEST(CacheTrust, OnlyTheUsersOwnLinkAtTheCacheRootIsFollowed) {
    if (!can_act_as_other()) GTEST_SKIP() << "acting as another user needs root and setpriv";
    for (mode_t open : {mode_t(0777), mode_t(01777)}) {
        SCOPED_TRACE(open);
        Doc d;
        const std::string shared = reachable_cache(d);
        const std::string home = d.sb().path("../home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chmod(home.c_str(), 0755), 0);

        // The user's own link, in the user's own folder: the cache lives where it leads.
        ASSERT_EQ(symlink(home.c_str(), d.root().c_str()), 0);
        e2e::Run r = d.build();
        ASSERT_EQ(r.code, 0) << dump(r);
        EXPECT_FALSE(has_line(r, "can't use")) << dump(r);
        EXPECT_TRUE(fs::is_directory(home + "/docs"));
        EXPECT_EQ(mode_of(home), 0755u) << "the folder the link names was chmod-ed";
        const std::vector<std::string> kept = e2e::tree(home);

        // Another user's link in its place.
        ASSERT_EQ(chmod(shared.c_str(), open), 0);
        ASSERT_EQ(unlink(d.root().c_str()), 0);
        e2e::Run ln = d.sb().run(as_other({"ln", "-s", home, d.root()}));
        ASSERT_EQ(ln.code, 0) << dump(ln);
        d.edit("ch2.tex", "WORDTWO", "WORDTWO-EDITED");
        r = d.build();
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(e2e::count_lines(r, "can't use the cache folder " + d.root() +
                                          " (it is a symbolic link of user 65534); building without it."),
                  1)
            << dump(r);
        EXPECT_TRUE(d.shows("WORDTWO-EDITED")) << dump(r);
        e2e::Run clean = d.sb().quorvel({"--clean", "doc"});
        EXPECT_EQ(clean.code, 0) << dump(clean);
        EXPECT_EQ(clean.out, "quorvel: can't use the cache folder " + d.root() +
                                 " (it is a symbolic link of user 65534); nothing was removed there.\n");
        EXPECT_EQ(e2e::tree(home), kept);
        EXPECT_EQ(mode_of(home), 0755u);
    }
}

// A folder on the way to the cache that others can write to lets them swap
// the cache for one of theirs between any check and any use: such a cache is
// not used, and the folder is named; with the sticky bit, the user's own
// cache in it is safe and is used.
TEST(CacheTrust, AFolderOthersCanWriteToOnTheWayToTheCacheIsNotUsed) {
    for (mode_t mode : {mode_t(0777), mode_t(0757), mode_t(01777)}) {
        SCOPED_TRACE(mode);
        Doc d;
        const std::string shared = d.sb().cache() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        d.sb().setenv("XDG_CACHE_HOME", shared + "/mine");
        e2e::Run r = d.build();
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_TRUE(d.shows("WORDTWO")) << dump(r);
        const std::string refused =
            "can't use the cache folder " + shared + " (other users can write to it); building without it.";
        if (mode & S_ISVTX) {
            EXPECT_FALSE(has_line(r, "can't use")) << dump(r);
            EXPECT_EQ(d.build().out, "quorvel: nothing changed; the output is up to date.\n");
        } else {
            EXPECT_TRUE(has_line(r, refused)) << dump(r);
            EXPECT_TRUE(fs::is_empty(shared)) << "something was made in the open folder";
        }
    }
}

// The race itself: another user exchanges the user's cache folder with one of
// theirs, holding libraries of quorvel's names, every 20 ms while the user
// builds. In a folder without the sticky bit the exchanges work but the cache
// is not used, so their library never loads and nothing is written into their
// folder; with the sticky bit no exchange works and the cache is used.
TEST(CacheTrust, AnotherUserSwappingTheCacheNeverGetsTheirLibraryLoaded) {
    if (!can_act_as_other()) GTEST_SKIP() << "acting as another user needs root and setpriv";
    for (mode_t open : {mode_t(0777), mode_t(01777)}) {
        SCOPED_TRACE(open);
        Doc d;
        const std::string shared = reachable_cache(d);
        // The user's cache, made while the folder was the user's alone.
        ASSERT_EQ(d.build().code, 0);
        ASSERT_EQ(chmod(shared.c_str(), open), 0);
        const std::string theirs = shared + "/theirs";
        ASSERT_EQ(d.sb().run(as_other({"mkdir", "-m", "0755", theirs})).code, 0);
        std::vector<std::string> planted;
        for (const std::string& name : list_dir_sorted(d.root())) {
            if (name.rfind("lib", 0) != 0) continue;
            ASSERT_EQ(d.sb().run(as_other({"cp", QUORVEL_MARKER_LIB, theirs + "/" + name})).code, 0);
            planted.push_back(theirs + "/" + name);
        }
        ASSERT_FALSE(planted.empty());
        const std::string mark = d.sb().path("../mark");
        d.sb().setenv("QUORVEL_TEST_MARK", mark);

        const std::string counts = d.sb().path("../swaps");
        pid_t swapper = 0;
        {
            std::vector<std::string> argv = as_other({QUORVEL_SWAPPER, d.root(), theirs, "20"});
            std::vector<char*> a;
            for (std::string& w : argv) a.push_back(w.data());
            a.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, counts.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(posix_spawnp(&swapper, "setpriv", &fa, nullptr, a.data(), environ), 0);
            posix_spawn_file_actions_destroy(&fa);
        }
        for (int i = 0; i < 6; i++) {
            d.edit("ch2.tex", "WORDTWO", "WORDTWO" + std::to_string(i));
            e2e::Run r = d.sb().quorvel(d.args(), 120);
            EXPECT_EQ(r.code, 0) << dump(r);
            EXPECT_TRUE(d.shows("WORDTWO" + std::to_string(i))) << dump(r);
            // Theirs is refused as theirs when it stands at the name at that moment.
            const bool refused =
                has_line(r, "can't use the cache folder " + shared +
                                " (other users can write to it); building without it.") ||
                has_line(r, "can't use the cache folder " + d.root() + " (it belongs to user 65534); building without it.");
            EXPECT_EQ(refused, !(open & S_ISVTX)) << dump(r);
            EXPECT_EQ(has_line(r, "can't use"), refused) << dump(r);
        }
        kill(swapper, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
        long worked = -1, tried = -1;
        std::istringstream(slurp(counts)) >> worked >> tried;
        EXPECT_GT(tried, 0);
        if (open & S_ISVTX) {
            EXPECT_EQ(worked, 0) << "the sticky bit let them exchange the user's folder";
        } else {
            EXPECT_GT(worked, 0) << "the race was not run";
        }
        EXPECT_FALSE(fs::exists(mark)) << "their library was loaded: " << slurp(mark);
        // Their folder, under whichever name it ended, holds only what they put there.
        std::string now_theirs = theirs;
        struct stat st;
        if (stat(theirs.c_str(), &st) == 0 && st.st_uid != kOther) now_theirs = d.root();
        std::vector<std::string> found;
        for (const std::string& name : list_dir_sorted(now_theirs)) found.push_back(theirs + "/" + name);
        EXPECT_EQ(found, planted);
    }
}

// Each folder quorvel uses under the cache root, taken over by another user
// after a build, is named and not used; the document still builds.
TEST(CacheTrust, EveryFolderOfTheCacheMustBeTheUsers) {
    if (getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    struct Case {
        const char* name;
        bool snapshots_only;  // only the snapshots go; the plain build keeps the document's cache
    } cases[] = {{"root", false}, {"docs", false}, {"document", false}, {"control", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d;
        ASSERT_EQ(d.build().code, 0);
        const std::string control = d.control();
        const std::string document = fs::path(control).parent_path();
        const std::string folder = std::string(c.name) == "root"     ? d.root()
                                   : std::string(c.name) == "docs"   ? d.root() + "/docs"
                                   : std::string(c.name) == "document" ? document
                                                                       : control;
        ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        const std::string state = slurp(control + "/state.json");
        d.edit("ch2.tex", "WORDTWO", "WORDTWO-EDITED");
        e2e::Run r = d.build();
        EXPECT_EQ(r.code, 0) << dump(r);
        const std::string said =
            c.snapshots_only
                ? "snapshots unavailable (the folder " + folder +
                      " cannot hold snapshots: it belongs to user 65534); building without them."
                : "can't use the cache folder " + folder + " (it belongs to user 65534); building without it.";
        EXPECT_TRUE(has_line(r, said)) << dump(r);
        EXPECT_FALSE(has_line(r, "pass 1 (resumed")) << dump(r);
        EXPECT_TRUE(d.shows("WORDTWO-EDITED")) << dump(r);
        EXPECT_EQ(slurp(control + "/state.json"), state) << "the snapshots' state was written";
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::all);
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);  // so the sandbox can be removed as usual
    }
}

// A state.json names holders by pid and start time, which anyone can read: a
// record of another process of the user's (planted, or stale with a reused
// pid) never gets it killed when the build drops the snapshots after a change.
TEST(CacheTrust, AStateNamingAnotherProcessKillsNothing) {
    Doc d;
    ASSERT_EQ(d.build().code, 0);
    pid_t victim = 0;
    const char* argv[] = {"sleep", "300", nullptr};
    ASSERT_EQ(posix_spawnp(&victim, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::optional<std::string> start;
    for (int i = 0; i < 100 && (!start || !process_start_time(victim)); i++) {
        usleep(10000);
        start = process_start_time(victim);
    }
    ASSERT_TRUE(start);
    const std::string state_path = d.control() + "/state.json";
    std::optional<JsonValue> state = json_parse_document(slurp(state_path));
    ASSERT_TRUE(state);
    JsonValue* holders = nullptr;
    for (JsonMember& m : state->members)
        if (m.key == "holders") holders = &m.value;
    ASSERT_TRUE(holders && holders->is_object());
    holders->members.push_back({"9", JsonValue::make_array({json_number_from_i64(victim), JsonValue::make_string(*start)})});
    std::ofstream(state_path) << json_to_string(*state);

    d.edit("ch1.tex", "WORDONE", "WORDONE-EDITED");
    e2e::Run r = d.build();
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_TRUE(d.shows("WORDONE-EDITED")) << dump(r);
    EXPECT_EQ(kill(victim, 0), 0) << "the process the state named was killed";
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0);
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
}

// Files quorvel writes in the cache are new private files renamed into place:
// one found open to others (a umask of 0) does not stay so, nor keeps its inode.
TEST(CacheTrust, FilesAreWrittenPrivateWhateverTheUmask) {
    const mode_t old_umask = umask(0);
    Doc d;
    ASSERT_EQ(d.build().code, 0);
    ASSERT_EQ(d.build({"--no-snapshots"}).code, 0);
    const std::string control = d.control();
    const std::string document = fs::path(control).parent_path();
    const std::string state = control + "/state.json";
    ASSERT_EQ(chmod(state.c_str(), 0666), 0);
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    const ino_t before = st.st_ino;
    d.edit("ch2.tex", "WORDTWO", "WORDTWO-EDITED");
    e2e::Run r = d.build();
    EXPECT_EQ(r.code, 0) << dump(r);
    umask(old_umask);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    for (const std::string& f :
         {state, control + "/used", control + "/quorvelpause", control + "/ck000/meta.json", control + "/ck000/term",
          document + "/lock", document + "/doc.quorvel.tex", document + "/doc-fallback.json"}) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    // The folders are private, and nothing there is writable by others, not
    // even what TeX wrote (the cached format).
    for (const std::string& f : {d.root(), d.root() + "/docs", document, control}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
    for (const std::string& f : e2e::tree(d.root())) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, getuid()) << f;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 022, 0u) << f;
        }
    }
}

// ---- A link or a pipe where quorvel writes -----------------------------------

// A named pipe or a symbolic link at any file quorvel reads or writes in the
// cache neither hangs the build nor reaches another file: the build names it,
// replaces it where it writes, and gives the right PDF.
TEST(CacheTrust, APipeOrALinkAtAnyCacheFileIsNamedAndReplaced) {
    struct Case {
        const char* file;  // in the control folder, or with a leading "../" in the document's cache folder
        bool plain;        // the plain build's file: built with --no-snapshots
    } files[] = {{"state.json", false}, {"used", false},       {"live", false},           {"quorvelpause", false},
                 {"../lock", false},    {"../doc.quorvel.tex", false}, {"../doc-fallback.json", true}};
    for (const char* kind : {"a named pipe", "a symbolic link"}) {
        for (const Case& c : files) {
            SCOPED_TRACE(std::string(kind) + " at " + c.file);
            Doc d;
            const std::vector<std::string> opts = c.plain ? std::vector<std::string>{"--no-snapshots"}
                                                          : std::vector<std::string>{};
            ASSERT_EQ(d.build(opts).code, 0);
            const std::string path = fs::path(d.control() + "/" + c.file).lexically_normal();
            d.sb().write("victim.txt", "keep me\n");
            fs::remove(path);
            if (std::string(kind) == "a named pipe")
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            else
                fs::create_symlink(d.sb().path("victim.txt"), path);
            d.edit("ch2.tex", "WORDTWO", "WORDTWO-EDITED");
            e2e::Run r = d.sb().quorvel(d.args(opts), 120);
            ASSERT_FALSE(r.timed_out) << dump(r);
            EXPECT_EQ(r.code, 0) << dump(r);
            EXPECT_TRUE(has_line(r, odd_line(path, kind))) << dump(r);
            EXPECT_TRUE(d.shows("WORDTWO-EDITED")) << dump(r);
            EXPECT_EQ(d.sb().read("victim.txt"), "keep me\n");
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "still not a regular file";
            }
        }
    }
}

// The holders write their continuations' output to "out" and read their
// commands from their own pipes. With "out" removed, or replaced by a new pipe
// or a link, a resume would die writing to a pipe nobody reads: the holders
// are ended and the build runs in full, saying why; the next builds resume.
TEST(CacheTrust, HoldersWhosePipesWereReplacedAreEndedAndTheBuildRunsInFull) {
    for (const char* how : {"removed", "a new pipe", "a link", "cmd1 removed"}) {
        SCOPED_TRACE(how);
        Doc d;
        ASSERT_EQ(d.build().code, 0);
        const std::map<int, int> old_holders = d.holders();
        ASSERT_FALSE(old_holders.empty());
        const std::string control = d.control();
        const std::string out = control + "/out";
        std::string changed = out;
        if (std::string(how) == "cmd1 removed") {
            changed = control + "/cmd1";
            fs::remove(changed);
        } else {
            fs::remove(out);
            if (std::string(how) == "a new pipe") {
                ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
            }
            if (std::string(how) == "a link") {
                ASSERT_EQ(mkfifo(d.sb().path("elsewhere").c_str(), 0600), 0);
                fs::create_symlink(d.sb().path("elsewhere"), out);
            }
        }
        d.edit("ch2.tex", "WORDTWO", "WORDTWO-EDITED");
        e2e::Run r = d.sb().quorvel(d.args({"-v"}), 120);
        ASSERT_FALSE(r.timed_out) << dump(r);
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_TRUE(d.shows("WORDONE") && d.shows("WORDTWO-EDITED")) << dump(r);
        const std::string pipe_word = std::string(how) == "cmd1 removed" ? "the pipe snapshot 1 reads"
                                                                         : "the pipe the snapshots write to";
        EXPECT_TRUE(has_line(r, changed + " is not " + pipe_word + "; full run, no time saved")) << dump(r);
        for (auto [n, pid] : old_holders) EXPECT_TRUE(e2e::wait_gone(pid, 5)) << "holder " << n << " is left";

        d.edit("ch2.tex", "WORDTWO-EDITED", "WORDTWO-AGAIN");
        r = d.build({"-v"});
        EXPECT_EQ(r.code, 0) << dump(r);
        EXPECT_TRUE(has_line(r, "pass 1 (resumed")) << dump(r);
        EXPECT_TRUE(d.shows("WORDTWO-AGAIN")) << dump(r);
    }
}

// ---- What the programs TeX starts see --------------------------------------

// A document whose shell escape, after the first chapter, writes what it sees
// of its environment to env.txt.
class EnvDoc : public Doc {
public:
    EnvDoc() {
        sb().write("doc.tex",
                   "\\documentclass{report}\n\\begin{document}\nWORDS\n\\include{ch1}\n"
                   "\\immediate\\write18{env > env.txt}\n\\end{document}\n");
        sb().setenv("GLIBC_TUNABLES", "", true);
    }
    // The value of a variable in env.txt; none when it is not there.
    std::optional<std::string> seen(const std::string& name) {
        std::string text = "\n" + sb().read("env.txt");
        size_t at = text.find("\n" + name + "=");
        if (at == std::string::npos) return std::nullopt;
        at += name.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    }
};

// A shell escape of a snapshot build gets the user's own GLIBC_TUNABLES (or
// none), not the setting quorvel adds for the engine.
TEST(CacheTrust, ShellEscapesGetTheUsersOwnGlibcTunables) {
    EnvDoc d;
    e2e::Run r = d.build({}, {"-shell-escape"});
    ASSERT_EQ(r.code, 0) << dump(r);
    ASSERT_TRUE(d.sb().exists("env.txt")) << dump(r);
    EXPECT_EQ(d.seen("GLIBC_TUNABLES"), std::nullopt) << d.sb().read("env.txt");
    EXPECT_EQ(d.seen("QUORVEL_CTL"), std::nullopt);

    // The user's own value, also in a continuation of a snapshot.
    d.sb().setenv("GLIBC_TUNABLES", "glibc.malloc.perturb=0");
    for (const char* opt : {"-f", "-v"}) {
        fs::remove(d.sb().path("env.txt"));
        d.edit("ch1.tex", "WORDONE", std::string("WORDONE") + opt);
        r = d.build({opt}, {"-shell-escape"});
        ASSERT_EQ(r.code, 0) << dump(r);
        EXPECT_EQ(d.seen("GLIBC_TUNABLES"), "glibc.malloc.perturb=0") << opt << "\n" << dump(r);
    }
    EXPECT_TRUE(has_line(r, "pass 1 (resumed")) << dump(r);
}

// Under another build program, TeX and what it starts never see the run report.
TEST(CacheTrust, ShellEscapesOfInnerRunsDoNotSeeTheRunReport) {
    for (const char* opt : {"-v", "--no-snapshots"}) {
        SCOPED_TRACE(opt);
        EnvDoc d;
        e2e::Run r = d.sb().quorvel({opt, "sh", "-c", "pdflatex -interaction=nonstopmode -shell-escape doc"});
        ASSERT_EQ(r.code, 0) << dump(r);
        ASSERT_TRUE(d.sb().exists("env.txt")) << dump(r);
        EXPECT_EQ(d.seen("QUORVEL_REPORT"), std::nullopt) << d.sb().read("env.txt");
        EXPECT_EQ(d.seen("GLIBC_TUNABLES"), std::nullopt);
        EXPECT_NE(r.out.find("sh took "), std::string::npos) << dump(r);
        EXPECT_NE(r.out.find("ran TeX 1 time: 1 "), std::string::npos) << dump(r);
    }
}

}  // namespace
