// The preamble snapshot's disk image, seen from the program: when to ask holder 0
// for it and within which size limit, what the saver's status line says, when a
// stored image may be restored, and the names of its files. (The image itself
// is written and read by the preload library only.) What the program knows of
// it is the build's image_record, state.json's "image".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/build.h"
#include "snapshot/state.h"

// The companions of an image: "<image>.status" (the saver's one line),
// "<image>.result" (why a restore gave up), "<image>.tmp" (being written).
std::string image_status_path(const std::string& image);
std::string image_result_path(const std::string& image);
std::string image_temp_path(const std::string& image);

// The size limit in bytes from QUORVEL_SAVE_LIMIT's value, a number of megabytes
// (20 MB when unset or not a number); below 1 means never save.
int64_t image_save_limit_from(const std::optional<std::string>& value);
int64_t image_save_limit();  // from the environment

// The status text says the image was written ("ok ...").
bool image_status_ok(const std::optional<std::string>& status);

// What a status line reports, with the limit in bytes the save had.
struct ImageSaveReport {
    std::string message;   // the -v message
    bool too_big = false;  // refused as bigger than the limit
};
// None for a text without any word.
std::optional<ImageSaveReport> describe_image_status(const std::string& status, int64_t limit);

// At the end of a build (or an up-to-date one): the outcome of the last save
// request, with -v; a refusal as too big is kept as "too_big" in image_record,
// so that the same preamble is not asked again within the same limit. A refusal
// is shown once (its status file goes then); "ok" at every -v build.
void report_image_save(SnapshotBuild& build, const std::string& wrap);

// Asks a living holder 0 to save its image, unless this holder's image was asked
// for already or would be refused again; the old image goes first. On success
// image_record describes the request. Nothing here fails the build.
void request_image_save(SnapshotBuild& build, const std::string& wrap);

// The stored image may be restored for this build: there is a launch record,
// the image was made for this wrap hash, library and command, and its save
// reported "ok". When the image made for it is there but it or its status file
// is no regular file of the user's own, *problem (when given) names the file and
// what it is ("{file} is a symbolic link, not a regular file of yours").
bool image_usable(const SnapshotBuild& build, const SnapshotState& state, const std::string& wrap,
                  std::optional<std::string>* problem = nullptr);

// A new holder 0 was captured: the image (of the one before) no longer matches
// it and is removed with its companions and its record; a refusal as too big
// ("too_big") is kept, so that the same preamble is not asked again.
void forget_image(SnapshotBuild& build);
