/*
 * Drives one TeX document through repeated builds in a private sandbox and looks at the snapshot
 * processes those builds leave behind. Builds go through the sandbox's runner, while holders are
 * found by scanning processes for the document's control folder in their environment. That
 * folder's path is looked up under the cache and remembered per job, and the holder, reboot and
 * save helpers all start from it. For a comparison with the plain engine, the source files must be
 * copied before the build and compared after it.
 */
#include "doc_build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "snap_driver.h"
#include "snapshot/launch.h"

namespace e2e {
namespace fs = std::filesystem;

DocBuild::DocBuild(std::string engine, std::string job)
    : engine_(std::move(engine)), job_(std::move(job)), sb_(std::make_unique<Sandbox>()) {
    // Both variables are needed: the first fixes the time stamped into the PDF, the second makes
    // TeX's own date primitives follow it too.
    sb().setenv("SOURCE_DATE_EPOCH", "1700000000");
    sb().setenv("FORCE_SOURCE_DATE", "1");
}

DocBuild::~DocBuild() {
    // The cache path is copied first because the sandbox is gone after the reset, whose destructor
    // kills what still runs. Killed processes take a moment to vanish, so the check polls for up
    // to 100 x 20 ms, 2 seconds.
    std::string root = sb().cache();
    sb_.reset();
    std::vector<int> left;
    for (int i = 0; i < 100; i++) {
        left = snapdrv::processes_mentioning(root);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
}

std::vector<std::string> DocBuild::args(const std::vector<std::string>& options,
                                        const std::vector<std::string>& tex) const {
    std::vector<std::string> a = options;
    a.push_back(engine_);
    a.push_back("-interaction=nonstopmode");
    a.insert(a.end(), tex.begin(), tex.end());
    a.push_back(job_);
    return a;
}

Run DocBuild::build(const std::vector<std::string>& options, const std::vector<std::string>& tex) {
    return sb().quorvel(args(options, tex), 300);
}

void DocBuild::edit(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = sb().read(file);
    size_t at = text.find(from);
    // The assertion returns from here on a miss, so the file is left as it was.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    sb().write(file, text);
}

std::string DocBuild::control(const std::string& job) {
    const std::string j = job.empty() ? job_ : job;
    // A reference into the map, so filling it in the loop below also stores the result for later
    // calls. While it is empty, a call searches again.
    std::string& known = controls_[j];
    std::error_code ec;
    // With the error code, a docs folder that does not exist yet just gives no entries instead of
    // throwing.
    for (auto& e : fs::directory_iterator(sb().cache() + "/quorvel/docs", ec))
        if (known.empty() && e.path().filename().string().rfind(j + "-", 0) == 0)
            known = (e.path() / (j + "-snap")).string();
    return known.empty() ? sb().cache() + "/none" : known;
}

// A killed process loses its environment before it is gone, so each one seen is waited for.
void DocBuild::reboot() {
    // Pids are collected over all rounds, since a process that has dropped out of the environment
    // scan may still be alive. The rounds repeat for about 5 seconds, which also catches a holder
    // that appears after the first kill.
    std::set<int> seen;
    for (int i = 0; i < 500; i++) {
        for (int p : snapdrv::holders_mentioning("QUORVEL_CTL=" + control())) seen.insert(p);
        kill_holders(control());
        bool left = !snapdrv::holders_mentioning("QUORVEL_CTL=" + control()).empty();
        for (int p : seen) left = left || snapdrv::alive(p);
        if (!left) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "holders did not end";
}

int DocBuild::hold_save() {
    // Close-on-exec matters here: the lock belongs to the open file, so a build that inherited the
    // descriptor across exec would keep the lock after the test closed its own.
    const std::string status_tmp = control() + "/ck000.img.status.tmp";
    int fd = ::open(status_tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << status_tmp;
    if (fd >= 0) {
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    return fd;
}

int DocBuild::running_save(int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        std::map<int, int> h = holders();
        if (h.count(0)) {
            const std::string pid = std::to_string(h[0]);
            // The kernel lists a task's child pids separated by spaces; the first one is taken as
            // the save. An empty list means no save has started yet, and the loop tries again.
            std::istringstream kids(snapdrv::slurp("/proc/" + pid + "/task/" + pid + "/children"));
            int kid = 0;
            if (kids >> kid) return kid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

std::string without_id(std::string pdf) {
    size_t at = pdf.rfind("/ID [");
    // Erases from the last "/ID [" up to, but not including, the closing bracket: "/ID [<A><B>]"
    // leaves "]". Both sides of a comparison must go through this.
    if (at != std::string::npos) pdf.erase(at, pdf.find(']', at) - at);
    return pdf;
}

void DocBuild::keep_for_bare() {
    // find also picks up dot files, and cp -a keeps the modification times. Leaving out "bare"
    // stops the copy from going into itself.
    Run r = sb().run({"sh", "-c", "rm -rf bare && mkdir bare && find . -mindepth 1 -maxdepth 1 ! -name bare "
                                  "-exec cp -a {} bare/ \\;"});
    ASSERT_EQ(r.code, 0) << dump(r);
}

void DocBuild::expect_as_bare(const std::string& when, int runs, const std::vector<std::string>& tex) {
    const bool xdv = engine_ == "xelatex";
    // For XeTeX the run stops at the XDV, so that this file exists to be compared; xdvipdfmx then
    // makes the PDF whose text is read.
    std::string run = engine_ + " -interaction=nonstopmode" + (xdv ? " -no-pdf" : "");
    // The single quotes keep the shell from splitting or expanding an option, so an option must
    // not contain one itself.
    for (const std::string& t : tex) run += " '" + t + "'";
    run += " " + job_ + " >/dev/null";
    std::string script = "cd bare";
    for (int i = 0; i < runs; i++) script += " && " + run;
    if (xdv) script += " && xdvipdfmx -q -E " + job_ + ".xdv";
    Run r = sb().run({"sh", "-c", script});
    ASSERT_EQ(r.code, 0) << when << "\n" << dump(r);
    const std::string text = sb().pdf_text(job_ + ".pdf");
    // pdf_text gives an empty string on failure, so without this check two failed extractions
    // would count as equal.
    EXPECT_FALSE(text.empty()) << when;
    EXPECT_EQ(text, sb().pdf_text("bare/" + job_ + ".pdf")) << when;
    const std::string out = job_ + (xdv ? ".xdv" : ".pdf");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(without_id(sb().read(out)) == without_id(sb().read("bare/" + out)))
        << when << ": " << out << " differs from a bare run's";
}

std::map<int, int> DocBuild::holders() {
    std::map<int, int> out;
    for (int pid : snapdrv::holders_mentioning("QUORVEL_CTL=" + control())) {
        std::string stat = snapdrv::slurp("/proc/" + std::to_string(pid) + "/stat");
        // The command name in the stat line stands in parentheses and may itself hold spaces or
        // parentheses, so parsing starts after the last one. If there is none, npos + 1 wraps to 0
        // and the whole text is used.
        std::istringstream in(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        std::string state;
        int parent = 0;
        in >> state >> parent;
        // A save is a fork that keeps its holder's name, so a process named like its parent is
        // left out.
        if (snapdrv::proc_comm(parent) == snapdrv::proc_comm(pid)) continue;
        // The pause number is read from the 14th character of the process name on.
        out[std::stoi(snapdrv::proc_comm(pid).substr(13))] = pid;
    }
    return out;
}

}  // namespace e2e
