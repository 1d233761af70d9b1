/* What the engine reads that its recorder file does not tell.
 *
 * The recorder lists the files TeX opens through kpathsea, and lists a file
 * that LaTeX only looks up (opened and closed unread) as if it were read. The
 * library sees more: files opened by other code (font libraries, Lua), which
 * of TeX's opens were look-ups, the environment variables the engine reads and
 * the pipes it reads from. Each fact is one line of the record file "seen" in
 * the record folder, tagged with the pause counter like "missing":
 *
 *   read TAB counter TAB path         a file opened for reading and read
 *   lookup TAB counter TAB path       a file opened and closed with nothing read
 *   env TAB counter TAB name TAB digest   a variable read: FNV-1a of its value, "-" unset
 *   pipe TAB counter TAB command      a pipe opened for reading (popen)
 *   output TAB counter TAB what TAB command   what TeX read of that pipe, at its close:
 *                                     FNV-1a:bytes:1 when read to the end:wait status (-1 unknown)
 *   stat TAB counter TAB path         the engine itself asked for a file's size or date
 *                                     (stat from the executable, not from kpathsea's look-ups)
 *
 * Lines repeat at most rarely: a fixed table of their hashes drops repeats. */
#include "snap.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The headers mark path arguments nonnull; engines still pass null now and then. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

char g_rec[SNAP_PATH];
int record_off;

/* The strings of the environment the engine was started with: a value outside
 * them was set by the engine itself (kpathsea's SELFAUTOLOC and the like). */
static const char *env_lo, *env_hi;
static int in_record;

enum { SEEN_SLOTS = 8192, SEEN_PROBES = 16, STREAM_SLOTS = 48, PIPE_SLOTS = 16 };
static uint64_t seen_hash[SEEN_SLOTS];

/* The read streams that are open now, to tell a look-up from a read at their close. */
struct stream_slot {
    FILE *fp;
    int32_t counter;
    char path[SNAP_PATH];
};
static struct stream_slot streams[STREAM_SLOTS];

static uint64_t fnv1a(uint64_t h, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)s[i];
        h *= 1099511628211ULL;
    }
    return h;
}

/* True the first time this record is seen (and whenever the table is too full
 * to tell). A variable is one record whatever segment reads it: kpathsea asks
 * for the same dozens at every file it looks for. */
static int first_time(const char *kind, const char *a, const char *b) {
    uint64_t h = fnv1a(14695981039346656037ULL, kind, strlen(kind) + 1);
    if (strcmp(kind, "env") != 0) h = fnv1a(h, (const char *)&pause_no, sizeof pause_no);
    h = fnv1a(h, a, strlen(a) + 1);
    if (b) h = fnv1a(h, b, strlen(b));
    if (h == 0) h = 1;
    for (unsigned i = 0; i < SEEN_PROBES; i++) {
        uint64_t *slot = &seen_hash[(h + i) & (SEEN_SLOTS - 1)];
        if (*slot == h) return 0;
        if (*slot == 0) {
            *slot = h;
            return 1;
        }
    }
    return 1;
}

/* Appends one line to the record file with one write; the file must be a
 * regular file of ours. Raw system calls: none of this passes the hooks. */
static void put_line(const char *kind, const char *a, const char *b) {
    if (!g_rec[0] || in_record || record_off || !first_time(kind, a, b)) return;
    int saved = errno;
    in_record = 1;
    char line[SNAP_PATH + 512];
    int n = b ? snprintf(line, sizeof line, "%s\t%d\t%s\t%s\n", kind, pause_no, a, b)
              : snprintf(line, sizeof line, "%s\t%d\t%s\n", kind, pause_no, a);
    /* A cut line, or a name holding a line feed, would be read as another record. */
    if (n > 0 && n < (int)sizeof line && !memchr(line, '\n', (size_t)n - 1)) {
        char file[SNAP_PATH + 16];
        snprintf(file, sizeof file, "%s/seen", g_rec);
        int fd = (int)syscall(SYS_openat, AT_FDCWD, file,
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
                ssize_t w = write(fd, line, (size_t)n);
                (void)w;
            }
            close(fd);
        }
    }
    in_record = 0;
    errno = saved;
}

/* The record file with a counter other than the present one (a stream opened
 * in an earlier segment and closed now). */
static void put_line_at(const char *kind, int32_t counter, const char *a, const char *b) {
    int32_t now = pause_no;
    pause_no = counter;
    put_line(kind, a, b);
    pause_no = now;
}

/* Paths never worth a record: devices, the kernel's files, the control folder. */
static int worth_recording(const char *path) {
    if (!g_rec[0] || in_record || !path || !path[0]) return 0;
    if (!strncmp(path, "/dev/", 5) || !strncmp(path, "/proc/", 6) || !strncmp(path, "/sys/", 5)) return 0;
    size_t c = strlen(g_ctl);
    if (c && !strncmp(path, g_ctl, c) && path[c] == '/') return 0;
    return 1;
}

/* The executable's own code: a stat it makes asks for a file's size or date
 * (\pdffilemoddate, Lua's lfs.attributes); kpathsea's, in its own library,
 * only test that a file is there while looking for it. */
static uintptr_t exe_lo, exe_hi;

static int find_executable(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        uintptr_t lo = info->dlpi_addr + ph->p_vaddr, hi = lo + ph->p_memsz;
        if (!exe_lo || lo < exe_lo) exe_lo = lo;
        if (hi > exe_hi) exe_hi = hi;
    }
    return 1; /* the first object is the executable */
}

void note_stat(const void *caller, const char *path, mode_t mode) {
    uintptr_t at = (uintptr_t)caller;
    if (at < exe_lo || at >= exe_hi || !S_ISREG(mode) || !worth_recording(path)) return;
    put_line("stat", path, NULL);
}

void record_init(const char *rec_dir) {
    for (char **e = environ; e && *e; e++) {
        const char *end = *e + strlen(*e) + 1;
        if (!env_lo || *e < env_lo) env_lo = *e;
        if (!env_hi || end > env_hi) env_hi = end;
    }
    size_t n = strlen(rec_dir);
    if (n > sizeof g_rec - 1) n = sizeof g_rec - 1;
    memcpy(g_rec, rec_dir, n);
    g_rec[n] = 0;
    if (g_rec[0]) dl_iterate_phdr(find_executable, NULL);
}

void note_read_fd(const char *path, int fd, int flags) {
    if (fd < 0 || (flags & O_ACCMODE) != O_RDONLY || (flags & O_DIRECTORY) || !worth_recording(path)) return;
    int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) put_line("read", path, NULL);
    errno = saved;
}

void note_open_stream(FILE *fp, const char *path, const char *mode) {
    if (!fp || !mode || mode[0] != 'r' || strchr(mode, '+') || !worth_recording(path)) return;
    int saved = errno;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
        int i = 0;
        while (i < STREAM_SLOTS && streams[i].fp) i++;
        if (i == STREAM_SLOTS) {
            put_line("read", path, NULL); /* no room to watch it: a read, to be safe */
        } else {
            size_t n = strlen(path);
            if (n > sizeof streams[i].path - 1) n = sizeof streams[i].path - 1;
            memcpy(streams[i].path, path, n);
            streams[i].path[n] = 0;
            streams[i].counter = pause_no;
            streams[i].fp = fp;
        }
    }
    errno = saved;
}

void note_close_stream(FILE *fp) {
    if (!fp) return;
    for (int i = 0; i < STREAM_SLOTS; i++) {
        if (streams[i].fp != fp) continue;
        int saved = errno;
        streams[i].fp = NULL;
        /* Nothing read: neither the stream nor its descriptor moved. An empty
         * file counts as read, since its content may be what mattered. */
        struct stat st;
        int fd = fileno(fp);
        int unread = fd >= 0 && ftello(fp) == 0 && lseek(fd, 0, SEEK_CUR) == 0 && fstat(fd, &st) == 0 &&
                     st.st_size > 0;
        put_line_at(unread ? "lookup" : "read", streams[i].counter, streams[i].path, NULL);
        errno = saved;
        return;
    }
}

/* A pipe TeX reads (\input|"cmd", io.popen): TeX gets a stream of ours that
 * passes the command's output on and keeps a digest of what went through, so
 * that a later build can tell whether the command gives the same again. */
struct pipe_slot {
    FILE *real;  /* the stream popen gave; closed by pclose */
    FILE *shown; /* the stream TeX reads; none: the slot is free */
    int fd;
    int32_t counter;
    int eof;
    uint64_t digest;
    long long bytes;
    char command[SNAP_CMD];
};
static struct pipe_slot pipes[PIPE_SLOTS];
static int (*real_pclose)(FILE *);

static ssize_t pipe_read(void *cookie, char *buf, size_t size) {
    struct pipe_slot *p = cookie;
    ssize_t r;
    do r = read(p->fd, buf, size);
    while (r < 0 && errno == EINTR);
    if (r > 0) {
        p->digest = fnv1a(p->digest, buf, (size_t)r);
        p->bytes += r;
    } else if (r == 0) {
        p->eof = 1;
    }
    return r;
}

/* The real stream is closed by the pclose or fclose that closes ours. */
static int pipe_close(void *cookie) {
    (void)cookie;
    return 0;
}

static void put_output(struct pipe_slot *p, int status) {
    char what[96];
    snprintf(what, sizeof what, "%016llx:%lld:%d:%d", (unsigned long long)p->digest, p->bytes, p->eof, status);
    put_line_at("output", p->counter, what, p->command);
    p->shown = NULL;
}

static FILE *wrap_pipe(FILE *real, const char *command) {
    if (!g_rec[0] || in_record || record_off || strlen(command) >= SNAP_CMD || strpbrk(command, "\n")) return real;
    int fd = fileno(real);
    int i = 0;
    while (i < PIPE_SLOTS && pipes[i].shown) i++;
    if (fd < 0 || i == PIPE_SLOTS) return real; /* no digest: the segment runs again next time */
    struct pipe_slot *p = &pipes[i];
    cookie_io_functions_t io = {pipe_read, NULL, NULL, pipe_close};
    FILE *shown = fopencookie(p, "r", io);
    if (!shown) return real;
    p->real = real;
    p->shown = shown;
    p->fd = fd;
    p->counter = pause_no;
    p->eof = 0;
    p->digest = 14695981039346656037ULL;
    p->bytes = 0;
    strcpy(p->command, command);
    return shown;
}

int close_pipe(FILE *fp, int *status) {
    for (int i = 0; i < PIPE_SLOTS; i++) {
        struct pipe_slot *p = &pipes[i];
        if (!fp || p->shown != fp) continue;
        int (*real_fclose)(FILE *) = libc_fclose();
        if (!real_pclose) *(void **)&real_pclose = dlsym(RTLD_NEXT, "pclose");
        if (real_fclose) real_fclose(fp);
        *status = real_pclose ? real_pclose(p->real) : -1;
        int saved = errno;
        if (p->shown) put_output(p, *status);
        errno = saved;
        return 1;
    }
    return 0;
}

/* A stream still open when the engine ends was being read (a file holding
 * \end{document}, say). Holders and the processes they fork end with _exit. */
__attribute__((destructor)) static void record_fini(void) {
    for (int i = 0; i < STREAM_SLOTS; i++) {
        if (!streams[i].fp) continue;
        streams[i].fp = NULL;
        put_line_at("read", streams[i].counter, streams[i].path, NULL);
    }
    for (int i = 0; i < PIPE_SLOTS; i++)
        if (pipes[i].shown) put_output(&pipes[i], -1);
}

/* quorvel's own variables and the loader's are no part of the document; the
 * time zone only moves TeX's clock, and the date a snapshot keeps is checked
 * on its own. */
static int own_variable(const char *name) {
    return !strncmp(name, "QUORVEL_", 8) || !strcmp(name, "LD_PRELOAD") || !strcmp(name, "GLIBC_TUNABLES") ||
           !strcmp(name, "TZ");
}

static char *(*real_getenv)(const char *);
static FILE *(*real_popen)(const char *, const char *);

SNAP_EXPORT char *getenv(const char *name) {
    if (!real_getenv) *(void **)&real_getenv = dlsym(RTLD_NEXT, "getenv");
    if (!real_getenv) return NULL;
    char *v = real_getenv(name);
    if (!g_rec[0] || in_record || !name || !name[0] || own_variable(name) || strpbrk(name, "\t\n="))
        return v;
    if (!v) {
        put_line("env", name, "-");
    } else if (v >= env_lo && v < env_hi) {
        char digest[17];
        snprintf(digest, sizeof digest, "%016llx",
                 (unsigned long long)fnv1a(14695981039346656037ULL, v, strlen(v)));
        put_line("env", name, digest);
    }
    return v;
}

SNAP_EXPORT FILE *popen(const char *command, const char *type) {
    if (!real_popen) *(void **)&real_popen = dlsym(RTLD_NEXT, "popen");
    if (!real_popen) {
        errno = ENOSYS;
        return NULL;
    }
    FILE *f = real_popen(command, type);
    if (!f || !command || !type || type[0] != 'r') return f;
    put_line("pipe", command, NULL);
    return wrap_pipe(f, command);
}

SNAP_EXPORT int pclose(FILE *stream) {
    int status;
    if (close_pipe(stream, &status)) return status;
    if (!real_pclose) *(void **)&real_pclose = dlsym(RTLD_NEXT, "pclose");
    if (!real_pclose) {
        errno = ENOSYS;
        return -1;
    }
    return real_pclose(stream);
}
