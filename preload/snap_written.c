/* What the engine writes in its working folder.
 *
 * Every open for writing, deletion and rename of a file of the working folder
 * is one line of the file "written" in the control folder, tagged with the
 * pause counter:
 *
 *   w TAB counter TAB path    opened for writing, or made by a rename
 *   d TAB counter TAB path    deleted, or renamed away
 *
 * with the path made absolute. At each snapshot the program notes the files
 * written and closed by then; a resume finds each as it was at the pause. So
 * a file this run wrote and closed is never changed in place: before the
 * engine opens it for writing again, renames it or renames another file over
 * it, the file (its inode) goes to the trash of the control folder under its
 * inode number, where the program looks for it, and the engine gets a new file
 * (or a copy) under the name. */
#include "snap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The headers mark path arguments nonnull; engines still pass null now and then. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

enum { WRITTEN_SLOTS = 8192, WRITTEN_PROBES = 32, WRITE_STREAMS = 64 };

/* The files this run opened for writing, and whether it has closed them since. */
struct written_slot {
    uint64_t dev, ino;
    int used, closed;
};
static struct written_slot table[WRITTEN_SLOTS];

/* The streams open for writing now, to note their close. */
static FILE *streams[WRITE_STREAMS];

static int in_written, table_full;
static char copy_chunk[65536];

static struct written_slot *slot_of(uint64_t dev, uint64_t ino, int add) {
    uint64_t h = (dev * 1099511628211ULL) ^ (ino * 14695981039346656037ULL);
    for (unsigned i = 0; i < WRITTEN_PROBES; i++) {
        struct written_slot *s = &table[(h + i) & (WRITTEN_SLOTS - 1)];
        if (s->used && s->dev == dev && s->ino == ino) return s;
        if (!s->used) {
            if (!add) return NULL;
            s->used = 1;
            s->dev = dev;
            s->ino = ino;
            return s;
        }
    }
    if (add) table_full = 1;
    return NULL;
}

/* The path made absolute, when it lies in the working folder and not in the
 * document cache folder (the control folder's parent, the program's own). */
static int document_path(const char *path, char *abs, size_t size) {
    if (!path || !path[0]) return 0;
    if (path[0] == '/') {
        if (!in_cwd(path) || strlen(path) >= size) return 0;
        strcpy(abs, path);
    } else {
        char cwd[SNAP_PATH];
        if (strncmp(path, "../", 3) == 0 || !getcwd(cwd, sizeof cwd)) return 0;
        if (snprintf(abs, size, "%s/%s", cwd, path) >= (int)size) return 0;
    }
    const char *slash = strrchr(g_ctl, '/');
    size_t n = slash ? (size_t)(slash - g_ctl) : 0;
    return !(slash && strncmp(abs, g_ctl, n) == 0 && abs[n] == '/');
}

/* One line of "written" for a file of the document folder. */
static void put_written(char kind, const char *path) {
    char abs[SNAP_PATH], line[SNAP_PATH + 64];
    if (!document_path(path, abs, sizeof abs)) return;
    int n = snprintf(line, sizeof line, "%c\t%d\t%s\n", kind, pause_no, abs);
    /* A cut line, or a name holding a line feed, would name another file. */
    if (n < 1 || n >= (int)sizeof line || memchr(line, '\n', (size_t)n - 1)) return;
    char file[SNAP_PATH + 16];
    snprintf(file, sizeof file, "%s/written", g_ctl);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, file,
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
    }
    close(fd);
}

void note_written(const char *path, int gone) {
    if (in_written || !g_ctl[0] || !path) return;
    int e = errno;
    in_written = 1;
    put_written(gone ? 'd' : 'w', path);
    in_written = 0;
    errno = e;
}

void note_write_fd(const char *path, int fd, int flags, FILE *stream) {
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || !g_ctl[0] || in_written || !path) return;
    int e = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        in_written = 1;
        struct written_slot *s = slot_of((uint64_t)st.st_dev, (uint64_t)st.st_ino, 1);
        if (s) s->closed = 0;
        put_written('w', path);
        for (int i = 0; stream && i < WRITE_STREAMS; i++) {
            if (streams[i]) continue;
            streams[i] = stream;
            break;
        }
        in_written = 0;
    }
    errno = e;
}

void note_close_written(FILE *stream) {
    if (!stream || !g_ctl[0]) return;
    for (int i = 0; i < WRITE_STREAMS; i++) {
        if (streams[i] != stream) continue;
        int e = errno;
        streams[i] = NULL;
        struct stat st;
        if (fstat(fileno(stream), &st) == 0) {
            struct written_slot *s = slot_of((uint64_t)st.st_dev, (uint64_t)st.st_ino, 0);
            if (s) s->closed = 1;
        }
        errno = e;
        return;
    }
}

/* The trash entry for an inode, after making the trash folder; 0 when it
 * cannot be used (a link there would move the document's files out of it). */
static int trash_entry(uint64_t ino, char *dest, size_t size) {
    char trash[SNAP_PATH + 16];
    snprintf(trash, sizeof trash, "%s/trash", g_ctl);
    syscall(SYS_mkdir, trash, 0700);
    struct stat st;
    if (syscall(SYS_lstat, trash, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return 0;
    if (snprintf(dest, size, "%s/%llu", trash, (unsigned long long)ino) >= (int)size) return 0;
    /* A name left there of this very inode would make the move a no-op. */
    syscall(SYS_unlink, dest);
    return 1;
}

/* The file under a new name of its own with the same content; 0 on any failure. */
static int copy_in_place(const char *path, const struct stat *st) {
    char tmp[SNAP_PATH + 32];
    if (snprintf(tmp, sizeof tmp, "%s.quorvel-%d", path, (int)getpid()) >= (int)sizeof tmp) return 0;
    int in = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return 0;
    int out = (int)syscall(SYS_openat, AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st->st_mode & 07777);
    int ok = out >= 0;
    while (ok) {
        ssize_t r = read(in, copy_chunk, sizeof copy_chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        ok = write(out, copy_chunk, (size_t)r) == r;
    }
    close(in);
    if (out >= 0 && close(out) != 0) ok = 0;
    if (ok) ok = syscall(SYS_rename, tmp, path) == 0;
    if (!ok && out >= 0) syscall(SYS_unlink, tmp);
    return ok;
}

/* A file this run wrote and closed, in the document folder: its stat. */
static int closed_by_this_run(const char *path, struct stat *st) {
    char abs[SNAP_PATH];
    if (!path || syscall(SYS_lstat, path, st) != 0 || !S_ISREG(st->st_mode) ||
        !document_path(path, abs, sizeof abs))
        return 0;
    struct written_slot *s = slot_of((uint64_t)st->st_dev, (uint64_t)st->st_ino, 0);
    /* Past thousands of files the table cannot tell: any file of the folder may be one. */
    return s ? s->closed : table_full;
}

void keep_before_write(const char *path, int flags) {
    if (!g_ctl[0] || in_written || (flags & O_ACCMODE) == O_RDONLY) return;
    int e = errno;
    struct stat st;
    char dest[SNAP_PATH + 64];
    if (closed_by_this_run(path, &st) && trash_entry((uint64_t)st.st_ino, dest, sizeof dest)) {
        in_written = 1;
        /* A new file for an open that makes one anyway; else a copy to go on with. */
        if ((flags & O_TRUNC) && (flags & O_CREAT))
            syscall(SYS_rename, path, dest);
        else if (syscall(SYS_link, path, dest) == 0 && !copy_in_place(path, &st))
            syscall(SYS_unlink, dest);
        in_written = 0;
    }
    errno = e;
}

void keep_before_rename(const char *old, const char *new) {
    if (!g_ctl[0] || in_written) return;
    int e = errno;
    struct stat st;
    char dest[SNAP_PATH + 64];
    /* The name goes, the file stays: a second name in the trash keeps it findable. */
    for (const char *p = old; p; p = p == old ? new : NULL)
        if (closed_by_this_run(p, &st) && trash_entry((uint64_t)st.st_ino, dest, sizeof dest))
            syscall(SYS_link, p, dest);
    errno = e;
}
