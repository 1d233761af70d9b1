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
// the first 12 hex characters of the SHA-256 of its bytes) unless a file of
// that name and size is there, and answers its path. For "quorvelsnap" a
// non-empty QUORVEL_SHIM naming a regular file (whose path LD_PRELOAD can
// carry: no blank, tab, LF or colon) is answered instead. None on
// any failure; callers word their own message.
std::optional<std::string> install_library(const std::string& name);

// "/tmp/quorvel-" followed by the real user id: where libraries go when the
// cache root's path could not stand in LD_PRELOAD.
std::string library_fallback_dir();

// True when the path holds a tab, a line feed, a blank or a colon.
bool unsuitable_for_preload(std::string_view path);

// install_library after the bytes are chosen: into root, or into fallback_dir
// when root is unsuitable. The fallback folder is used only when it is a real
// folder owned by the user, private to it; an existing file there only when
// it is a regular file owned by the user and not writable by others.
std::optional<std::string> install_library_bytes(const std::string& name, std::string_view bytes,
                                                 const std::string& root,
                                                 const std::string& fallback_dir);
