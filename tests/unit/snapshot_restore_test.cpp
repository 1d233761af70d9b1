// Restoring the preamble snapshot from its disk image, seen from the program:
// each reason a restore gives up with, and what a restore that worked leaves.
// A stand-in engine plays the restored process (a real one is in the e2e tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "control_test_util.h"
#include "files_test_util.h"
#include "json/json.h"
#include "messages/messages.h"
#include "snapshot/control.h"
#include "snapshot/events.h"
#include "snapshot/launch.h"
#include "snapshot/restore.h"
#include "snapshot/state.h"

namespace fs = std::filesystem;

namespace {

// What the stand-in does when started for a restore.
const char kEngine[] =
    "#!/bin/sh\n"
    "case \"$ACT\" in\n"
    // Lines that do not announce holder 0 come first; then it does, and stays.
    "held) printf 'held 1 %s\\nheld 0\\nheld 0 %s\\n' $$ $$ >\"$CTL/ev\"; exec /bin/sleep 60 ;;\n"
    "quiet) exec /bin/sleep 60 ;;\n"
    "reason) printf '  the kernel changed \\n' >\"$CTL/ck000.img.result\"; exit 75 ;;\n"
    "blank) printf ' \\n' >\"$CTL/ck000.img.result\"; exit 75 ;;\n"
    "*) exit 76 ;;\n"
    "esac\n";

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        open_test_build(t, b, pipes, false);
        engine = t.write("engine", kEngine);
        ::chmod(engine.c_str(), 0755);
        take_messages();
    }
    void TearDown() override {
        for (const auto& [k, h] : b.holder_registry)
            if (h.pid > 0) ::kill(pid_t(h.pid), SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        close_control_pipes(pipes);
    }

    void launch_as(const std::string& act) {
        b.launch_record = LaunchRecord{engine, {"pdflatex", "thesis"}, {{"ACT", act}, {"CTL", b.control_dir}}};
    }

    // Snapshot 0's meta.json: the log the engine had open, saved.
    void write_meta(const std::vector<std::string>& paths) {
        SnapshotMeta meta;
        for (const std::string& p : paths) meta.files.push_back({p, b.control_dir + "/ck000/files/0", 1, 0, -1, ""});
        fs::create_directories(b.control_dir + "/ck000/files");
        json_write_file(b.control_dir + "/ck000/meta.json", snapshot_meta_json(meta));
    }

    std::string reason() const { return b.reason.value_or("(none)"); }

    // No stand-in was started, or none is left once it gave up.
    bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

    TempDir t;
    SnapshotBuild b;
    ControlPipes pipes;
    std::string engine;
};

const std::string kSuffix = ", so the snapshot saved on disk could not be used";

TEST_F(Restore, ReasonsFoundBeforeAnythingStarts) {
    EXPECT_FALSE(restore_preamble_from_disk(b));
    EXPECT_EQ(reason(), "the engine is no longer installed where it was" + kSuffix);

    launch_as("held");
    b.launch_record->exe = t.path("gone/pdftex");
    write_meta({});
    EXPECT_FALSE(restore_preamble_from_disk(b));
    EXPECT_EQ(reason(), "the engine is no longer installed where it was" + kSuffix);

    launch_as("held");
    fs::remove_all(b.control_dir + "/ck000");
    EXPECT_FALSE(restore_preamble_from_disk(b));
    EXPECT_EQ(reason(), "its data is incomplete" + kSuffix);
    fs::create_directories(b.control_dir + "/ck000");
    t.write("cache/thesis-snap/ck000/meta.json", "{\"files\": {}} trailing");
    EXPECT_FALSE(restore_preamble_from_disk(b));
    EXPECT_EQ(reason(), "its data is incomplete" + kSuffix);

    EXPECT_TRUE(no_child_left());
    EXPECT_TRUE(b.holder_registry.empty());
}

TEST_F(Restore, ReasonsOfARestoredProcessThatGaveUp) {
    struct Case {
        const char* act;
        std::string why;
    } cases[] = {
        {"reason", "the kernel changed"},  // the result file, trimmed
        {"blank", "restoring it failed"},  // a result file of blanks says nothing
        {"broken", "restoring it failed"}, // ended without one (a failure while rebuilding)
    };
    write_meta({});
    for (const Case& c : cases) {
        t.write("cache/thesis-snap/ck000.img.result", "left by an earlier restore");
        launch_as(c.act);
        EXPECT_FALSE(restore_preamble_from_disk(b)) << c.act;
        EXPECT_EQ(reason(), c.why + kSuffix) << c.act;
        EXPECT_TRUE(no_child_left()) << c.act;
    }
}

TEST_F(Restore, OneThatDoesNotAnnounceItselfIsKilled) {
    write_meta({});
    launch_as("quiet");
    EXPECT_FALSE(restore_preamble_from_disk(b, 0.3));
    EXPECT_EQ(reason(), "restoring it took too long" + kSuffix);
    int status = 0;
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(b.holder_registry.empty());
}

TEST_F(Restore, TheRestoredProcessBecomesHolderZero) {
    const std::string kept = t.write("doc/thesis.log", "the log so far");
    const std::string gone = t.path("doc/thesis.fls");
    write_meta({gone, kept});
    ::unlink(holder_pipe_path(b.control_dir, 0).c_str());
    b.image_record = *json_parse_document("{\"holder\": [1, \"2\"], \"wrap\": \"W\"}");
    b.verbose = true;
    launch_as("held");
    ASSERT_TRUE(restore_preamble_from_disk(b)) << reason();

    // Holder 0 is the process that said "held 0 PID", the lines before it aside.
    ASSERT_EQ(b.holder_registry.count(0), 1u);
    const Holder h = b.holder_registry.at(0);
    EXPECT_GT(h.pid, 0);
    EXPECT_EQ(h.start, process_start_time(int(h.pid)));
    EXPECT_EQ(json_to_string(*json_get(*b.image_record, "holder")), json_to_string(holder_json(h)));
    // Its pipe and the files it had open are there again; an existing one is untouched.
    struct stat st;
    EXPECT_EQ(::stat(holder_pipe_path(b.control_dir, 0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_TRUE(path_exists(gone));
    EXPECT_EQ(fs::file_size(gone), 0u);
    EXPECT_EQ(read_text(kept).value_or(""), "the log so far");
    // The files there now are the snapshot's.
    std::optional<SnapshotMeta> meta = read_snapshot_meta(b.control_dir + "/ck000");
    ASSERT_TRUE(meta);
    for (const SavedFile& f : meta->files) {
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
        EXPECT_EQ(f.inode, int64_t(st.st_ino)) << f.path;
    }
    std::vector<std::string> said = take_messages();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("restored the preamble snapshot from disk (", 0), 0u) << said[0];
}

}  // namespace
