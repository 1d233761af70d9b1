// Shared fixture for end-to-end tests: a private temporary folder with its own
// XDG_CACHE_HOME, and a way to run the built program (or any command) in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Run {
    int code = -1;       // exit code, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error
    bool timed_out = false;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();  // kills what is left of its processes and removes the folder
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }      // the document folder
    const std::string& cache() const { return cache_; }  // XDG_CACHE_HOME
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Sets (or with unset=true removes) a variable for the processes this sandbox runs.
    void setenv(const std::string& name, const std::string& value, bool unset = false);

    // Runs the built quorvel with these arguments in dir(); kills it after timeout_s.
    Run quorvel(const std::vector<std::string>& args, int timeout_s = 300) const;
    // Runs any command (looked up on PATH) the same way.
    Run run(const std::vector<std::string>& argv, int timeout_s = 300) const;
    // Starts quorvel without waiting; finish() collects it.
    int start_quorvel(const std::vector<std::string>& args) const;
    Run finish(int pid, int timeout_s = 300) const;

    // Text of a PDF through pdftotext (empty when it fails).
    std::string pdf_text(const std::string& name) const;
    // The font list of a PDF through pdffonts (empty when it fails).
    std::string pdf_fonts(const std::string& name) const;

    // The document's cache folder (the only one under the cache's "docs"); empty when none.
    std::string doc_cache() const;
    // The processes running out of this sandbox (its folders in their environment),
    // with their command lines, the test program itself left out.
    std::vector<std::pair<int, std::string>> processes() const;

private:
    int spawn(const std::vector<std::string>& argv) const;
    void own_luatex_cache();
    std::string root_, dir_, cache_;
    std::vector<std::pair<std::string, std::string>> env_;  // value "\x01" means unset
    mutable std::vector<int> started_;
    mutable std::vector<std::pair<int, std::pair<std::string, std::string>>> outputs_;
};

// Forks a process that takes the exclusive flock on lock_path, as a running build does,
// and keeps it for the given seconds; returns once the lock is held (the caller reaps it).
int hold_lock(const std::string& lock_path, int seconds);

// The messages quorvel printed itself on standard output, without their "quorvel: " prefix.
std::vector<std::string> own_lines(const Run& r);
// Whether one of them begins with `start`, and how many do.
bool has_line(const Run& r, const std::string& start);
int count_lines(const Run& r, const std::string& start);
// The exit code and everything printed, for failure messages.
std::string describe(const Run& r);

// Waits until the process has ended (or is a zombie), at most timeout_s; false on timeout.
bool wait_gone(int pid, int timeout_s);

// A run's exit code and output, for failure messages.
std::string dump(const Run& r);

// Every path below dir (links not followed), sorted; empty when it cannot be read.
std::vector<std::string> tree(const std::string& dir);
// The permission bits of what path names itself (a link is not followed); 0 when nothing is there.
unsigned mode_of(const std::string& path);

// An engine a test runs with, for tests over all three. XeTeX writes an XDV,
// which xdvipdfmx turns into the PDF.
struct Engine {
    const char* name;
    bool xdv;
};
// The engine's name as the name of a test instance.
inline std::string engine_name(const testing::TestParamInfo<Engine>& info) { return info.param.name; }
inline void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// True when this engine command is on PATH (tests skip themselves otherwise).
bool have_command(const std::string& name);

#define E2E_REQUIRE(cmd) \
    do { if (!::e2e::have_command(cmd)) GTEST_SKIP() << cmd << " not installed"; } while (0)

}  // namespace e2e
