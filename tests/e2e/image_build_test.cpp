// The preamble snapshot on disk through the built program with the real
// engines: saved in the background after a build, restored when its holders
// have ended, and refused with its reason, for a fresh build, whenever it
// can't serve.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doc_build.h"
#include "e2e_util.h"
#include "snap_driver.h"
#include "common/files.h"
#include "snapshot/launch.h"

namespace fs = std::filesystem;

namespace {

using e2e::count_lines;
using e2e::has_line;
using e2e::mode_of;

const char kReport[] =
    "\\documentclass{report}\n"
    "\\usepackage{local}\n"
    "\\usepackage{hyperref}\n"
    "\\begin{document}\n"
    "\\tableofcontents\n"
    "\\include{ch1}\n"
    "\\include{ch2}\n"
    "\\include{ch3}\n"
    "Closing words WORDBODY.\n"
    "\\end{document}\n";

using e2e::Engine;

using e2e::dump;

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The first word of a status line ("" for none).
std::string first_word(const std::string& s) {
    std::vector<std::string> w = words(s);
    return w.empty() ? "" : w[0];
}

// A report of three \include'd chapters in a sandbox of its own.
class Report : public e2e::DocBuild {
public:
    explicit Report(std::string engine) : DocBuild(std::move(engine), "report") {
        sb().write("report.tex", kReport);
        sb().write("local.sty", "\\newcommand\\localword{OLDWORD}\n");
        sb().write("ch1.tex", "\\chapter{One}\\label{one}\nFirst chapter, \\localword, before~\\ref{three}.\n");
        sb().write("ch2.tex", "\\chapter{Two}\nSecond chapter.\n");
        sb().write("ch3.tex", "\\chapter{Three}\\label{three}\nThird chapter WORDTHREE.\n");
    }

    std::string image(const std::string& job = "") { return control(job) + "/ck000.img"; }

    // The status of the background save, once it is there.
    std::string saved(const std::string& job = "", int timeout_s = 60) {
        std::string status = image(job) + ".status";
        for (int i = 0; i < timeout_s * 50; i++) {
            if (fs::exists(status)) return snapdrv::slurp(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // A first build that asks for no save, and the save of the next one held
    // at its last step: certain to run beside what follows.
    int build_with_held_save() {
        sb().setenv("QUORVEL_SAVE_LIMIT", "0");
        EXPECT_EQ(build().code, 0);
        sb().setenv("QUORVEL_SAVE_LIMIT", "", true);
        const int lock = hold_save();
        e2e::Run asked = build();  // up to date, and asks holder 0 for its image
        EXPECT_EQ(asked.code, 0) << dump(asked);
        return lock;
    }

    // The bytes a bare engine run of the same sources gives (the PDF, or
    // XeTeX's XDV), and the text of its PDF.
    std::pair<std::string, std::string> bare_output(bool xdv) {
        std::vector<std::string> bare{engine_, "-interaction=nonstopmode", job_};
        if (xdv) bare.insert(bare.begin() + 1, "-no-pdf");
        EXPECT_EQ(sb().run(bare).code, 0);
        if (xdv) {
            EXPECT_EQ(sb().run({"xdvipdfmx", "-q", job_ + ".xdv"}).code, 0);
        }
        return {sb().read(job_ + (xdv ? ".xdv" : ".pdf")), sb().pdf_text(job_ + ".pdf")};
    }

    // A process's children, ended ones that nobody reaped included.
    static std::vector<std::string> children(int pid) {
        return words(snapdrv::slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    }
};

class ImageBuild : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override { E2E_REQUIRE(GetParam().name); }
};

TEST_P(ImageBuild, ThePreambleSnapshotOutlivesItsHolders) {
    Report r(GetParam().name);
    ASSERT_EQ(r.build().code, 0);
    std::vector<std::string> status = words(r.saved());
    ASSERT_EQ(status.size(), 4u) << "no image saved";
    ASSERT_EQ(status[0], "ok");
    EXPECT_LE(std::stoll(status[1]), 20000000);
    EXPECT_EQ(mode_of(r.image()), 0600u);
    EXPECT_EQ(mode_of(r.control()), 0700u);

    e2e::Run again = r.build({"-v"});
    ASSERT_EQ(again.code, 0) << dump(again);
    EXPECT_TRUE(has_line(again, "preamble snapshot saved on disk (")) << dump(again);
    EXPECT_TRUE(has_line(again, "nothing changed; the output is up to date.")) << dump(again);

    // A reboot ends every holder; a body edit then restores the preamble from disk.
    r.reboot();
    r.edit("report.tex", "WORDBODY", "WORDBODY-EDITED");
    e2e::Run restored = r.build({"-v"});
    ASSERT_EQ(restored.code, 0) << dump(restored);
    EXPECT_TRUE(has_line(restored, "restored the preamble snapshot from disk (")) << dump(restored);
    EXPECT_TRUE(has_line(restored, "pass 1 (resumed from the preamble snapshot, ")) << dump(restored);
    EXPECT_EQ(count_lines(restored, "pass "), 1) << dump(restored);
    EXPECT_NE(r.sb().pdf_text("report.pdf").find("WORDBODY-EDITED"), std::string::npos);

    // The restored process is holder 0 now, and later snapshots resume as usual.
    std::map<int, int> holders = r.holders();
    ASSERT_EQ(holders.size(), 4u);
    int restored_holder = holders.at(0);
    r.edit("ch3.tex", "WORDTHREE", "WORDTHREE-EDITED");
    e2e::Run three = r.build({"-v"});
    ASSERT_EQ(three.code, 0) << dump(three);
    EXPECT_TRUE(has_line(three, "pass 1 (resumed before ch3.tex, ")) << dump(three);
    EXPECT_EQ(r.holders().at(0), restored_holder);
    // Its image was not asked for again.
    EXPECT_EQ(words(snapdrv::slurp(r.image() + ".status")), status);
    // A second body edit resumes the restored holder 0 again.
    r.edit("report.tex", "WORDBODY-EDITED", "WORDBODY-AGAIN");
    e2e::Run body = r.build({"-v"});
    ASSERT_EQ(body.code, 0) << dump(body);
    EXPECT_TRUE(has_line(body, "pass 1 (resumed from the preamble snapshot, ")) << dump(body);
    EXPECT_FALSE(has_line(body, "restored the preamble")) << dump(body);
    EXPECT_EQ(r.holders().at(0), restored_holder);

    // The same bytes as a bare engine run of these sources; the same text as a
    // build without snapshots (whose cached preamble format numbers pdfTeX's
    // fonts otherwise).
    const char* out = GetParam().xdv ? "report.xdv" : "report.pdf";
    std::string resumed = r.sb().read(out), resumed_text = r.sb().pdf_text("report.pdf");
    ASSERT_FALSE(resumed.empty());
    auto [bare, bare_text] = r.bare_output(GetParam().xdv);
    EXPECT_TRUE(bare == resumed) << out << " differs from a bare run's";
    EXPECT_EQ(bare_text, resumed_text);
    e2e::Run plain = r.sb().quorvel(r.args({"--no-snapshots"}));
    ASSERT_EQ(plain.code, 0) << dump(plain);
    EXPECT_EQ(r.sb().pdf_text("report.pdf"), resumed_text);
}

// A document that typesets its own source and prints its checksum reads the
// main file itself, never the wrapper that TeX's own input stream reads: on a
// first build, a resume and a restore from disk alike.
TEST_P(ImageBuild, ADocumentThatReadsItsOwnMainFileSeesTheFileItself) {
    Report r(GetParam().name);
    r.sb().write("report.tex",
                 "\\documentclass{report}\n\\usepackage{local,verbatim,pdftexcmds}\n\\begin{document}\n"
                 "\\makeatletter Sum \\pdf@filemdfivesum{\\jobname.tex}.\\makeatother\n"
                 "\\verbatiminput{\\jobname.tex}\n\\include{ch1}\n\\include{ch2}\nWORDBODY\n\\end{document}\n");
    const char* out = GetParam().xdv ? "report.xdv" : "report.pdf";
    auto same_as_bare = [&](const char* when) {
        std::string built = r.sb().read(out), text = r.sb().pdf_text("report.pdf");
        ASSERT_FALSE(built.empty()) << when;
        EXPECT_EQ(text.find("quorvelpause"), std::string::npos) << when << ": " << text;
        auto [bare, bare_text] = r.bare_output(GetParam().xdv);
        EXPECT_EQ(bare_text, text) << when;
        EXPECT_TRUE(bare == built) << when << ": " << out << " differs from a bare run's";
    };
    ASSERT_EQ(r.build().code, 0);
    same_as_bare("first build");
    ASSERT_EQ(words(r.saved())[0], "ok");

    r.edit("report.tex", "WORDBODY", "WORDBODY-EDITED");
    e2e::Run resumed = r.build({"-v"});
    ASSERT_EQ(resumed.code, 0) << dump(resumed);
    EXPECT_TRUE(has_line(resumed, "pass 1 (resumed from the preamble snapshot, ")) << dump(resumed);
    same_as_bare("resumed");

    r.reboot();
    r.edit("report.tex", "WORDBODY-EDITED", "WORDBODY-AGAIN");
    e2e::Run restored = r.build({"-v"});
    ASSERT_EQ(restored.code, 0) << dump(restored);
    EXPECT_TRUE(has_line(restored, "restored the preamble snapshot from disk (")) << dump(restored);
    same_as_bare("restored");
}

INSTANTIATE_TEST_SUITE_P(Engines, ImageBuild,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         e2e::engine_name);

// ---- with pdflatex: the limits, the refusals and the failures ----

class ImageBuildPdf : public testing::Test {
protected:
    void SetUp() override { E2E_REQUIRE("pdflatex"); }
};

TEST_F(ImageBuildPdf, TheSizeLimit) {
    {
        Report r("pdflatex");
        r.sb().setenv("QUORVEL_SAVE_LIMIT", "0");
        ASSERT_EQ(r.build().code, 0);
        e2e::Run again = r.build({"-v"});
        EXPECT_FALSE(has_line(again, "preamble snapshot")) << dump(again);
        EXPECT_FALSE(fs::exists(r.image() + ".status"));
        EXPECT_FALSE(fs::exists(r.image()));
    }
    {
        // Refused, and a file the preamble reads changes before a build has told
        // so: the fresh pass's new holder 0 of the same preamble is not asked.
        Report r("pdflatex");
        r.sb().setenv("QUORVEL_SAVE_LIMIT", "1");
        ASSERT_EQ(r.build().code, 0);
        ASSERT_EQ(first_word(r.saved()), "big");
        r.sb().write("local.sty", "\\newcommand\\localword{NEWWORD}\n");
        e2e::Run fresh = r.build({"-v"});
        ASSERT_EQ(fresh.code, 0) << dump(fresh);
        EXPECT_TRUE(has_line(fresh, "pass 1 (full run, ")) << dump(fresh);
        EXPECT_EQ(r.saved("", 3), "");
    }
    Report r("pdflatex");
    r.sb().setenv("QUORVEL_SAVE_LIMIT", "1");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "big");
    e2e::Run told = r.build({"-v"});
    ASSERT_EQ(told.code, 0) << dump(told);
    EXPECT_TRUE(has_line(told, "preamble snapshot not saved on disk (~")) << dump(told);
    EXPECT_TRUE(has_line(told, "the limit is 1MB).") || told.out.find("the limit is 1MB).") != std::string::npos)
        << dump(told);
    // Told once; and nothing asks again within the same limit.
    r.edit("ch3.tex", "WORDTHREE", "WORDTHREE-EDITED");
    e2e::Run quiet = r.build({"-v"});
    ASSERT_EQ(quiet.code, 0) << dump(quiet);
    EXPECT_FALSE(has_line(quiet, "preamble snapshot")) << dump(quiet);
    EXPECT_FALSE(fs::exists(r.image() + ".status"));
    // A file the preamble reads changes: a fresh pass, whose new holder 0 of the
    // same preamble is not asked either (a refusal comes within a second).
    r.sb().write("local.sty", "\\newcommand\\localword{NEWWORD}\n");
    e2e::Run fresh = r.build({"-v"});
    ASSERT_EQ(fresh.code, 0) << dump(fresh);
    EXPECT_TRUE(has_line(fresh, "pass 1 (full run, ")) << dump(fresh);
    EXPECT_EQ(r.saved("", 3), "");
    // More room: asked again, and saved.
    r.sb().setenv("QUORVEL_SAVE_LIMIT", "50");
    ASSERT_EQ(r.build().code, 0);
    EXPECT_EQ(first_word(r.saved()), "ok");
    EXPECT_TRUE(has_line(r.build({"-v"}), "preamble snapshot saved on disk ("));
}

TEST_F(ImageBuildPdf, AnImageThatCannotServeMakesAFreshBuildWithItsReason) {
    Report r("pdflatex");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "ok");
    const std::string good = snapdrv::slurp(r.image());
    ASSERT_GT(good.size(), 10000u);
    // Another document's image, made in the same folder.
    r.sb().write("other.tex", kReport);
    ASSERT_EQ(r.sb().quorvel({"pdflatex", "-interaction=nonstopmode", "other"}).code, 0);
    ASSERT_EQ(first_word(r.saved("other")), "ok");
    const std::string other = snapdrv::slurp(r.image("other"));

    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] = char(s[at] ^ 0x04);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;
    } cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "the image file is damaged"},
        {"a byte of the header", flipped(40), "the kernel changed"},
        {"a byte of a region", flipped(288 + 584 * 3 + 24), "the image file is damaged"},
        {"a byte of the payload", flipped(good.size() - good.size() / 3), "the image can't be decompressed"},
        {"another version", "ZEPIMG02" + good.substr(8), "not a quorvel image"},
        {"another document's", other, "the image belongs to another document"},
    };
    int n = 0;
    for (const Case& c : cases) {
        r.reboot();
        std::ofstream(r.image(), std::ios::binary | std::ios::trunc) << c.bytes;
        std::string word = "EDIT" + std::to_string(++n);
        r.edit("report.tex", "WORDBODY", "WORDBODY-" + word);
        e2e::Run b = r.build({"-v"});
        ASSERT_EQ(b.code, 0) << c.what << "\n" << dump(b);
        EXPECT_TRUE(has_line(b, "pass 1 (full run, ")) << c.what << "\n" << dump(b);
        EXPECT_TRUE(has_line(b, c.why + ", so the snapshot saved on disk could not be used; full run, no time saved ("))
            << c.what << "\n" << dump(b);
        EXPECT_NE(r.sb().pdf_text("report.pdf").find("WORDBODY-" + word), std::string::npos) << c.what;
        r.edit("report.tex", "WORDBODY-" + word, "WORDBODY");
        // The fresh build's own image, for the next case.
        ASSERT_EQ(first_word(r.saved()), "ok") << c.what;
    }

    // The preamble or the command changed since the save: the image is not tried.
    r.reboot();
    r.edit("report.tex", "\\usepackage{hyperref}", "\\usepackage{hyperref}\\usepackage{xspace}");
    e2e::Run pre = r.build({"-v"});
    EXPECT_TRUE(has_line(pre, "the preamble changed; full run, no time saved (")) << dump(pre);
    ASSERT_EQ(first_word(r.saved()), "ok");
    r.reboot();
    e2e::Run cmd = r.build({"-v"}, {"-synctex=1"});
    EXPECT_TRUE(has_line(cmd, "the TeX command changed; full run, no time saved (")) << dump(cmd);
    EXPECT_FALSE(has_line(cmd, "restored the preamble")) << dump(cmd);
    // The snapshot library from another path.
    ASSERT_EQ(first_word(r.saved()), "ok");
    r.reboot();
    fs::copy_file(QUORVEL_SNAP_LIB, r.sb().path("../libquorvelsnap.so"));
    r.sb().setenv("QUORVEL_SHIM", r.sb().path("../libquorvelsnap.so"));
    e2e::Run lib = r.build({"-v"}, {"-synctex=1"});
    EXPECT_TRUE(has_line(lib, "quorvel was updated; full run, no time saved (")) << dump(lib);
    EXPECT_FALSE(has_line(lib, "restored the preamble")) << dump(lib);
}

// An image that is no regular file of the user's own (a link, another user's
// file) is not restored, and the reason names it and says what it is.
TEST_F(ImageBuildPdf, AnImageThatIsNoFileOfTheUsersIsNamedInTheReason) {
    Report r("pdflatex");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "ok");
    struct Case {
        const char* what;
        bool needs_root;
    } cases[] = {{"a symbolic link", false}, {"a file of user 65534", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && getuid() != 0) continue;
        r.reboot();
        // The very image the build saved, only no longer the user's own file.
        const std::string copy = r.sb().path("../image-copy");
        fs::remove(copy);
        fs::rename(r.image(), copy);
        if (c.needs_root) {
            fs::copy_file(copy, r.image());
            ASSERT_EQ(::chown(r.image().c_str(), 65534, 65534), 0);
        } else {
            fs::create_symlink(copy, r.image());
        }
        const std::string kept = snapdrv::slurp(copy);
        const std::string word = "EDIT" + std::to_string(++n);
        r.edit("report.tex", "WORDBODY", "WORDBODY-" + word);
        e2e::Run b = r.build({"-v"});
        ASSERT_EQ(b.code, 0) << dump(b);
        EXPECT_TRUE(has_line(b, r.image() + " is " + c.what +
                                    ", not a regular file of yours, so the snapshot saved on disk could not be used; "
                                    "full run, no time saved ("))
            << dump(b);
        EXPECT_FALSE(has_line(b, "restored the preamble")) << dump(b);
        EXPECT_NE(r.sb().pdf_text("report.pdf").find("WORDBODY-" + word), std::string::npos);
        EXPECT_EQ(snapdrv::slurp(copy), kept);
        r.edit("report.tex", "WORDBODY-" + word, "WORDBODY");
        ASSERT_EQ(first_word(r.saved()), "ok");
    }
}

TEST_F(ImageBuildPdf, WithoutTheEngineOrThePreambleSnapshotsRecordTheImageIsNotRestored) {
    Report r("pdflatex");
    // The engine from a folder of its own on PATH, as from a TeX installation
    // that is later removed, with another one still on PATH.
    std::optional<std::string> engine = find_in_path("pdflatex");
    ASSERT_TRUE(engine);
    fs::create_directories(r.sb().path("tex/bin"));
    fs::create_symlink(*engine, r.sb().path("tex/bin/pdflatex"));
    r.sb().setenv("PATH", r.sb().path("tex/bin") + ":" + std::getenv("PATH"));
    ASSERT_EQ(r.build().code, 0);
    struct Case {
        const char* what;
        std::string gone;
        std::string why;
    } cases[] = {
        {"the preamble snapshot's record", r.control() + "/ck000/meta.json", "its data is incomplete"},
        {"the engine", r.sb().path("tex/bin/pdflatex"), "the engine is no longer installed where it was"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(first_word(r.saved()), "ok") << c.what;
        r.reboot();
        ASSERT_TRUE(fs::remove(c.gone)) << c.what;
        std::string word = "EDIT" + std::to_string(++n);
        r.edit("report.tex", "WORDBODY", "WORDBODY-" + word);
        e2e::Run b = r.build({"-v"});
        ASSERT_EQ(b.code, 0) << c.what << "\n" << dump(b);
        EXPECT_TRUE(has_line(b, c.why + ", so the snapshot saved on disk could not be used; full run, no time saved ("))
            << c.what << "\n" << dump(b);
        EXPECT_FALSE(has_line(b, "restored the preamble")) << c.what << "\n" << dump(b);
        EXPECT_NE(r.sb().pdf_text("report.pdf").find("WORDBODY-" + word), std::string::npos) << c.what;
        r.edit("report.tex", "WORDBODY-" + word, "WORDBODY");
    }
}

TEST_F(ImageBuildPdf, AKilledSaveLeavesNothingToRestore) {
    Report r("pdflatex");
    const int lock = r.build_with_held_save();
    // The save runs in a child of holder 0, beside it; killed before it could
    // say that its image is complete.
    int saver = r.running_save();
    ASSERT_GT(saver, 0) << "no save seen";
    kill(saver, SIGKILL);
    ::close(lock);
    r.reboot();
    EXPECT_FALSE(fs::exists(r.image() + ".status"));
    r.edit("report.tex", "WORDBODY", "WORDBODY-EDITED");
    e2e::Run b = r.build({"-v"});
    ASSERT_EQ(b.code, 0) << dump(b);
    EXPECT_FALSE(has_line(b, "restored the preamble")) << dump(b);
    EXPECT_TRUE(has_line(b, "pass 1 (full run, ")) << dump(b);
}

TEST_F(ImageBuildPdf, ASaveGoesOnThroughTheNextBuildsAndCleanCountsOnlySnapshots) {
    Report r("pdflatex");
    const int lock = r.build_with_held_save();
    // A resumed build while holder 0 saves: the save is no stray holder.
    const int saver = r.running_save();
    ASSERT_GT(saver, 0) << "no save seen";
    r.edit("ch3.tex", "WORDTHREE", "WORDTHREE-EDITED");
    e2e::Run b = r.build({"-v"});
    ASSERT_EQ(b.code, 0) << dump(b);
    EXPECT_TRUE(has_line(b, "pass 1 (resumed before ch3.tex, ")) << dump(b);
    EXPECT_FALSE(has_line(b, "preamble snapshot not saved on disk")) << dump(b);
    EXPECT_EQ(r.running_save(1), saver);
    ::close(lock);
    EXPECT_EQ(first_word(r.saved()), "ok");

    // --clean during a save stops it too, and counts the four snapshots.
    Report c("pdflatex");
    const int clean_lock = c.build_with_held_save();
    ASSERT_GT(c.running_save(), 0) << "no save seen";
    e2e::Run clean = c.sb().quorvel({"--clean", "report"});
    EXPECT_EQ(e2e::own_lines(clean),
              (std::vector<std::string>{"removed the cache for report and stopped 4 snapshots."}))
        << dump(clean);
    ::close(clean_lock);
}

TEST_F(ImageBuildPdf, AFinishedSaveIsReapedAtOnce) {
    Report r("pdflatex");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "ok");
    // The status is the saver's last act; holder 0 meanwhile waits 30 s at a
    // time for a command, and must not keep the ended saver till then.
    int holder = r.holders().at(0);
    std::vector<std::string> left = Report::children(holder);
    for (int i = 0; i < 300 && !left.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = Report::children(holder);
    }
    EXPECT_TRUE(left.empty()) << "holder 0 still has " << left.size() << " child(ren), state "
                              << (left.empty() ? "" : snapdrv::slurp("/proc/" + left[0] + "/stat"));
}

// The holders of pause 0: a save of holder 0's image carries its name too,
// but has holder 0 for a parent.
int holders_of_preamble(Report& r) {
    int n = 0;
    for (int pid : snapdrv::holders_mentioning("QUORVEL_CTL=" + r.control())) {
        std::string stat = snapdrv::slurp("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream in(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        std::string state;
        int parent = 0;
        in >> state >> parent;
        if (snapdrv::proc_comm(pid) == "quorvel-snap-0" && snapdrv::proc_comm(parent) != "quorvel-snap-0") n++;
    }
    return n;
}

TEST_F(ImageBuildPdf, ABuildKilledWhileItRestoresLeavesNoSecondHolderOfThePreamble) {
    Report r("pdflatex");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "ok");
    r.reboot();
    r.edit("report.tex", "WORDBODY", "WORDBODY-KILLED");
    // Killed as soon as it has started the restore; the restored process lives on.
    int pid = r.sb().start_quorvel(r.args({"-v"}));
    const std::string kids = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 20000 && words(snapdrv::slurp(kids)).empty(); i++)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(pid, SIGKILL);
    r.sb().finish(pid);
    for (int i = 0; i < 500 && !r.holders().count(0); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(r.holders().count(0), 1u) << "no restored process seen";

    // The next build restores again and resumes from its own holder, which alone reads holder 0's pipe.
    r.edit("report.tex", "WORDBODY-KILLED", "WORDBODY-AGAIN");
    e2e::Run b = r.build({"-v"});
    ASSERT_EQ(b.code, 0) << dump(b);
    EXPECT_TRUE(has_line(b, "restored the preamble snapshot from disk (")) << dump(b);
    EXPECT_TRUE(has_line(b, "pass 1 (resumed from the preamble snapshot, ")) << dump(b);
    EXPECT_FALSE(has_line(b, "pass 2")) << dump(b);
    EXPECT_EQ(holders_of_preamble(r), 1);
    EXPECT_NE(r.sb().pdf_text("report.pdf").find("WORDBODY-AGAIN"), std::string::npos);
}

TEST_F(ImageBuildPdf, AFreshPassDropsTheImageOfTheOldPreamble) {
    Report r("pdflatex");
    ASSERT_EQ(r.build().code, 0);
    ASSERT_EQ(first_word(r.saved()), "ok");
    // A style file of the preamble changes, and the fresh build stops at an
    // error in the body, before it could ask for a new image.
    r.sb().write("local.sty", "\\newcommand\\localword{NEWWORD}\n");
    r.edit("report.tex", "Closing words", "\\undefinedcommand Closing words");
    EXPECT_NE(r.build().code, 0);
    r.reboot();
    r.edit("report.tex", "\\undefinedcommand Closing words", "Closing words");
    e2e::Run b = r.build({"-v"});
    ASSERT_EQ(b.code, 0) << dump(b);
    EXPECT_FALSE(has_line(b, "restored the preamble")) << dump(b);
    std::string text = r.sb().pdf_text("report.pdf");
    EXPECT_NE(text.find("NEWWORD"), std::string::npos) << text;
}

}  // namespace
