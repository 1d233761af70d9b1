// The disk image of a holder: saved on a "save" command, restored by a fresh
// engine started with QUORVEL_RESTORE, and resumed with the same output as an
// uninterrupted run; refused, with its reason and exit code 75, whenever it
// can't serve. The real engines for the round trip, the stand-in engine
// (hookprobe) for what TeX can't be made to hold open.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "snap_doc.h"
#include "snapshot/control.h"

namespace {
namespace fs = std::filesystem;
using snapdoc::Engine;
using snapdoc::Output;
using snapdrv::Driver;
using snapdrv::Launch;

mode_t file_mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::vector<int> children_of(int pid) {
    std::vector<int> kids;
    for (const std::string& w :
         words(snapdrv::slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children")))
        if (snapdrv::alive(std::stoi(w))) kids.push_back(std::stoi(w));
    return kids;
}

// The savers of a holder (its children) have all ended; one not reaped yet
// counts as ended.
bool savers_done(int holder, int timeout_s) {
    for (int i = 0; i < timeout_s * 100; i++) {
        if (children_of(holder).empty()) return true;
        usleep(10000);
    }
    return false;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The image with its payload compressed by zlib, as a saver without zstd writes it.
std::string as_zlib(const std::string& img) {
    void* zs = dlopen("libzstd.so.1", RTLD_NOW);
    void* zl = dlopen("libz.so.1", RTLD_NOW);
    auto unzstd = zs ? (size_t(*)(void*, size_t, const void*, size_t))dlsym(zs, "ZSTD_decompress") : nullptr;
    auto bound = zl ? (unsigned long (*)(unsigned long))dlsym(zl, "compressBound") : nullptr;
    auto deflate = zl ? (int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long, int))dlsym(
                            zl, "compress2")
                      : nullptr;
    if (!unzstd || !bound || !deflate || img.size() < 288) {
        ADD_FAILURE() << "zstd or zlib missing, or no image";
        return img;
    }
    uint32_t records;
    uint64_t raw;
    std::memcpy(&records, img.data() + 12, 4);
    std::memcpy(&raw, img.data() + 16, 8);
    const size_t at = 288 + 584 * size_t(records);
    std::string plain(raw, '\0');
    EXPECT_EQ(unzstd(plain.data(), raw, img.data() + at, img.size() - at), raw);
    unsigned long len = bound(raw);
    std::string packed(len, '\0');
    EXPECT_EQ(deflate(reinterpret_cast<unsigned char*>(packed.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), raw, 6),
              0);
    std::string out = img.substr(0, at) + packed.substr(0, len);
    const uint32_t zlib = 2;
    const uint64_t size = len;
    std::memcpy(out.data() + 8, &zlib, 4);
    std::memcpy(out.data() + 24, &size, 8);
    return out;
}

class SnapImage : public snapdoc::SnapDoc {
protected:
    // A restore repeats the last fresh launch exactly, as the program does.
    Launch same_launch() const {
        Launch l;
        l.argv = argv();
        l.env = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"FORCE_SOURCE_DATE", "1"}};
        return l;
    }

    // Saves holder 0 without a limit and answers the status line.
    std::string save_preamble() {
        std::string img = d->image_path();
        EXPECT_TRUE(d->save(0, 0, img));
        auto status = d->wait_status(img);
        EXPECT_TRUE(status) << "no status";
        return status.value_or("");
    }

    void edit(const std::string& file, const std::string& from, const std::string& to) {
        std::string text = sb.read(file);
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        sb.write(file, text);
        if (file == "main.tex") {
            ASSERT_TRUE(d->prepare("main.tex", argv()));
        }
    }
};

TEST_P(SnapImage, RestoredHolderResumesLikeTheUninterruptedRun) {
    // What the edited document gives when built from scratch.
    edit("main.tex", "Closing words.", "Closing words, edited after the save.");
    ASSERT_EQ(fresh(), 0) << d->terminal();
    ASSERT_EQ(fresh(), 0) << d->terminal();
    Output edited = output();
    edit("main.tex", "Closing words, edited after the save.", "Closing words.");
    ASSERT_EQ(fresh(), 0) << d->terminal();

    std::string img = d->image_path();
    std::vector<std::string> status = words(save_preamble());
    ASSERT_EQ(status.size(), 4u);
    ASSERT_EQ(status[0], "ok");
    EXPECT_EQ(std::to_string(fs::file_size(img)), status[1]);
    EXPECT_GT(std::stoull(status[2]), std::stoull(status[1]));
    for (const std::string& f : {img, img + ".status"}) EXPECT_EQ(file_mode(f), 0600u) << f;
    EXPECT_FALSE(fs::exists(img + ".tmp"));
    EXPECT_FALSE(fs::exists(img + ".status.tmp"));

    // A reboot: no holder is left, the image restores holder 0.
    d->end_holders();
    snapdrv::Restored r = d->restore(same_launch(), img);
    ASSERT_TRUE(r.held) << r.exit_code << " " << r.result;
    EXPECT_EQ(snapdrv::proc_comm(r.pid), "quorvel-snap-0");
    EXPECT_EQ(snapdrv::proc_oom(r.pid), "1000");
    EXPECT_FALSE(fs::exists(img + ".result"));
    // Nothing of the restore's work area is left in it.
    EXPECT_EQ(snapdrv::slurp("/proc/" + std::to_string(r.pid) + "/maps").find("200000000000-"), std::string::npos);
    // The restored holder saves its image again, and that one restores too,
    // compressed with zlib as where zstd is missing.
    fs::remove(img);
    fs::remove(img + ".status");
    ASSERT_EQ(words(save_preamble()).at(0), "ok");
    d->end_holders();
    write_bytes(img, as_zlib(snapdrv::slurp(img)));
    r = d->restore(same_launch(), img);
    ASSERT_TRUE(r.held) << r.exit_code << " " << r.result;

    // Resumed after a body edit, it gives what the fresh run of that text gave.
    edit("main.tex", "Closing words.", "Closing words, edited after the save.");
    ASSERT_EQ(resume(0), 0) << d->terminal();
    EXPECT_EQ(output(), edited);

    // Its continuation left the later holders, which resume as usual.
    edit("ch3.tex", "Third chapter text.", "Third chapter text, edited too.");
    ASSERT_EQ(resume(3), 0) << d->terminal();
    Output resumed = output();
    EXPECT_NE(resumed.text.find("edited too"), std::string::npos) << resumed;
    ASSERT_EQ(fresh(), 0);
    EXPECT_EQ(resumed, output());
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapImage,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         e2e::engine_name);

// ---- saving ----

// Saves of one holder at once, and a save killed half-way (pdflatex saves in
// about a second, so the saves overlap and the kill lands inside).
class SnapImageSaves : public SnapImage {};

TEST_P(SnapImageSaves, ASaveWaitsForTheOneWritingBeforeIt) {
    ASSERT_EQ(fresh(), 0) << d->terminal();
    std::string img = d->image_path();
    int holder = d->snapshots().at(0).holder_pid;
    // Another save is writing the temporary image: it holds its lock.
    int other = ::open((img + ".tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "half", 4), 4);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    ASSERT_TRUE(d->save(0, 0, img));
    // Its saver gets as far as the lock and waits there.
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting && !fs::exists(img + ".status"); i++) {
        for (int saver : children_of(holder)) {
            std::vector<std::string> call = words(snapdrv::slurp("/proc/" + std::to_string(saver) + "/syscall"));
            waiting = waiting || (!call.empty() && call[0] == std::to_string(SYS_flock));
        }
        if (!waiting) usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the saver did not wait for the lock";
    EXPECT_EQ(snapdrv::slurp(img + ".tmp"), "half");
    EXPECT_FALSE(fs::exists(img));
    ::close(other);
    auto status = d->wait_status(img);
    ASSERT_TRUE(status);
    EXPECT_EQ(words(*status).at(0), "ok");
    EXPECT_FALSE(fs::exists(img + ".tmp"));
    d->end_holders();
    snapdrv::Restored r = d->restore(same_launch(), img);
    EXPECT_TRUE(r.held) << r.exit_code << " " << r.result;
}

TEST_P(SnapImageSaves, AKilledSaveLeavesNoImage) {
    ASSERT_EQ(fresh(), 0) << d->terminal();
    std::string img = d->image_path();
    int holder = d->snapshots().at(0).holder_pid;
    auto child_of = [](int pid) {
        std::vector<int> kids = children_of(pid);
        return kids.empty() ? 0 : kids[0];
    };
    // The saver, or its twin while the saver reads it (as the OOM killer might).
    for (bool twin_first : {false, true}) {
        SCOPED_TRACE(twin_first ? "twin killed" : "saver killed");
        fs::remove(img + ".status");
        ASSERT_TRUE(d->save(0, 0, img));
        int saver = 0, twin = 0;
        for (int i = 0; i < 2000 && !twin; i++) {
            if (!saver) saver = child_of(holder);
            if (saver) twin = child_of(saver);
            if (!twin) usleep(1000);
        }
        ASSERT_GT(twin, 0) << "the save's twin never showed";
        kill(twin_first ? twin : saver, SIGKILL);
        if (twin_first) {
            auto status = d->wait_status(img);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, "fail cannot read the snapshot's memory\n");
        }
        ASSERT_TRUE(savers_done(holder, 10));
        for (int i = 0; i < 500 && snapdrv::alive(twin); i++) usleep(10000);
        EXPECT_FALSE(snapdrv::alive(twin));  // the twin goes with its saver
        EXPECT_FALSE(fs::exists(img));
        EXPECT_FALSE(fs::exists(img + ".tmp"));
        if (!twin_first) {
            EXPECT_FALSE(fs::exists(img + ".status"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pdflatex, SnapImageSaves, testing::Values(Engine{"pdflatex", false}), e2e::engine_name);

// What can't go into an image, held by the stand-in engine at its pause.
class SnapImageProbe : public testing::Test {
protected:
    void SetUp() override {
        d = std::make_unique<Driver>(sb.dir(), sb.cache() + "/probe-0123456789ab", "probe", QUORVEL_SNAP_LIB);
        ASSERT_TRUE(d->open()) << d->error();
    }
    void TearDown() override {
        std::string ctl = d->control();
        d.reset();
        EXPECT_TRUE(snapdrv::processes_mentioning("QUORVEL_CTL=" + ctl).empty());
    }

    // Runs the probe's script up to a pause, then saves holder 0 within limit;
    // answers the status line.
    std::string save_after(const std::vector<std::string>& script, Launch l = {}, uint64_t limit = 0) {
        d->discard_all();
        std::string img = d->image_path();
        for (const char* f : {"", ".status"}) fs::remove(img + f);
        l.argv = {QUORVEL_HOOKPROBE};
        l.argv.insert(l.argv.end(), script.begin(), script.end());
        l.argv.insert(l.argv.end(), {"pause", d->control()});
        EXPECT_EQ(d->watch(d->start(l), true, 60), 0) << d->terminal();
        return resave(limit);
    }
    std::string resave(uint64_t limit) {
        std::string img = d->image_path();
        for (const char* f : {"", ".status"}) fs::remove(img + f);
        EXPECT_TRUE(d->save(0, limit, img));
        return d->wait_status(img, 60).value_or("(no status)");
    }

    e2e::Sandbox sb;
    std::unique_ptr<Driver> d;
};

TEST_F(SnapImageProbe, WhatCantBeRestoredIsNotSaved) {
    std::string deep = sb.cache();
    while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    Launch randomised, rseq;
    randomised.fixed_layout = false;
    rseq.rseq_off = false;
    std::string lf = sb.cache() + "/line\nfeed";
    struct Case {
        const char* what;
        std::vector<std::string> script;
        Launch launch;
        std::string status;  // the whole line, or its beginning when it ends in "("
    } cases[] = {
        {"randomised layout", {}, randomised, "fail address randomisation is on\n"},
        {"restartable sequences", {}, rseq, "fail restartable sequences are on\n"},
        {"a pipe", {"pipe"}, {}, "fail an open file can't be saved (pipe:["},
        {"a path too long", {"hold", deep + "/f"}, {}, "fail an open file's path can't be saved ("},
        {"a path with a line feed", {"hold", lf}, {}, "fail an open file's path can't be saved (" + sb.cache() + "/line?feed)\n"},
        {"a page that can't be read", {"map", "trunc", sb.cache() + "/cut"}, {}, "fail cannot read the snapshot's memory\n"},
        {"shared writable memory", {"map", "shared", sb.cache() + "/shared"}, {}, "fail shared memory can't be saved\n"},
        {"a deleted mapped file", {"map", "deleted", sb.cache() + "/gone"}, {}, "fail a mapped file was deleted\n"},
    };
    for (const Case& c : cases) {
        std::string status = save_after(c.script, c.launch);
        if (c.status.back() == '(' || c.status.back() == '[') {
            EXPECT_EQ(status.rfind(c.status, 0), 0u) << c.what << ": " << status;
            // A long path is cut inside the reason; the line ends as it should.
            EXPECT_TRUE(status.ends_with(")\n")) << c.what << ": " << status;
        } else {
            EXPECT_EQ(status, c.status) << c.what;
        }
        EXPECT_FALSE(fs::exists(d->image_path())) << c.what;
        EXPECT_FALSE(fs::exists(d->image_path() + ".tmp")) << c.what;
    }
    // A private mapping of a file that is still there is saved.
    EXPECT_EQ(save_after({"map", "private", sb.cache() + "/kept"}).rfind("ok ", 0), 0u);
}

// The process a continuation of a restored holder finds is the one the engine
// paused in, though the restore rebuilt it in a new process (a fork would have
// kept its floating-point control state, say; a new process has its own).
TEST_F(SnapImageProbe, AContinuationOfARestoredHolderFindsTheStateTheEnginePausedIn) {
    const std::string as_paused = "pause-state errno=EDOM blocked=1 pending=1 handler=1 timer=1 rounding=1";
    Launch l;
    l.argv = {QUORVEL_HOOKPROBE, "pause-state", d->control(), ";", "engine-exit"};
    ASSERT_EQ(d->watch(d->start(l), true, 60), 0) << d->terminal();
    ASSERT_TRUE(d->terminal().find(as_paused) != std::string::npos) << d->terminal();
    ASSERT_EQ(resave(0).rfind("ok ", 0), 0u);
    d->end_holders();
    snapdrv::Restored r = d->restore(l, d->image_path());
    ASSERT_TRUE(r.held) << r.exit_code << " " << r.result;
    d->clear_terminal();
    auto cont = d->resume(0);
    ASSERT_TRUE(cont) << d->error();
    EXPECT_EQ(d->watch(*cont, false, 30), 0);
    EXPECT_NE(d->terminal().find(as_paused), std::string::npos) << d->terminal();
}

TEST_F(SnapImageProbe, SizeLimits) {
    std::vector<std::string> ok = words(save_after({}));
    ASSERT_EQ(ok.size(), 4u);
    ASSERT_EQ(ok[0], "ok");
    uint64_t total = std::stoull(ok[1]), raw = std::stoull(ok[2]);
    ASSERT_GT(total, raw / 20);  // so each limit below reaches its own test
    // Below a twentieth of the raw size nothing is compressed: an estimate.
    // (Each save differs from the last in a few bytes, its command line among
    // them, so the sizes are compared loosely.)
    std::vector<std::string> est = words(resave(raw / 20 - 1));
    ASSERT_EQ(est.size(), 3u);
    EXPECT_EQ(est[0], "big");
    EXPECT_NEAR(std::stod(est[1]), double(raw / 10), raw / 100.0);
    EXPECT_EQ(est[2], "~");
    EXPECT_FALSE(fs::exists(d->image_path()));
    // At a twentieth it is compressed, and found bigger than the limit.
    std::vector<std::string> big = words(resave(raw / 20));
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0], "big");
    EXPECT_NEAR(std::stod(big[1]), double(total), total / 10.0);
    EXPECT_FALSE(fs::exists(d->image_path()));
    std::vector<std::string> fits = words(resave(total * 2));
    ASSERT_EQ(fits.at(0), "ok");
    EXPECT_EQ(std::to_string(fs::file_size(d->image_path())), fits.at(1));
}

// ---- images that can't serve ----

// An image taken apart: header, records and the decompressed payload, put back
// together with a valid digest, so that a test can change one field and reach
// the check behind the digest.
struct ImageParts {
    std::string header;
    std::string records;
    std::string raw;

    template <class T>
    static T get(const std::string& s, size_t off) {
        T v;
        memcpy(&v, s.data() + off, sizeof v);
        return v;
    }
    template <class T>
    static void put(std::string& s, size_t off, T v) {
        memcpy(s.data() + off, &v, sizeof v);
    }
    uint32_t count() const { return get<uint32_t>(header, 12); }
    std::string region_name(uint32_t i) const { return records.substr(584 * i + 72).c_str(); }
    void set_region_name(uint32_t i, const std::string& name) {
        std::string field(512, '\0');
        field.replace(0, name.size(), name);
        records.replace(584 * i + 72, 512, field);
    }
};

uint64_t fnv(uint64_t h, const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

ImageParts unpack(const e2e::Sandbox& sb, const std::string& bytes) {
    ImageParts p;
    p.header = bytes.substr(0, 288);
    p.records = bytes.substr(288, 584 * size_t(p.count()));
    sb.write("payload.zst", bytes.substr(288 + p.records.size()));
    EXPECT_EQ(sb.run({"zstd", "-d", "-q", "-f", "payload.zst", "-o", "payload.raw"}).code, 0);
    p.raw = sb.read("payload.raw");
    return p;
}

std::string pack(const e2e::Sandbox& sb, ImageParts p) {
    std::string h = p.header;
    ImageParts::put<uint32_t>(h, 8, 0);
    ImageParts::put<uint64_t>(h, 24, 0);
    ImageParts::put<uint64_t>(p.raw, 0, fnv(fnv(0xcbf29ce484222325ULL, h), p.records));
    sb.write("payload.raw", p.raw);
    EXPECT_EQ(sb.run({"zstd", "-q", "-f", "--check", "payload.raw", "-o", "payload.zst"}).code, 0);
    std::string packed = sb.read("payload.zst");
    ImageParts::put<uint32_t>(p.header, 8, 1);
    ImageParts::put<uint64_t>(p.header, 16, p.raw.size());
    ImageParts::put<uint64_t>(p.header, 24, packed.size());
    return p.header + p.records + packed;
}

// The preamble snapshot of pdflatex saved once, with a copy of the library, so
// that the library's own file can be changed and linked.
class SnapImageRefused : public SnapImage {
protected:
    void SetUp() override {
        SnapImage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lib = sb.path("lib/libquorvelsnap.so");
        fs::create_directories(sb.path("lib"));
        fs::copy_file(QUORVEL_SNAP_LIB, lib);
        cache = sb.cache() + "/main-0123456789ab";
        d = std::make_unique<Driver>(sb.dir(), cache, "main", lib);
        ASSERT_TRUE(d->open()) << d->error();
        ASSERT_EQ(fresh(), 0) << d->terminal();
        ASSERT_EQ(words(save_preamble()).at(0), "ok");
        good = sb.read(fs::relative(d->image_path(), sb.dir()));
        d->end_holders();
    }

    // Restores these bytes as the image; answers how it went.
    snapdrv::Restored try_image(const std::string& bytes, Launch l) {
        std::string img = d->image_path();
        fs::remove(img + ".result");
        write_bytes(img, bytes);
        return d->restore(l, img);
    }
    snapdrv::Restored try_image(const std::string& bytes) { return try_image(bytes, same_launch()); }

    void expect_refused(const snapdrv::Restored& r, const std::string& why, const std::string& what) {
        EXPECT_FALSE(r.held) << what;
        EXPECT_EQ(r.exit_code, 75) << what;
        EXPECT_EQ(r.result, why) << what;
        EXPECT_EQ(file_mode(d->image_path() + ".result"), 0600u) << what;
        EXPECT_TRUE(snapdrv::processes_mentioning("QUORVEL_CTL=" + d->control()).empty()) << what;
    }

    std::string lib, cache, good;
};

TEST_P(SnapImageRefused, DamagedImagesAreRefusedBeforeTheProcessChanges) {
    auto with = [&](size_t off, const std::string& bytes) {
        std::string s = good;
        s.replace(off, bytes.size(), bytes);
        return s;
    };
    auto flipped = [&](size_t off) {
        std::string s = good;
        s[off] = char(s[off] ^ 0x04);
        return s;
    };
    uint32_t count = ImageParts::get<uint32_t>(good, 12);
    size_t payload = 288 + 584 * size_t(count);
    std::string three(4, '\0');
    ImageParts::put<uint32_t>(three, 0, 3);
    struct Case {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"cut in the header", good.substr(0, 100), "not a quorvel image"},
        {"cut in the records", good.substr(0, 288 + 584), "the image file is damaged"},
        {"cut in the payload", good.substr(0, good.size() - 1000), "the image file is damaged"},
        {"bytes appended", good + "junk", "the image file is damaged"},
        {"an older version", with(0, "ZEPIMG02"), "not a quorvel image"},
        {"a flipped magic byte", flipped(3), "not a quorvel image"},
        {"another kernel", flipped(40), "the kernel changed"},
        {"another record count", flipped(12), "the image file is damaged"},
        {"another raw size", flipped(17), "the image file is damaged"},
        {"compression 3", with(8, three), "the image can't be decompressed"},
        {"a region's protection", flipped(288 + 584 * 3 + 24), "the image file is damaged"},
        {"a region's file offset", flipped(288 + 584 * 3 + 17), "the image file is damaged"},
        {"a region's end", flipped(288 + 584 * 5 + 13), "the image file is damaged"},
        {"a byte of the payload", flipped(payload + (good.size() - payload) / 2), "the image can't be decompressed"},
    };
    for (const Case& c : cases) expect_refused(try_image(c.bytes), c.why, c.what);

    // The library file was changed since the save.
    fs::last_write_time(lib, fs::last_write_time(lib) - std::chrono::hours(1));
    expect_refused(try_image(good), lib + " changed", "changed library");
}

TEST_P(SnapImageRefused, ImagesThatDoNotFitThisProcessAreRefused) {
    // The same library loaded from another path.
    Launch other = same_launch();
    other.env.emplace_back("LD_PRELOAD", QUORVEL_SNAP_LIB);
    expect_refused(try_image(good, other), "the memory layout differs (snapshot library)", "library path");

    // A process with restartable sequences can't take the image over.
    Launch rseq = same_launch();
    rseq.rseq_off = false;
    expect_refused(try_image(good, rseq), "restartable sequences are on", "rseq");

    // A name that only begins like the library's is not the library, even when
    // it is the same file.
    ImageParts p = unpack(sb, good);
    uint32_t code = 0;
    for (uint32_t i = 0; i < p.count(); i++)
        if (p.region_name(i) == lib && (ImageParts::get<uint32_t>(p.records, 584 * i + 24) & 4)) code = i;
    ASSERT_GT(code, 0u);
    fs::create_hard_link(lib, lib + ".old");
    ImageParts linked = p;
    linked.set_region_name(code, lib + ".old");
    expect_refused(try_image(pack(sb, linked)), "the memory layout differs (snapshot library)", "linked name");

    // Anonymous memory in the image where the library's code runs.
    ImageParts anon = p;
    anon.set_region_name(code, "");
    ImageParts::put<uint32_t>(anon.records, 584 * code + 28, 0);
    expect_refused(try_image(pack(sb, anon)), "the memory layout differs (snapshot library)", "over the code");

    // A page entry outside its region, a region outside the address space, too
    // many descriptors: all behind a valid digest.
    ImageParts page = p;
    ImageParts::put<uint32_t>(page.raw, 272512 + 4, 1u << 30);
    expect_refused(try_image(pack(sb, page)), "the image file is damaged", "page outside");
    ImageParts high = p;
    ImageParts::put<uint32_t>(high.records, 584 * (p.count() - 1) + 28, 0);  // [vsyscall] as plain memory
    expect_refused(try_image(pack(sb, high)), "the image file is damaged", "above user space");
    ImageParts fds = p;
    ImageParts::put<uint32_t>(fds.raw, 2172, 300);
    expect_refused(try_image(pack(sb, fds)), "the image file is damaged", "descriptor count");
}

TEST_P(SnapImageRefused, AnImageOfAnotherDocumentIsRefused) {
    Driver other(sb.dir(), cache, "other", lib);
    ASSERT_TRUE(other.open()) << other.error();
    ASSERT_TRUE(other.prepare("main.tex", argv()));
    write_bytes(other.image_path(), good);
    snapdrv::Restored r = other.restore(same_launch(), other.image_path());
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.exit_code, 75);
    EXPECT_EQ(r.result, "the image belongs to another document");
}

TEST_P(SnapImageRefused, LinksAreNotFollowedAndALateFailureEndsWith76) {
    std::string img = d->image_path();
    // The parts put back unchanged restore, so the cases of the other tests fail
    // for their change alone.
    snapdrv::Restored ok = try_image(pack(sb, unpack(sb, good)));
    EXPECT_TRUE(ok.held) << ok.exit_code << " " << ok.result;
    d->end_holders();

    // An image reached through a symbolic link is not read.
    write_bytes(sb.path("elsewhere.img"), good);
    fs::remove(img);
    fs::create_symlink(sb.path("elsewhere.img"), img);
    expect_refused(d->restore(same_launch(), img), "the image file can't be read", "linked image");
    fs::remove(img);

    // A result file planted as a link is not written through.
    sb.write("victim.txt", "keep");
    write_bytes(img, good.substr(0, 10));
    fs::remove(img + ".result");
    fs::create_symlink(sb.path("victim.txt"), img + ".result");
    snapdrv::Restored r = d->restore(same_launch(), img);
    EXPECT_EQ(r.exit_code, 75);
    EXPECT_EQ(sb.read("victim.txt"), "keep");
    fs::remove(img + ".result");

    // The holder's pipe is gone: the restore fails while rebuilding the process,
    // with 76 and no result file.
    write_bytes(img, good);
    fs::remove(holder_pipe_path(d->control(), 0));
    r = d->restore(same_launch(), img);
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.exit_code, 76);
    EXPECT_FALSE(fs::exists(img + ".result"));
}

INSTANTIATE_TEST_SUITE_P(Pdflatex, SnapImageRefused, testing::Values(Engine{"pdflatex", false}), e2e::engine_name);

}  // namespace
