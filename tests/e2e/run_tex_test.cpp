// Running one TeX command through the built program: commands without a main
// file run once in the foreground, exactly as typed; the rest build under the
// document's cache folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace fs = std::filesystem;

namespace {

const char kDoc[] = "\\documentclass{article}\n\\begin{document}\nHello\n\\end{document}\n";

bool has_cache(const e2e::Sandbox& sb) { return fs::exists(sb.cache() + "/quorvel/docs"); }


TEST(RunTex, MissingMainFileRunsOnceInTheForeground) {
    for (const char* engine : {"pdflatex", "lualatex", "xelatex"}) {
        SCOPED_TRACE(engine);
        if (!e2e::have_command(engine)) continue;
        e2e::Sandbox sb;
        e2e::Run r = sb.quorvel({engine, "nosuchfile"}, 120);
        EXPECT_NE(r.code, 0);
        // TeX's own complaint reaches the user, and quorvel adds nothing.
        EXPECT_NE(r.out.find("nosuchfile"), std::string::npos) << r.out;
        EXPECT_TRUE(e2e::own_lines(r).empty());
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(has_cache(sb));
    }
}

TEST(RunTex, TexCodeWithoutInput) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    e2e::Run r = sb.quorvel({"pdflatex", "\\message{quorvel-probe}\\csname @@end\\endcsname"}, 120);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("quorvel: no \\input in the TeX code, so no main file; running without "
                          "snapshots.\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("quorvel-probe"), std::string::npos);
    EXPECT_FALSE(has_cache(sb));

    // With --silent the note is dropped; TeX still runs.
    e2e::Run quiet =
        sb.quorvel({"--silent", "pdflatex", "\\message{quorvel-probe}\\csname @@end\\endcsname"}, 120);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_TRUE(e2e::own_lines(quiet).empty());
    EXPECT_NE(quiet.out.find("quorvel-probe"), std::string::npos);
}

TEST(RunTex, NonUtf8ArgumentsReachTexUnchanged) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    // A file name that is not UTF-8: only the bytes as typed name it.
    sb.write("th\xFFsis.tex", kDoc);
    e2e::Run r = sb.quorvel({"pdflatex", "th\xFFsis"}, 120);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(sb.exists("th\xFFsis.pdf"));
    EXPECT_FALSE(sb.exists("th\xEF\xBF\xBDsis.pdf"));

    // The same through a build of a found main file: the job name's bytes reach TeX.
    sb.write("paper.tex", kDoc);
    e2e::Run built = sb.quorvel({"--no-snapshots", "pdflatex", "-jobname=out\xFE", "paper"}, 120);
    EXPECT_EQ(built.code, 0) << built.out << built.err;
    EXPECT_TRUE(sb.exists("out\xFE.pdf"));
}

TEST(RunTex, AFolderWhosePathIsNotUtf8StillRunsTheCommand) {
    // quorvel cannot track files it cannot name, but TeX and other programs
    // still run there, once and as typed.
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    std::string odd = sb.path("d\xFF");
    fs::create_directories(odd);
    sb.write("d\xFF/thesis.tex", kDoc);
    for (std::vector<std::string> cmd : {std::vector<std::string>{"pdflatex", "-interaction=nonstopmode", "thesis"},
                                         std::vector<std::string>{"sh", "-c", "echo ran > ran.txt"}}) {
        SCOPED_TRACE(cmd[0]);
        std::vector<std::string> argv{"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", odd, QUORVEL_BIN};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        e2e::Run r = sb.run(argv, 120);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(fs::exists(odd + "/thesis.pdf"));
    EXPECT_TRUE(fs::exists(odd + "/ran.txt"));
    EXPECT_FALSE(has_cache(sb));
}

TEST(RunTex, BuildsUnderAPrivateCacheFolder) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    sb.write("thesis.tex", kDoc);
    e2e::Run r = sb.quorvel({"pdflatex", "thesis"}, 120);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(sb.pdf_text("thesis.pdf").find("Hello"), std::string::npos);
    std::vector<fs::path> docs;
    for (auto& e : fs::directory_iterator(sb.cache() + "/quorvel/docs")) docs.push_back(e.path());
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].filename().string().rfind("thesis-", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(docs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(docs[0] / "lock"));
}

TEST(RunTex, WaitsForAnotherBuildOfTheDocument) {
    E2E_REQUIRE("pdflatex");
    e2e::Sandbox sb;
    sb.write("thesis.tex", kDoc);
    ASSERT_EQ(sb.quorvel({"pdflatex", "thesis"}, 120).code, 0);
    fs::path dir = fs::directory_iterator(sb.cache() + "/quorvel/docs")->path();
    // Another process holds the document's lock for a while, as a running build would.
    pid_t holder = e2e::hold_lock(dir / "lock", 2);
    fs::remove(sb.path("thesis.pdf"));  // so the build has work to do
    e2e::Run r = sb.quorvel({"pdflatex", "thesis"}, 120);
    int st = 0;
    waitpid(holder, &st, 0);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("quorvel: another build of thesis.tex is running; waiting for it to "
                          "finish.\n",
                          0),
              0u)
        << r.out;
    EXPECT_TRUE(sb.exists("thesis.pdf"));
}

TEST(RunTex, JobNamesStayInsideTheCacheFolder) {
    E2E_REQUIRE("pdflatex");
    for (std::string job : {"../escape", "sub/x"}) {
        SCOPED_TRACE(job);
        e2e::Sandbox sb;
        sb.write("thesis.tex", kDoc);
        fs::create_directories(sb.path("sub"));
        sb.quorvel({"--no-snapshots", "pdflatex", "-jobname=" + job, "thesis"}, 120);
        // Every file quorvel wrote lies in one folder under docs, but for the
        // library the engine loads to record what it reads.
        std::string docs = sb.cache() + "/quorvel/docs/";
        for (auto& e : fs::recursive_directory_iterator(sb.cache())) {
            if (e.is_directory()) continue;
            std::string p = e.path().string();
            if (e.path().parent_path() == sb.cache() + "/quorvel" &&
                e.path().filename().string().rfind("libquorvelsnap-", 0) == 0)
                continue;
            ASSERT_EQ(p.rfind(docs, 0), 0u) << p;
            EXPECT_EQ(p.find('/', p.find('/', docs.size()) + 1), std::string::npos) << p;
        }
    }
}

}  // namespace

TEST(RunTex, RemovedFilesOfTheLastRunAreMadeAgain) {
    E2E_REQUIRE("pdflatex");
    // What "latexmk -c" or a hand clean removes: the recorder file, the log and the
    // files TeX reads back. A bare run would write them all again (and read no
    // references), so the build is not up to date without them.
    const std::string doc =
        "\\documentclass{article}\n\\begin{document}\n\\tableofcontents\n"
        "\\section{One}\\label{one}\nSee section~\\ref{one}.\n\\end{document}\n";
    for (const char* mode : {"--verbose", "--no-snapshots"}) {
        e2e::Sandbox sb;
        sb.setenv("QUORVEL_SAVE_LIMIT", "0");
        sb.write("thesis.tex", doc);
        ASSERT_EQ(sb.quorvel({mode, "pdflatex", "-interaction=nonstopmode", "thesis"}, 120).code, 0);
        const std::string text = sb.pdf_text("thesis.pdf");
        ASSERT_NE(text.find("See section 1."), std::string::npos) << text;
        for (const char* gone : {"thesis.log", "thesis.fls", "thesis.aux", "thesis.toc"}) {
            SCOPED_TRACE(std::string(mode) + " without " + gone);
            fs::remove(sb.path(gone));
            e2e::Run r = sb.quorvel({mode, "pdflatex", "-interaction=nonstopmode", "thesis"}, 120);
            ASSERT_EQ(r.code, 0) << e2e::dump(r);
            EXPECT_FALSE(e2e::has_line(r, "nothing changed")) << e2e::dump(r);
            EXPECT_TRUE(sb.exists(gone));
            EXPECT_EQ(sb.pdf_text("thesis.pdf"), text);
            e2e::Run again = sb.quorvel({mode, "pdflatex", "-interaction=nonstopmode", "thesis"}, 120);
            EXPECT_TRUE(e2e::has_line(again, "nothing changed")) << e2e::dump(again);
        }
    }
}
