// A snapshot build of "thesis" in a temporary folder, with its control folder
// made and the program's ends of its pipes open, for tests of the program's
// side of the engine protocol.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/build.h"
#include "files_test_util.h"
#include "snapshot/control.h"

inline void open_test_build(const TempDir& t, SnapshotBuild& b, ControlPipes& pipes, bool fresh) {
    b.doc_dir = t.path("doc");
    b.job_name = "thesis";
    b.cache_dir = t.path("cache");
    b.control_dir = t.path("cache/thesis-snap");
    b.state_path = b.control_dir + "/state.json";
    b.image_path = b.control_dir + "/ck000.img";
    std::filesystem::create_directories(b.doc_dir);
    make_control_dir(b.control_dir);
    std::string err;
    ASSERT_TRUE(open_control_pipes(b.control_dir, fresh, pipes, err)) << err;
    EventChannel ch;
    ch.ev_fd = pipes.ev_fd;
    ch.out_fd = pipes.out_fd;
    b.event_channel = ch;
}
