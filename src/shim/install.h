// The engine-side C libraries the program carries as data, and their
// installation into the cache as files that LD_PRELOAD can name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The bytes of a library built into the program: "quorvelsnap" is the preload
// snapshot library, any other name the exec-redirect library.
std::optional<std::string_view> embedded_library(std::string_view name);

// Writes the library into the cache folder as "lib<name>-<hex12>.so" (hex12:
// the first 12 hex characters of the SHA-256 of its bytes) unless the user's
// own file of that name with exactly those bytes is there, and answers its
// path. For "quorvelsnap" a non-empty QUORVEL_SHIM naming a regular file
// (whose path LD_PRELOAD can carry: no blank, tab, LF or colon) is answered
// instead. None on any failure; when the folder is what is wrong (or
// QUORVEL_SHIM), *why (when given) says so, naming the folder; a failed
// write leaves *why as the caller set it.
std::optional<std::string> install_library(const std::string& name, std::string* why = nullptr);

// "/tmp/quorvel-" followed by the real user id: where libraries go when the
// cache root's path could not stand in LD_PRELOAD.
std::string library_fallback_dir();

// True when the path holds a tab, a line feed, a blank or a colon.
bool unsuitable_for_preload(std::string_view path);

// install_library after the bytes are chosen: into root, or into fallback_dir
// when root is unsuitable. Either folder is used only when it is a real folder
// owned by the user that nobody else can write to (the fallback: private to
// the user); an existing file there only when it is the user's own regular
// file that nobody else can write to, holding exactly these bytes.
std::optional<std::string> install_library_bytes(const std::string& name, std::string_view bytes,
                                                 const std::string& root, const std::string& fallback_dir,
                                                 std::string* why = nullptr);
