// File fingerprints and the comparisons of fingerprint maps.
#include "common/fingerprint.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "sha256/sha256.h"

namespace {

__int128 mtime_ns(const struct stat& st) {
    // The cast comes before the product, so the multiplication runs in 128 bits: 5 s and 7 ns give
    // 5000000007.
    return static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string size_time_fingerprint(const std::string& path) {
    struct stat st;
    // Any stat failure reads as missing, not only an absent file. Otherwise 120 bytes modified at
    // 5 s and 7 ns give "120:5000000007".
    if (::stat(path.c_str(), &st) != 0) return FINGERPRINT_MISSING;
    return std::to_string(static_cast<long long>(st.st_size)) + ":" + int128_text(mtime_ns(st));
}

std::string int128_text(__int128 v) {
    const bool negative = v < 0;
    // Negating the lowest value directly would overflow, so 1 is added before the negation and
    // again after it: -5 becomes -4, then 4, then 5.
    unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string digits;
    // The test stands at the end so that 0 still gives one digit. Digits come out last first,
    // hence the insertion at the front: 305 grows as "5", "05", "305".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    return negative ? "-" + digits : digits;
}

std::string content_hash(const std::string& path) {
    // A FIFO in the document's folder must not stall the build: it and every other
    // non-regular file read as "missing".
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return FINGERPRINT_MISSING;
    constexpr size_t BLOCK = 1048576;
    // One buffer for the whole run: a build hashes hundreds of files.
    static std::unique_ptr<char[]> buf(new char[BLOCK]);
    Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), BLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // A read that fails midway discards the partial digest, so a hash always covers the
            // file up to its end.
            return FINGERPRINT_MISSING;
        }
        if (n == 0) break;
        sha.update(buf.get(), static_cast<size_t>(n));
    }
    ::close(fd);
    // An empty file gets here without any update and has the digest of zero bytes, which differs
    // from "missing".
    return sha256_finish_hex(sha);
}

std::string file_fingerprint(const std::string& path, const std::string& doc_dir) {
    if (is_inside_dir(path, doc_dir)) return content_hash(path);
    return size_time_fingerprint(path);
}

std::string input_fingerprint(const std::string& path, const std::string& doc_dir,
                              const FingerprintMap& start_map, __int128 build_start_ns, bool by_size_time) {
    auto it = start_map.find(path);
    if (it != start_map.end()) {
        // Rewritten during the build but before the pass that read it began (a
        // font cache luaotfload made anew): that pass read it as it is now. Told
        // only where the size and time are the fingerprint, which costs a stat.
        struct stat st;
        // The comparison is strict: with a pass starting at 1000, a file modified at 999 is
        // fingerprinted afresh, while one modified at 1000 or later keeps its start value.
        if ((by_size_time || !is_inside_dir(path, doc_dir)) && ::stat(path.c_str(), &st) == 0 &&
            mtime_ns(st) < build_start_ns)
            return size_time_fingerprint(path);
        // The value from the start is kept even if the file has changed since, so a later
        // comparison with the file shows the change.
        return it->second;
    }
    if (is_inside_dir(path, doc_dir)) {
        struct stat st;
        // The text returned here equals no digest, no "size:mtime" form and not "missing", so
        // any_fingerprint_changed finds such an entry changed at the next check.
        if (::stat(path.c_str(), &st) == 0 && mtime_ns(st) > build_start_ns) return FINGERPRINT_EDITED;
    }
    return by_size_time ? size_time_fingerprint(path) : file_fingerprint(path, doc_dir);
}

bool fingerprints_equal(const FingerprintMap& a, const FingerprintMap& b) {
    const std::string missing = FINGERPRINT_MISSING;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (v != (it == b.end() ? missing : it->second)) return false;
    }
    // Keys present in both maps were compared above; here only those that b alone has matter. {x:
    // "missing"} and an empty map are therefore equal.
    for (const auto& [k, v] : b) {
        if (a.find(k) == a.end() && v != missing) return false;
    }
    return true;
}

FingerprintMap hash_files(const PathSet& paths) {
    FingerprintMap out;
    for (const auto& p : paths) out.emplace(p, content_hash(p));
    return out;
}

FingerprintMap hash_files(const std::map<std::string, std::string>& keyed) {
    FingerprintMap out;
    for (const auto& kv : keyed) out.emplace(kv.first, content_hash(kv.first));
    return out;
}

// Stored values must have the form file_fingerprint gives for their path: a hash_files digest of a
// file outside doc_dir would count as changed. An empty map gives false.
bool any_fingerprint_changed(const FingerprintMap& map, const std::string& doc_dir) {
    for (const auto& [path, stored] : map)
        if (file_fingerprint(path, doc_dir) != stored) return true;
    return false;
}

FingerprintMap input_fingerprints(const std::vector<std::string>& inputs, const PathSet& feedback,
                                  const FingerprintMap& start_map, const std::string& doc_dir,
                                  __int128 build_start_ns) {
    FingerprintMap out;
    for (const auto& p : inputs) {
        // Testing out first spares a repeated input a second hashing of its content.
        if (feedback.count(p) || out.count(p)) continue;
        out.emplace(p, input_fingerprint(p, doc_dir, start_map, build_start_ns));
    }
    return out;
}

FingerprintMap shadow_fingerprints(const std::vector<std::string>& paths, const std::string& doc_dir,
                                   const FingerprintMap& start_map, __int128 build_start_ns) {
    FingerprintMap out;
    for (const std::string& p : paths) {
        if (is_inside_dir(p, doc_dir)) continue;
        const std::string near = join_path(doc_dir, base_name(p));
        // Outside files that share a base name lead to one entry: /x/a.sty and /y/a.sty both give
        // a.sty in doc_dir. A stored "missing" is what makes its later appearance show as a
        // change.
        if (!out.count(near)) out.emplace(near, input_fingerprint(near, doc_dir, start_map, build_start_ns));
    }
    return out;
}

namespace {

bool tex_can_read(const std::string& name, bool made_by_tools) {
    static const char* const EXTENSIONS[] = {
        ".tex", ".sty", ".cls", ".cfg", ".def", ".clo", ".fd", ".ldf", ".ltx", ".lua", ".bbx", ".cbx", ".lbx",
        ".dbx", ".pdf", ".png", ".jpg", ".jpeg", ".eps", ".mps", ".jbig2", ".jb2", ".tfm", ".vf", ".otf", ".ttf",
        ".pfb", ".enc", ".map"};
    static const char* const MADE_BY_TOOLS[] = {".aux", ".bbl", ".ind", ".gls", ".acr", ".nls", ".glstex"};
    std::string ext = split_extension(name).second;
    // Only ASCII letters are lowered, whatever the locale, so "FIG.PDF" is matched as ".pdf".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* e : EXTENSIONS)
        if (ext == e) return true;
    if (made_by_tools)
        for (const char* e : MADE_BY_TOOLS)
            if (ext == e) return true;
    return false;
}

}  // namespace

std::vector<std::string> readable_files(const StringMap& inputs, const std::string& doc_dir,
                                        const std::string& job, bool made_by_tools) {
    const std::string doc = normalize_path(doc_dir);
    // The document's folder is in the set from the start, so it is listed even when no input lies
    // in it; the set keeps a folder with many inputs from being listed twice.
    PathSet dirs{doc};
    for (const auto& [path, fp] : inputs)
        if (is_inside_dir(path, doc)) dirs.insert(path.substr(0, path.rfind('/')));
    std::vector<std::string> out;
    for (const std::string& dir : dirs) {
        for (const std::string& name : list_dir_sorted(dir)) {
            if (name.empty() || name[0] == '.' || !tex_can_read(name, made_by_tools)) continue;
            // The build's own result would otherwise pass as a readable file through its ".pdf"
            // extension. In a subfolder the same name is kept.
            if (dir == doc && (name == job + ".pdf" || name == job + ".dvi" || name == job + ".xdv")) continue;
            const std::string path = join_path(dir, name);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
        }
    }
    // Listing folder by folder does not give one sorted list: /doc/z.tex can come before
    // /doc/sub/a.tex. any_new_file needs this order when the result is passed as its `before`.
    std::sort(out.begin(), out.end());
    return out;
}

// Only additions count: before {a, b} and now {b} give false. The list now may be in any order, as
// it is walked through once.
bool any_new_file(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    for (const std::string& path : now)
        if (!std::binary_search(before.begin(), before.end(), path)) return true;
    return false;
}

__int128 wall_clock_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // This is the scale of mtime_ns, so a build start taken here can be compared with file times.
    return static_cast<__int128>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
