// Stand-ins for holders and engines in unit tests: forked test processes that
// the program takes for processes of a control folder.
#pragma once

#include <sys/prctl.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// In a forked child: gives the process a holder's name (with n >= 0) and puts
// the entry QUORVEL_CTL=<ctl> first in the environment the system shows for
// it (the block the test program was started with, overwritten in place),
// which is how the program tells a document's holders and engines.
inline void pose_as_process_of(const std::string& ctl, int n = -1) {
    if (n >= 0) {
        std::string name = "quorvel-snap-" + std::to_string(n);
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    }
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(") ") + 2));
    std::vector<unsigned long> fields;  // from field 3 on
    std::string word;
    while (rest >> word) fields.push_back(std::strtoul(word.c_str(), nullptr, 10));
    if (fields.size() < 49) return;
    char* start = reinterpret_cast<char*>(fields[47]);  // env_start, field 50
    char* end = reinterpret_cast<char*>(fields[48]);    // env_end, field 51
    std::string entry = "QUORVEL_CTL=" + ctl;
    if (static_cast<size_t>(end - start) <= entry.size()) return;
    std::memcpy(start, entry.c_str(), entry.size() + 1);
}
