// The document of the snapshot library's engine tests (a report of three
// \include'd chapters with references), a driver serving it, and the output a
// run leaves, compared between runs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "snap_driver.h"

namespace snapdoc {
namespace fs = std::filesystem;
using snapdrv::Driver;
using snapdrv::Launch;

using e2e::Engine;

inline const char kMain[] =
    "\\documentclass{report}\n"
    "\\IfFileExists{nothere-pre.sty}{}{}\n"
    "\\IfFileExists{main.tex}{}{}\n"  // opens the main file once more, and closes it
    "\\begin{document}\n"
    "\\tableofcontents\n"
    "\\chapter{Start}\\label{start}\n"
    "See chapter~\\ref{three} on page~\\pageref{three}.\n"
    "\\IfFileExists{nothere-body.tex}{}{}\n"
    "\\include{ch1}\n"
    "\\include{ch2}\n"
    "\\include{ch3}\n"
    "Closing words.\n"
    "\\end{document}\n";

// What a run leaves that must not depend on where it was resumed from.
struct Output {
    std::map<std::string, std::string> files;  // .aux and .toc files
    std::string log;                           // without its first line (date, format)
    std::string text;                          // the PDF's text
    std::string bytes;                         // the engine's PDF (or XDV), byte for byte
    bool operator==(const Output&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Output& o) {
    for (auto& [k, v] : o.files) os << "== " << k << "\n" << v;
    return os << "== log\n" << o.log << "== text\n" << o.text << "== " << o.bytes.size() << " output bytes\n";
}

class SnapDoc : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        E2E_REQUIRE(GetParam().name);
        sb.write("main.tex", kMain);
        sb.write("ch1.tex", "\\chapter{One}\\label{one}\nFirst chapter text.\n");
        sb.write("ch2.tex",
                 "\\chapter{Two}\\label{two}\nSecond chapter text, after~\\ref{one}.\n"
                 "\\IfFileExists{nothere-ch2.tex}{}{}\n\\IfFileExists{main.tex/x.tex}{}{}\n");
        sb.write("ch3.tex", "\\chapter{Three}\\label{three}\nThird chapter text.\n");
        command = {GetParam().name, "-interaction=nonstopmode", "-recorder"};
        if (GetParam().xdv) command.push_back("-no-pdf");
        d = std::make_unique<Driver>(sb.dir(), sb.cache() + "/main-0123456789ab", "main", QUORVEL_SNAP_LIB);
        ASSERT_TRUE(d->open()) << d->error();
    }

    void TearDown() override {
        if (!d) return;
        std::string ctl = d->control();
        d.reset();
        EXPECT_TRUE(snapdrv::processes_mentioning("QUORVEL_CTL=" + ctl).empty());
    }

    std::vector<std::string> argv(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> a = command;
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back("main.tex");
        return a;
    }

    // A fresh engine run served by the driver; answers its status.
    int fresh(const std::vector<std::string>& extra = {}) {
        // Like the program before every fresh pass: no holders of earlier runs.
        d->discard_all();
        EXPECT_TRUE(d->prepare("main.tex", argv(extra)));
        d->clear_terminal();
        Launch l;
        l.argv = argv(extra);
        // A fixed clock makes the output files comparable byte for byte.
        l.env = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"FORCE_SOURCE_DATE", "1"}};
        engine_pid = d->start(l);
        return d->watch(engine_pid, true);
    }

    // Resumes snapshot k and serves the continuation; answers its status.
    int resume(int64_t k) {
        auto pid = d->resume(k);
        EXPECT_TRUE(pid) << d->error();
        if (!pid) return -1;
        return d->watch(*pid, false);
    }

    Output output() {
        Output o;
        for (auto& e : fs::directory_iterator(sb.dir())) {
            std::string n = e.path().filename();
            if (n.ends_with(".aux") || n.ends_with(".toc")) o.files[n] = sb.read(n);
        }
        std::string log = sb.read("main.log");
        o.log = log.substr(std::min(log.size(), log.find('\n') + 1));
        o.bytes = sb.read(GetParam().xdv ? "main.xdv" : "main.pdf");
        if (GetParam().xdv) {
            fs::remove(sb.path("main.pdf"));
            EXPECT_EQ(sb.run({"xdvipdfmx", "-q", "main.xdv"}).code, 0);
        }
        o.text = sb.pdf_text("main.pdf");
        return o;
    }

    e2e::Sandbox sb;
    std::vector<std::string> command;
    std::unique_ptr<Driver> d;
    int engine_pid = 0;
};

}  // namespace snapdoc
