// A document in a sandbox of its own, built through the built program with one
// engine and a fixed clock (so that PDFs compare byte for byte): its command
// line, edits, the control folder of its snapshots and the holders in it. Every
// process of its sandbox, holders included, ends with it (checked).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace e2e {

// A PDF without its file identifier.
std::string without_id(std::string pdf);

class DocBuild {
public:
    DocBuild(std::string engine, std::string job);
    virtual ~DocBuild();
    DocBuild(const DocBuild&) = delete;
    DocBuild& operator=(const DocBuild&) = delete;

    Sandbox& sb() { return *sb_; }
    const Sandbox& sb() const { return *sb_; }

    // [options] ENGINE -interaction=nonstopmode [tex options] JOB
    std::vector<std::string> args(const std::vector<std::string>& options = {},
                                  const std::vector<std::string>& tex = {}) const;
    Run build(const std::vector<std::string>& options = {}, const std::vector<std::string>& tex = {});

    // Replaces the first `from` in the file by `to` (a test failure when it is not there).
    void edit(const std::string& file, const std::string& from, const std::string& to);

    // The control folder of the snapshots of a job of this folder (this one's by
    // default); remembered once found, so it stays the job's even after --clean
    // removed it; a path that names nothing before it is found.
    std::string control(const std::string& job = "");

    // Pause number -> pid of every live holder; a save of a holder's image, which
    // carries its name, is not one.
    std::map<int, int> holders();
    // What a reboot does: every holder (and save) of the document ends.
    void reboot();

    // Holds the background save of the preamble snapshot at its last step (it
    // writes its status under a lock that the returned descriptor holds; close
    // it to let the save end): a save asked for meanwhile is certain to run
    // beside the builds that follow. The control folder must be there.
    int hold_save();
    // The process of the save holder 0 runs now, or 0 after `seconds`.
    int running_save(int seconds = 60);

    // A bare engine run from the files of the document folder as they are now:
    // keep_for_bare() copies them into "bare/" (before a build), and after the
    // build expect_as_bare() runs the engine alone there, `runs` times (XeTeX
    // with xdvipdfmx after it), and expects the build's output: the same text, and
    // the same bytes (XeTeX's XDV; a PDF but for its file identifier, which LuaTeX
    // makes from the output's whole path).
    void keep_for_bare();
    void expect_as_bare(const std::string& when, int runs = 1, const std::vector<std::string>& tex = {});

    const std::string engine_, job_;

private:
    std::unique_ptr<Sandbox> sb_;
    std::map<std::string, std::string> controls_;
};

}  // namespace e2e
