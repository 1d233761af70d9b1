// The preamble snapshot's disk image, seen from the program: the size limit of a
// save, what the saver's status line says, and the names of the image's files.
// (The image itself is written and read by the preload library only.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
