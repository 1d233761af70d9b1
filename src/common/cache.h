// The cache folder layout and the per-document build lock.
#pragma once

#include <optional>
#include <string>

// $XDG_CACHE_HOME/quorvel, else $HOME/.cache/quorvel, else account_home()/.cache/quorvel,
// else /.cache/quorvel; made absolute (against the working folder) and lexically
// normalised. Nothing is created.
std::string cache_root();

// The home folder of the user's account (the password database); none when there
// is no entry or it is not an absolute UTF-8 path.
std::optional<std::string> account_home();

// ASCII letters, digits, "_", "-" and "." kept; every other character becomes one "_";
// "" -> "_". Also what keeps a job name such as "../x" inside the cache folder.
std::string sanitize_name(const std::string& name);

// sanitize_name, cut to its first 64 characters: the job name's part of the names
// of a document's cache folder and of the files in it, which must stay within the
// 255 bytes a file name may have (the hash in the folder name keeps it unique).
std::string cache_name(const std::string& name);

// cache_root/docs/<cache_name(name)>-<12 hex of sha256(canonical dir + "/" + name)>.
std::string doc_cache_dir(const std::string& dir, const std::string& name);

// doc_cache_dir(dir, name)/<cache_name(name)>-snap.
std::string control_dir(const std::string& dir, const std::string& name);

// Creates path (and parents) and sets mode 0700 on it and on the cache root and "docs"
// above it where it lies under them (path alone is treated as such a root when it
// lies outside the cache root). Nothing is made or changed where another user could
// swap it (cache_root_problem): a root that is a link is followed only when it is
// the user's own and the folder it names is never chmod-ed; a folder of another
// user is left as it is, with nothing made inside it, and below the root no
// symbolic link is followed. Errors are ignored.
void ensure_private_dir(const std::string& path);

// Why the folder cannot hold the user's cache: "it is a symbolic link", "it is
// not a folder", "it belongs to user N", "other users can write to it", or the
// system's reason it cannot be opened; none for a folder of the user's own that
// nobody else can write to. A link is followed only with follow_link (the cache
// root itself may be a link of the user's to a folder of the user's).
std::optional<std::string> untrusted_folder_reason(const std::string& dir, bool follow_link);

struct FolderProblem {
    std::string dir;  // the folder (or the link) that is wrong
    std::string why;  // as untrusted_folder_reason words it
};

// Whether another user could change what the absolute path names: the first folder
// on the way from "/" (links followed as the kernel follows them) whose entries a
// user other than this one and root can change, by owning it or writing to it
// ("it belongs to user N", "other users can write to it"), unless it has the sticky
// bit and the entry below it is this user's or root's (else that entry: "it belongs
// to user N", "it is a symbolic link of user N"); or a name on the way that is no
// folder. With create, a missing folder is made (mode 0777 before the umask) once
// the one above it has passed. Nothing is said about the last folder itself.
std::optional<FolderProblem> way_problem(const std::string& path, bool create = false);

// Why root cannot be the cache root: a link there that is not the user's own ("it
// is a symbolic link of user N"), another user's folder, a way to it that another
// user could change (way_problem), or untrusted_folder_reason (a link followed).
std::optional<FolderProblem> cache_root_problem(const std::string& root);

// The first problem of the folders that hold path: the cache root
// (cache_root_problem), then "docs" and each folder below it down to path, where
// no link is followed (path alone, as a root, when it lies outside the cache
// root). Call ensure_private_dir first.
std::optional<FolderProblem> cache_folder_problem(const std::string& path);

// Why a document's cache folder (made already) cannot be used: the system's
// reason, lower-cased ("not a directory", "permission denied", "no space left on
// device"), when a small file cannot be created and written in it; none when it can.
std::optional<std::string> cache_dir_problem(const std::string& cache_dir);

// Takes the exclusive flock on cache_dir/"lock" until the process ends, waiting with the
// message "another build of {label} is running; waiting for it to finish." when another
// process holds it. The descriptor is close-on-exec and is never closed. Answers whether
// the lock is held (the build goes on without it otherwise).
bool acquire_build_lock(const std::string& cache_dir, const std::string& label);
