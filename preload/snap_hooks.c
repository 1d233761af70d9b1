/* Start-up and file hooks of the preload snapshot library.
 *
 * The engine runs with this library first in LD_PRELOAD. It reads its control
 * folder and the main-file swap from the environment, hides itself from the
 * engine's children, and hooks a few C library calls: the main file is read
 * through the wrapper, SyncTeX's work file lives in the control folder, deleted
 * document files go to a trash folder, and failed look-ups are recorded, as
 * are the reads the recorder file does not tell (snap_record.c). Every hook falls back to the C library's own behaviour on any trouble. */
#include "snap.h"
#include "snap_image.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The headers mark path arguments nonnull; engines still pass null now and then. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

char g_ctl[SNAP_PATH];
char g_main[SNAP_PATH];
char g_sub[SNAP_PATH];
FILE *main_fp;

static char restore_value[1024];
static char record_value[SNAP_PATH];
static int noting;
static char redirect_buf[SNAP_PATH];
static char copy_buf[65536];

/* The C library's functions, looked up on first use. */
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_open_2)(const char *, int);
static int (*real_open64_2)(const char *, int);
static void *(*real_gzopen)(const char *, const char *);
static void *(*real_gzopen64)(const char *, const char *);
static snap_fopen_fn real_fopen;
static snap_fopen_fn real_fopen64;
static int (*real_fclose)(FILE *);
static int (*real_unlink)(const char *);
static int (*real_remove)(const char *);
static int (*real_unlinkat)(int, const char *, int);
static int (*real_rename)(const char *, const char *);
static int (*real_stat)(const char *, struct stat *);
static int (*real_stat64)(const char *, struct stat64 *);
static int (*real_xstat)(int, const char *, struct stat *);
static int (*real_xstat64)(int, const char *, struct stat64 *);
static int (*real_access)(const char *, int);

#define RESOLVE(var, name)                                   \
    do {                                                     \
        if (!(var)) *(void **)&(var) = dlsym(RTLD_NEXT, name); \
    } while (0)

int sys_stat(const char *path, struct stat *st) {
    return (int)syscall(SYS_stat, path, st);
}

snap_fopen_fn libc_fopen(void) {
    RESOLVE(real_fopen, "fopen");
    return real_fopen;
}

int (*libc_fclose(void))(FILE *) {
    RESOLVE(real_fclose, "fclose");
    return real_fclose;
}

/* ---- start-up ---- */

static void keep(char *buf, size_t size, const char *name) {
    const char *v = getenv(name);
    size_t n = v ? strlen(v) : 0;
    if (n > size - 1) n = size - 1;
    if (n) memcpy(buf, v, n);
    buf[n] = 0;
}

/* Drops this library from the front of LD_PRELOAD so that shell escapes,
 * kpsewhich and the like run without it. */
static void unpreload(void) {
    const char *lp = getenv("LD_PRELOAD");
    Dl_info info;
    if (!lp || !dladdr((void *)&unpreload, &info) || !info.dli_fname) return;
    size_t n = strlen(info.dli_fname);
    if (n == 0 || strncmp(lp, info.dli_fname, n) != 0) return;
    if (lp[n] == 0)
        unsetenv("LD_PRELOAD");
    else if (lp[n] == ':')
        setenv("LD_PRELOAD", lp + n + 1, 1); /* setenv copies before it replaces */
}

/* Takes the program's "glibc.pthread.rseq=0" (appended last, after the user's
 * own value) out of GLIBC_TUNABLES: this process has read it already, and the
 * programs TeX starts get the user's own value, or none. */
static void drop_rseq_tunable(void) {
    static const char ours[] = "glibc.pthread.rseq=0";
    const char *v = getenv("GLIBC_TUNABLES");
    if (!v) return;
    size_t n = strlen(v), m = sizeof ours - 1;
    if (n == m && strcmp(v, ours) == 0) {
        unsetenv("GLIBC_TUNABLES");
    } else if (n > m && v[n - m - 1] == ':' && strcmp(v + n - m, ours) == 0) {
        char keep[SNAP_PATH];
        if (n - m - 1 >= sizeof keep) return;
        memcpy(keep, v, n - m - 1);
        keep[n - m - 1] = 0;
        setenv("GLIBC_TUNABLES", keep, 1);
    }
}

__attribute__((constructor)) static void aint_init(void) {
    keep(g_ctl, sizeof g_ctl, "QUORVEL_CTL");
    keep(g_main, sizeof g_main, "QUORVEL_MAIN");
    keep(g_sub, sizeof g_sub, "QUORVEL_MAIN_SUB");
    keep(restore_value, sizeof restore_value, "QUORVEL_RESTORE");
    keep(record_value, sizeof record_value, "QUORVEL_RECORD");
    /* A plain build only records what the engine reads, in QUORVEL_RECORD. */
    record_init(g_ctl[0] ? g_ctl : record_value);
    /* Only this process's list changes; /proc/PID/environ keeps the entries, which
     * is how the program finds a document's holders. */
    unsetenv("QUORVEL_CTL");
    unsetenv("QUORVEL_MAIN");
    unsetenv("QUORVEL_MAIN_SUB");
    unsetenv("QUORVEL_RESTORE");
    unsetenv("QUORVEL_RECORD");
    if (g_rec[0]) unpreload();
    /* The program adds its tunable only for the engines of snapshot builds. */
    if (g_ctl[0]) drop_rseq_tunable();
    /* A value beginning with "/" names a disk image (padded with blanks by the
     * launcher); the restore replaces this process and does not come back. */
    if (restore_value[0] == '/') {
        size_t n = strlen(restore_value);
        while (n > 0 && restore_value[n - 1] == ' ') restore_value[--n] = 0;
        restore_image(restore_value);
    }
}

/* ---- names ---- */

/* A name this library already put into the control folder is left as it is:
 * redirecting it again would copy the shared buffer onto itself. */
static int already_redirected(const char *path) {
    if (path == redirect_buf) return 1;
    size_t c = strlen(g_ctl);
    return strncmp(path, g_ctl, c) == 0 && path[c] == '/' && !strchr(path + c + 1, '/');
}

/* SyncTeX's work file: its name in the control folder, or null when path is not one. */
static const char *busy_name(const char *path) {
    static const char suffix[] = ".synctex(busy)";
    if (!g_ctl[0] || !path) return NULL;
    size_t n = strlen(path), s = sizeof suffix - 1;
    if (n <= s || strcmp(path + n - s, suffix) != 0) return NULL;
    if (already_redirected(path)) return path;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    snprintf(redirect_buf, sizeof redirect_buf, "%s/%s", g_ctl, base);
    /* Only a file of this user's lives there under that name: a link or a pipe
     * would send SyncTeX's writes elsewhere or hang the engine. */
    struct stat st;
    int saved = errno;
    if (syscall(SYS_lstat, redirect_buf, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != getuid()))
        syscall(SYS_unlink, redirect_buf);
    errno = saved;
    return redirect_buf;
}

static int is_magic(const char *path) {
    static const char name[] = "quorvelpause";
    size_t n = strlen(path), m = sizeof name - 1;
    if (n < m || strcmp(path + n - m, name) != 0) return 0;
    return n == m || path[n - m - 1] == '/';
}

int in_cwd(const char *path) {
    char cwd[SNAP_PATH];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    size_t n = strlen(cwd);
    return strncmp(path, cwd, n) == 0 && path[n] == '/';
}

static int same_file(const char *path) {
    struct stat a, b;
    return sys_stat(path, &a) == 0 && sys_stat(g_main, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

/* The wrapper, opened as the main file would be, but only when it is this
 * user's regular file: never through a link, never blocking on a pipe. */
static FILE *open_wrapper(const char *mode, snap_fopen_fn real) {
    RESOLVE(real_open, "open");
    if (!real_open) return real(g_sub, mode);
    int fd = real_open(g_sub, (strchr(mode, '+') ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || fl < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return NULL;
    }
    FILE *f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

static FILE *open_main(const char *path, const char *mode, snap_fopen_fn real) {
    if (!g_sub[0] || !g_main[0] || !path || !mode || mode[0] != 'r' || !real) return NULL;
    int saved = errno;
    if (!same_file(path)) {
        errno = saved;
        return NULL;
    }
    /* Only TeX's own input stream reads the wrapper: a later open of the main
     * file while that stream is open (an \openin, a listing of the document's
     * source, its checksum) reads the file itself. An earlier open that is
     * closed again (pdfTeX's look at the first line) reads the wrapper too. */
    if (main_fp) return NULL;
    FILE *f = open_wrapper(mode, real);
    if (!f) {
        errno = saved;
        return NULL;
    }
    main_fp = f;
    /* Read, as the main file: a look at its size in the same segment is its look-up. */
    note_read_fd(path, fileno(f), O_RDONLY);
    return f;
}

/* Moves a document file to the trash instead of deleting it; 1 when it was moved. */
static int protect(const char *path) {
    if (!g_ctl[0] || !path) return 0;
    int saved = errno;
    if (path[0] == '/') {
        if (!in_cwd(path)) goto no;
        /* The document cache folder (the control folder's parent) is never protected. */
        const char *slash = strrchr(g_ctl, '/');
        size_t n = slash ? (size_t)(slash - g_ctl) : 0;
        if (slash && strncmp(path, g_ctl, n) == 0 && path[n] == '/') goto no;
    } else if (strncmp(path, "../", 3) == 0) {
        goto no;
    }
    struct stat st;
    if (sys_stat(path, &st) != 0 || !S_ISREG(st.st_mode)) goto no;
    char trash[4200], dest[4200];
    snprintf(trash, sizeof trash, "%s/trash", g_ctl);
    mkdir(trash, 0700);
    /* A link there would move the document's files out of the cache. */
    struct stat tst;
    if (syscall(SYS_lstat, trash, &tst) != 0 || !S_ISDIR(tst.st_mode) || tst.st_uid != getuid()) goto no;
    snprintf(dest, sizeof dest, "%s/trash/%llu", g_ctl, (unsigned long long)st.st_ino);
    RESOLVE(real_rename, "rename");
    if (real_rename && real_rename(path, dest) == 0) {
        errno = saved;
        return 1;
    }
no:
    errno = saved;
    return 0;
}

/* In the record folder: the control folder, or a plain build's cache folder,
 * which learns the same way that a file it looked for has appeared. */
static void note_missing(const char *path) {
    int e = errno;
    if (noting || !g_rec[0] || !path || !path[0] || e != ENOENT) return;
    if (path[0] == '/' && !in_cwd(path)) {
        errno = e;
        return;
    }
    noting = 1;
    char file[4200], line[4200];
    snprintf(file, sizeof file, "%s/missing", g_rec);
    RESOLVE(real_open, "open");
    int fd = real_open ? real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600) : -1;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        int n = snprintf(line, sizeof line, "%d\t%s\n", pause_no, path);
        if (n >= 1 && n < (int)sizeof line) {
            ssize_t w = write(fd, line, (size_t)n);
            (void)w;
        }
        close(fd);
    }
    errno = e;
    noting = 0;
}

/* ---- open ---- */

static int wants_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

#define TAKE_MODE(last, flags, mode)          \
    do {                                      \
        if (wants_mode(flags)) {              \
            va_list ap;                       \
            va_start(ap, last);               \
            mode = (mode_t)va_arg(ap, int);   \
            va_end(ap);                       \
        }                                     \
    } while (0)

/* A descriptor an open hook got: a read, or a write of a document file (not
 * when it was redirected to SyncTeX's work file). */
static void note_opened(const char *path, int fd, int flags, const char *redirected) {
    note_read_fd(path, fd, flags);
    if (!redirected) note_write_fd(path, fd, flags, NULL);
}

SNAP_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, flags, mode);
    RESOLVE(real_open, "open");
    if (!real_open) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r) keep_before_write(path, flags);
    int fd = real_open(r ? r : path, flags, mode);
    note_opened(path, fd, flags, r);
    return fd;
}

SNAP_EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, flags, mode);
    RESOLVE(real_open64, "open64");
    if (!real_open64) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r) keep_before_write(path, flags);
    int fd = real_open64(r ? r : path, flags, mode);
    note_opened(path, fd, flags, r);
    return fd;
}

SNAP_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, flags, mode);
    RESOLVE(real_openat, "openat");
    if (!real_openat) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r && (dirfd == AT_FDCWD || (path && path[0] == '/'))) keep_before_write(path, flags);
    int fd = real_openat(dirfd, r ? r : path, flags, mode);
    if (dirfd == AT_FDCWD || (path && path[0] == '/')) note_opened(path, fd, flags, r);
    return fd;
}

SNAP_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, flags, mode);
    RESOLVE(real_openat64, "openat64");
    if (!real_openat64) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r && (dirfd == AT_FDCWD || (path && path[0] == '/'))) keep_before_write(path, flags);
    int fd = real_openat64(dirfd, r ? r : path, flags, mode);
    if (dirfd == AT_FDCWD || (path && path[0] == '/')) note_opened(path, fd, flags, r);
    return fd;
}

SNAP_EXPORT int __open_2(const char *path, int flags) {
    RESOLVE(real_open_2, "__open_2");
    if (!real_open_2) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r) keep_before_write(path, flags);
    int fd = real_open_2(r ? r : path, flags);
    note_opened(path, fd, flags, r);
    return fd;
}

SNAP_EXPORT int __open64_2(const char *path, int flags) {
    RESOLVE(real_open64_2, "__open64_2");
    if (!real_open64_2) { errno = ENOSYS; return -1; }
    const char *r = busy_name(path);
    if (!r) keep_before_write(path, flags);
    int fd = real_open64_2(r ? r : path, flags);
    note_opened(path, fd, flags, r);
    return fd;
}

/* zlib's opens; SyncTeX writes its compressed work file through them. */
SNAP_EXPORT void *gzopen(const char *path, const char *mode) {
    RESOLVE(real_gzopen, "gzopen");
    if (!real_gzopen) { errno = ENOSYS; return NULL; }
    const char *r = busy_name(path);
    return real_gzopen(r ? r : path, mode);
}

SNAP_EXPORT void *gzopen64(const char *path, const char *mode) {
    RESOLVE(real_gzopen64, "gzopen64");
    if (!real_gzopen64) { errno = ENOSYS; return NULL; }
    const char *r = busy_name(path);
    return real_gzopen64(r ? r : path, mode);
}

static FILE *fopen_with(const char *path, const char *mode, snap_fopen_fn real) {
    if (!real) { errno = ENOSYS; return NULL; }
    if (path && g_ctl[0] && is_magic(path)) return pause_point(real);
    const char *r = busy_name(path);
    if (r) path = r;
    FILE *f = open_main(path, mode, real);
    if (f) return f;
    const int flags = !mode ? O_RDONLY
                      : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                      : mode[0] == 'a' ? O_WRONLY | O_CREAT | O_APPEND
                      : strchr(mode, '+') ? O_RDWR : O_RDONLY;
    if (!r) keep_before_write(path, flags);
    f = real(path, mode);
    note_open_stream(f, path, mode);
    if (f && !r) note_write_fd(path, fileno(f), flags, f);
    return f;
}

SNAP_EXPORT FILE *fopen(const char *restrict path, const char *restrict mode) {
    RESOLVE(real_fopen, "fopen");
    return fopen_with(path, mode, real_fopen);
}

SNAP_EXPORT FILE *fopen64(const char *restrict path, const char *restrict mode) {
    RESOLVE(real_fopen64, "fopen64");
    return fopen_with(path, mode, real_fopen64);
}

SNAP_EXPORT int fclose(FILE *stream) {
    RESOLVE(real_fclose, "fclose");
    if (stream && stream == main_fp) main_fp = NULL;
    /* A pipe of the popen hook closed as a file: the C library's fclose would
     * wait for the command too, and answer its status. */
    int status;
    if (close_pipe(stream, &status)) return status;
    note_close_stream(stream);
    note_close_written(stream);
    if (!real_fclose) { errno = ENOSYS; return EOF; }
    return real_fclose(stream);
}

/* ---- deletion and renaming ---- */

/* unlink and remove: SyncTeX's work file in the control folder, a document
 * file into the trash, anything else for real; a deletion is noted. */
static int delete_with(int (*real)(const char *), const char *path) {
    const char *r = busy_name(path);
    if (r) return real(r);
    if (protect(path)) {
        note_written(path, 1);
        return 0;
    }
    int rc = real(path);
    if (rc == 0) note_written(path, 1);
    return rc;
}

SNAP_EXPORT int unlink(const char *path) {
    RESOLVE(real_unlink, "unlink");
    if (!real_unlink) { errno = ENOSYS; return -1; }
    return delete_with(real_unlink, path);
}

SNAP_EXPORT int remove(const char *path) {
    RESOLVE(real_remove, "remove");
    if (!real_remove) { errno = ENOSYS; return -1; }
    return delete_with(real_remove, path);
}

SNAP_EXPORT int unlinkat(int dirfd, const char *path, int flags) {
    RESOLVE(real_unlinkat, "unlinkat");
    if (!real_unlinkat) { errno = ENOSYS; return -1; }
    const int named = !(flags & AT_REMOVEDIR) && path && (dirfd == AT_FDCWD || path[0] == '/');
    if (named && protect(path)) {
        note_written(path, 1);
        return 0;
    }
    int rc = real_unlinkat(dirfd, path, flags);
    if (rc == 0 && named) note_written(path, 1);
    return rc;
}

/* Creates the rename's temporary file: exclusive and not through a link, so that a
 * name planted in the document folder cannot redirect the copy. */
static int create_temp(const char *tmp, int cut) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_CLOEXEC;
    int fd = real_open(tmp, flags, 0666);
    if (fd < 0 && errno == EEXIST && !cut && real_unlink) {
        /* A leftover of an earlier process with our id; unlink never follows a link. */
        real_unlink(tmp);
        fd = real_open(tmp, flags, 0666);
    }
    return fd;
}

/* SyncTeX renames its work file to the final name at the end; the work file stays
 * in the control folder for earlier snapshots and its content is copied out. */
SNAP_EXPORT int rename(const char *old, const char *new) {
    RESOLVE(real_rename, "rename");
    RESOLVE(real_unlink, "unlink");
    RESOLVE(real_open, "open");
    if (!real_rename) { errno = ENOSYS; return -1; }
    const char *busy = busy_name(old);
    if (!busy || !new || !real_open) {
        keep_before_rename(old, new);
        int rc = real_rename(old, new);
        if (rc == 0) {
            note_written(old, 1);
            note_written(new, 0);
        }
        return rc;
    }

    char tmp[4200];
    int len = snprintf(tmp, sizeof tmp, "%s.quorvel-%d", new, (int)getpid());
    int cut = len < 0 || len >= (int)sizeof tmp;
    int created = 0;
    int in = open(busy, O_RDONLY | O_CLOEXEC); /* through the hook: already redirected */
    int out = -1;
    if (in < 0) goto fail;
    out = create_temp(tmp, cut);
    if (out < 0) goto fail;
    created = 1;
    for (;;) {
        ssize_t r = read(in, copy_buf, sizeof copy_buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            goto fail;
        }
        if (write(out, copy_buf, (size_t)r) != r) goto fail;
    }
    close(in);
    in = -1;
    {
        int rc = close(out);
        out = -1;
        if (rc != 0) goto fail;
    }
    if (real_rename(tmp, new) == 0) return 0;
    {
        int e = errno;
        real_unlink(tmp);
        errno = e;
        return -1;
    }
fail:
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (created && real_unlink) real_unlink(tmp);
    errno = EIO;
    return -1;
}

/* ---- look-ups ---- */

SNAP_EXPORT int stat(const char *restrict path, struct stat *restrict buf) {
    RESOLVE(real_stat, "stat");
    int r = real_stat ? real_stat(path, buf) : sys_stat(path, buf);
    if (r != 0) note_missing(path);
    else note_stat(__builtin_return_address(0), path, buf->st_mode);
    return r;
}

SNAP_EXPORT int stat64(const char *restrict path, struct stat64 *restrict buf) {
    RESOLVE(real_stat64, "stat64");
    int r = real_stat64 ? real_stat64(path, buf) : sys_stat(path, (struct stat *)buf);
    if (r != 0) note_missing(path);
    else note_stat(__builtin_return_address(0), path, buf->st_mode);
    return r;
}

SNAP_EXPORT int __xstat(int ver, const char *path, struct stat *buf);
SNAP_EXPORT int __xstat64(int ver, const char *path, struct stat64 *buf);

SNAP_EXPORT int __xstat(int ver, const char *path, struct stat *buf) {
    RESOLVE(real_xstat, "__xstat");
    int r = real_xstat ? real_xstat(ver, path, buf) : sys_stat(path, buf);
    if (r != 0) note_missing(path);
    else note_stat(__builtin_return_address(0), path, buf->st_mode);
    return r;
}

SNAP_EXPORT int __xstat64(int ver, const char *path, struct stat64 *buf) {
    RESOLVE(real_xstat64, "__xstat64");
    int r = real_xstat64 ? real_xstat64(ver, path, buf) : sys_stat(path, (struct stat *)buf);
    if (r != 0) note_missing(path);
    else note_stat(__builtin_return_address(0), path, buf->st_mode);
    return r;
}

SNAP_EXPORT int access(const char *path, int mode) {
    RESOLVE(real_access, "access");
    int r = real_access ? real_access(path, mode) : (int)syscall(SYS_access, path, mode);
    if (r != 0) note_missing(path);
    return r;
}
