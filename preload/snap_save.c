/* Saving a holder's process as a disk image (the format is in snap_image.h).
 *
 * A child of the holder calls save_image. It notes what lives outside memory
 * (descriptors, signal state, folder, umask, thread pointer), saves its registers
 * with ctx_capture and forks a twin that only sleeps: the twin's memory is the
 * process at that instant, read through /proc/PID/mem while the saver works. A
 * restore jumps back into ctx_capture, so in a restored process save_image
 * answers IMG_RESTORED. The outcome goes to "<image>.status" as one line. */
#include "snap_image.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <asm/prctl.h>

/* Slots 0 to 5 hold rbx, rbp and r12 to r15, slot 6 the stack pointer as it is once ctx_capture
   has returned, slot 7 the return address. Both assembly routines use these offsets, so they
   change together. It is filled before the fork, so the image holds it, and phase 2 can jump
   through it once the pages are copied back. */
uint64_t g_ctx[8];
/* Zeroed at the start of each save and filled before the fork. Its bytes open the payload, where
   the restore reads them as the process state. */
static ImageProcessState g_state;

/* ---- the execution context ---- */

__asm__(".text\n"
        ".globl ctx_capture\n"
        ".hidden ctx_capture\n"
        ".type ctx_capture,@function\n"
        "ctx_capture:\n"
        "    movq %rbx, 0(%rdi)\n"
        "    movq %rbp, 8(%rdi)\n"
        "    movq %r12, 16(%rdi)\n"
        "    movq %r13, 24(%rdi)\n"
        "    movq %r14, 32(%rdi)\n"
        "    movq %r15, 40(%rdi)\n"
        "    leaq 8(%rsp), %rdx\n"
        "    movq %rdx, 48(%rdi)\n"
        "    movq (%rsp), %rdx\n"
        "    movq %rdx, 56(%rdi)\n"
        "    xorl %eax, %eax\n"
        "    ret\n"
        ".size ctx_capture, .-ctx_capture\n"
        ".globl ctx_jump\n"
        ".hidden ctx_jump\n"
        ".type ctx_jump,@function\n"
        "ctx_jump:\n"
        "    movq 0(%rdi), %rbx\n"
        "    movq 8(%rdi), %rbp\n"
        "    movq 16(%rdi), %r12\n"
        "    movq 24(%rdi), %r13\n"
        "    movq 32(%rdi), %r14\n"
        "    movq 40(%rdi), %r15\n"
        "    movq 48(%rdi), %rsp\n"
        "    movl $1, %eax\n"
        "    jmpq *56(%rdi)\n"
        ".size ctx_jump, .-ctx_jump\n");

/* ---- shared with the restore ---- */

static const char *hex_number(const char *p, uint64_t *v) {
    /* Reads lower-case digits up to the first other character and returns a pointer to that
       character. "7f00-" gives 0x7f00 and a pointer to the '-'. */
    uint64_t x = 0;
    int n = 0;
    for (;; p++, n++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = (unsigned)(*p - 'a' + 10);
        else
            break;
        x = x * 16 + d;
    }
    /* Without a single digit *v stays untouched, and parse_map rejects the line. */
    if (n == 0) return NULL;
    *v = x;
    return p;
}

static int blank(char c) { return c == ' ' || c == '\t'; }

static const char *skip_blanks(const char *p) {
    while (blank(*p)) p++;
    return p;
}

/* Also stops at a line feed or the end of the string, so a short line can't carry the parser past
   its terminator. */
static const char *skip_field(const char *p) {
    while (*p && !blank(*p) && *p != '\n') p++;
    return p;
}

/* Walks a line such as "7f0000000000-7f0000021000 r-xp 00001000 08:01 1234 /lib/x.so" from left to
   right: start, end, the four permission letters, offset 0x1000, then past device and inode to the
   name. The name runs to the line feed, so blanks within a path survive; it is empty for an
   unnamed mapping. */
int parse_map(const char *line, MapLine *out) {
    const char *p = hex_number(line, &out->start);
    if (!p) return -1;
    /* Steps over the '-' between the addresses, but not over the end of the string. */
    if (*p) p++;
    p = hex_number(p, &out->end);
    if (!p) return -1;
    if (*p) p++;
    p = skip_blanks(p);
    /* A field that ends early is filled up with '-', so callers can test all four letters. */
    for (int i = 0; i < 4; i++) out->perms[i] = *p ? *p++ : '-';
    p = skip_blanks(skip_field(p));
    p = hex_number(p, &out->offset);
    if (!p) return -1;
    if (*p) p++;
    p = skip_blanks(skip_field(skip_blanks(p))); /* device */
    p = skip_blanks(skip_field(p));              /* inode */
    size_t n = strcspn(p, "\n");
    /* A cut name could stand for another file. It is only flagged here; record_regions refuses it
       where the path is needed to open the file again. */
    out->name_cut = n > IMG_NAME - 1;
    if (out->name_cut) n = IMG_NAME - 1;
    memcpy(out->name, p, n);
    out->name[n] = 0;
    return 0;
}

/* These mappings are supplied by the kernel. The save records their place without pages, phase 1
   demands the same name and range, and phase 2 leaves them mapped. A name missing from this list
   would be treated as ordinary memory. */
int is_special(const char *name) {
    return !strcmp(name, "[vvar]") || !strcmp(name, "[vdso]") || !strcmp(name, "[vsyscall]") ||
           !strcmp(name, "[vvar_vclock]");
}

void kernel_identity(char out[IMG_KERNEL]) {
    struct utsname u;
    /* The restore compares all IMG_KERNEL bytes with memcmp, so the bytes behind the text must be
       the same each time. */
    memset(out, 0, IMG_KERNEL);
    if (uname(&u) == 0)
        snprintf(out, IMG_KERNEL, "%s %s", u.release, u.version);
    else
        out[0] = '?';
}

int rseq_registered(void) {
    /* The symbol is looked up at run time because a C library may lack it; then nothing counts as
       registered. */
    const unsigned *size = (const unsigned *)dlsym(RTLD_DEFAULT, "__rseq_size");
    return size && *size != 0;
}

/* FNV-1a over the bytes. The hash so far comes in as h, which lets img_digest chain the header and
   the records into one value. */
static uint64_t fnv(uint64_t h, const void *data, size_t n) {
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

uint64_t img_digest(const ImageHeader *h, const ImageRegion *regions, uint32_t count) {
    ImageHeader c = *h;
    /* The digest is stored inside the payload, so it has to be computed before compression, when
       these two fields are still unset. The restore has them filled in and must clear them too, or
       the values would never match. */
    c.compression = 0;
    c.compressed_size = 0;
    uint64_t d = fnv(0xcbf29ce484222325ULL, &c, sizeof c);
    return fnv(d, regions, (size_t)count * sizeof *regions);
}

/* ---- files ---- */

static int sys_lstat(const char *path, struct stat *st) { return (int)syscall(SYS_lstat, path, st); }
static int sys_unlink(const char *path) { return (int)syscall(SYS_unlink, path); }

/* Opens path for writing (created 0600, never through a link) and holds an
 * exclusive lock on it: two saves of one image take turns instead of writing
 * into one file. -1 on failure. */
static int open_locked_temp(const char *path) {
    for (int tries = 0; tries < 16; tries++) {
        /* Non-blocking: a pipe planted under the name is refused, not waited on. */
        int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        struct stat a, b;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &a) != 0 || !S_ISREG(a.st_mode) || a.st_uid != geteuid()) {
            close(fd);
            return -1;
        }
        /* The one before us may have renamed or removed it meanwhile. */
        if (sys_lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            if (ftruncate(fd, 0) == 0) return fd;
            close(fd);
            return -1;
        }
        close(fd);
    }
    return -1;
}

/* One status line, through a locked temporary file and a rename. Control
 * characters of a quoted path would break the line; they show as '?'. */
static void write_status(const char *image, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void write_status(const char *image, const char *fmt, ...) {
    char line[512], status[SNAP_PATH + 16], tmp[SNAP_PATH + 32];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    /* vsnprintf returns the length it wanted, not the length it wrote: a text of 600 characters
       leaves 511 in the buffer, and n must not reach beyond them. */
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    for (int i = 0; i < n; i++)
        if ((unsigned char)line[i] < 0x20 && !(i == n - 1 && line[i] == '\n')) line[i] = '?';
    snprintf(status, sizeof status, "%s.status", image);
    snprintf(tmp, sizeof tmp, "%s.tmp", status);
    int fd = open_locked_temp(tmp);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    /* Renamed while the lock is still held. A save waiting for it then finds that the temporary
       name no longer leads to its file and opens a new one. */
    rename(tmp, status);
    close(fd);
}

/* ---- buffers ---- */

typedef struct {
    /* Mapped memory that may move whenever the buffer grows, so pointers into it don't outlast the
       next buf_put. */
    uint8_t *data;
    size_t len, cap;
} SaveBuffer;

static int buf_put(SaveBuffer *b, const void *bytes, size_t n) {
    if (b->len + n > b->cap) {
        /* Starts at 64 MB and doubles from there: one more byte after 67108864 makes the capacity
           134217728. The loop covers a single piece larger than the doubled size. */
        size_t cap = b->cap ? b->cap * 2 : (size_t)64 << 20;
        while (cap < b->len + n) cap *= 2;
        void *p = b->data ? mremap(b->data, b->cap, cap, MREMAP_MAYMOVE)
                          : mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        /* A failed mremap leaves the old mapping in place, so data and cap still match and
           buf_free still works. */
        if (p == MAP_FAILED) return -1;
        b->data = (uint8_t *)p;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    return 0;
}

/* Works on a buffer that was never filled as well, and leaves it empty, so the cleanup paths need
   not know how far the save came. */
static void buf_free(SaveBuffer *b) {
    if (b->data) munmap(b->data, b->cap);
    b->data = NULL;
    b->len = b->cap = 0;
}

/* ---- save_image ---- */

enum { CHUNK = 1 << 20 };

/* What a failing step leaves for the status line. */
typedef struct {
    char why[600];
} Failure;

static int fail(Failure *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Returns -1 so that a step can note its reason and leave in one statement. The text is meaningful
   only after such a failure. */
static int fail(Failure *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(f->why, sizeof f->why, fmt, ap);
    va_end(ap);
    return -1;
}

static int path_savable(const char *path) { return strchr(path, '\n') == NULL; }

/* Step 4: the descriptors, into g_state. */
static int record_descriptors(Failure *f) {
    /* This listing has a descriptor of its own, which is skipped below and closed before the fork,
       so it is not part of the saved state. */
    int dfd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(f, "cannot list open files");
    char buf[4096] __attribute__((aligned(8)));
    int rc = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n && rc == 0;) {
            struct snap_dirent64 *d = (struct snap_dirent64 *)(buf + off);
            off += d->d_reclen;
            /* Skips the "." and ".." entries; the others are descriptor numbers. */
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            int fd = 0;
            for (const char *c = d->d_name; *c >= '0' && *c <= '9'; c++) fd = fd * 10 + (*c - '0');
            if (fd == dfd) continue;
            if (g_state.fd_count >= IMG_MAX_FDS) {
                rc = fail(f, "too many open files");
                break;
            }
            /* The slot counts only once fd_count is raised at the end of the loop body, so a
               descriptor skipped half-way leaves no record behind. */
            ImageFdRecord *r = &g_state.fds[g_state.fd_count];
            char link[64], target[SNAP_PATH];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t len = readlink(link, target, sizeof target - 1);
            if (len <= 0) continue;
            /* readlink doesn't terminate its result; the buffer was offered one byte short to
               leave room for this. */
            target[len] = 0;
            /* The paths in reasons are cut so that the status line stays whole. */
            if (target[0] != '/' || strstr(target, " (deleted)")) {
                /* Sockets and unnamed pipes show up as "socket:[N]" or "pipe:[N]", without a
                   leading slash. They have no path the restore could open, so they end the save
                   here, as deleted files do. */
                rc = fail(f, "an open file can't be saved (%.400s)", target);
                break;
            }
            /* A cut path would reopen another file; a line feed breaks the status line. */
            if (len > IMG_FD_PATH - 1 || !path_savable(target)) {
                rc = fail(f, "an open file's path can't be saved (%.400s)", target);
                break;
            }
            struct stat st;
            if (fstat(fd, &st) != 0) continue;
            int kind;
            if (S_ISREG(st.st_mode))
                kind = IMG_FD_REGULAR;
            else if (S_ISFIFO(st.st_mode))
                kind = IMG_FD_FIFO;
            else if (S_ISCHR(st.st_mode))
                kind = IMG_FD_CHAR;
            else {
                rc = fail(f, "unsupported open file %s", target);
                break;
            }
            int fl = fcntl(fd, F_GETFL);
            int fdf = fcntl(fd, F_GETFD);
            memset(r, 0, sizeof *r);
            r->fd = fd;
            /* F_GETFL doesn't report close-on-exec, which belongs to the descriptor and not to the
               open file. It is merged in as O_CLOEXEC so that phase 2 can pass it to open and
               dup3. */
            r->flags = fl | ((fdf >= 0 && (fdf & FD_CLOEXEC)) ? O_CLOEXEC : 0);
            r->offset = kind == IMG_FD_REGULAR ? (int64_t)lseek(fd, 0, SEEK_CUR) : 0;
            if (r->offset < 0) r->offset = 0;
            r->kind = kind;
            memcpy(r->path, target, (size_t)len + 1);
            /* The restore accepts records only in rising descriptor order. It opens each path at
               the lowest free number and moves it up: with 0, 1 and 5 saved, the third open gives
               2, which is then moved to 5. In another order such a move could hit a descriptor
               already in place. */
            g_state.fd_count++;
        }
        if (rc) break;
    }
    close(dfd);
    return rc;
}

/* Step 5: what the kernel keeps for the thread, with raw system calls. */
static void record_kernel_state(void) {
    uint64_t fs = 0;
    syscall(SYS_arch_prctl, ARCH_GET_FS, &fs);
    g_state.thread_pointer = fs;
    g_state.program_break = (uint64_t)syscall(SYS_brk, 0);
    uint64_t mask = 0;
    /* With no new set given, the call changes nothing and only reports the mask. The 8 is the size
       in bytes of the kernel's signal set. */
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &mask, 8);
    g_state.blocked = mask;
    /* The entries are in the kernel's own layout, not the C library's, because phase 2 hands them
       back to the same raw call. They are indexed by signal number, so entry 0 is unused. */
    for (int s = 1; s <= IMG_SIGNALS; s++) syscall(SYS_rt_sigaction, s, NULL, &g_state.actions[s], 8);
}

typedef struct {
    int mem;          /* the twin's /proc/PID/mem */
    uint8_t *scratch; /* memory being examined */
    /* The mapped file's bytes for the range in scratch, for comparison. Both buffers hold CHUNK
       bytes, the limit for a single read. */
    uint8_t *fscratch;
    SaveBuffer *payload;
} Reader;

/* Reads len bytes of the twin at addr; where a chunk read comes back short the
 * pages are read one by one, and a page that can't be read fails the save. */
static int read_twin(Reader *rd, uint64_t addr, size_t len, Failure *f) {
    /* The bytes land in rd->scratch, so len must not exceed CHUNK, and the next call overwrites
       them. */
    ssize_t r = pread(rd->mem, rd->scratch, len, (off_t)addr);
    if (r == (ssize_t)len) return 0;
    for (size_t off = 0; off < len; off += IMG_PAGE)
        if (pread(rd->mem, rd->scratch + off, IMG_PAGE, (off_t)(addr + off)) != IMG_PAGE)
            return fail(f, "cannot read the snapshot's memory");
    return 0;
}

/* Compares eight bytes at a time, so p must be aligned to 8 and n a multiple of 8, as whole pages
   in the mapped scratch buffer are. */
static int all_zero(const uint8_t *p, size_t n) {
    const uint64_t *w = (const uint64_t *)p;
    for (size_t i = 0; i < n / 8; i++)
        if (w[i]) return 0;
    return 1;
}

/* Step 11.4: the pages of region i worth storing. file: the mapped file, or -1. */
static int store_pages(Reader *rd, ImageRegion *reg, uint32_t i, int file, Failure *f) {
    for (uint64_t chunk = reg->start; chunk < reg->end; chunk += CHUNK) {
        /* The last chunk may be shorter: a region of 2.5 MB is read as 1 MB, 1 MB and 0.5 MB. */
        size_t len = reg->end - chunk < CHUNK ? (size_t)(reg->end - chunk) : CHUNK;
        if (read_twin(rd, chunk, len, f) != 0) return -1;
        if (file >= 0) {
            /* Bytes past the end of the file compare as zeros. That matches the restore, which
               sees zeros in the tail of the file's last page and maps zeroed memory behind it. */
            memset(rd->fscratch, 0, len);
            uint64_t pos = reg->file_offset + (chunk - reg->start);
            if (pos < reg->file_size) {
                ssize_t got = pread(file, rd->fscratch, len, (off_t)pos);
                (void)got; /* a short read leaves zeros */
            }
        }
        for (size_t off = 0; off < len; off += IMG_PAGE) {
            const uint8_t *page = rd->scratch + off;
            /* A page is left out only if phase 2 recreates it by itself: from the file for a
               private file mapping, as zeros for other memory. A change to what phase 2 maps or
               clears must be matched here. */
            int keep = file >= 0 ? memcmp(page, rd->fscratch + off, IMG_PAGE) != 0 : !all_zero(page, IMG_PAGE);
            if (!keep) continue;
            /* Region index and page number within the region, followed by the page's bytes, must
               form exactly one ImagePage, since the restore steps through the payload by that
               size. With 4096-byte pages, offset 8192 in the second chunk gives (1048576 + 8192) /
               4096 = page 258. */
            uint32_t head[2] = {i, (uint32_t)(((chunk - reg->start) + off) / IMG_PAGE)};
            if (buf_put(rd->payload, head, sizeof head) != 0 || buf_put(rd->payload, page, IMG_PAGE) != 0)
                return fail(f, "out of memory");
            reg->pages++;
        }
    }
    return 0;
}

static int open_mapped(const char *name, ImageRegion *reg, Failure *f) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return fail(f, "cannot open %s", name);
    }
    /* Phase 1 compares inode, size and modification time and refuses the image if one differs,
       because unchanged pages are taken from the file again. They are read from the open
       descriptor, so they describe the very file whose bytes are compared. */
    reg->inode = (uint64_t)st.st_ino;
    reg->file_size = (uint64_t)st.st_size;
    reg->mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000ULL + (uint64_t)st.st_mtim.tv_nsec;
    /* The caller owns the descriptor and closes it. */
    return fd;
}

/* Step 11: one record per line of the twin's map, its pages into the payload. */
static int record_regions(FILE *maps, Reader *rd, SaveBuffer *records, Failure *f) {
    char line[1024];
    int stack = 0;
    while (fgets(line, sizeof line, maps)) {
        /* A line that fills the buffer without a line feed was cut, and its remainder would be
           read as the next mapping. */
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n')
            return fail(f, "a mapped file's path can't be saved (%.400s)", line);
        MapLine m;
        if (parse_map(line, &m) != 0) continue;
        ImageRegion reg;
        memset(&reg, 0, sizeof reg);
        /* The index this region will have among the records. The pages are written with it before
           the record itself is appended, so nothing else may add a record in between. */
        uint32_t i = (uint32_t)(records->len / sizeof reg);
        reg.start = m.start;
        reg.end = m.end;
        reg.file_offset = m.offset;
        /* The bits have the values of PROT_READ, PROT_WRITE and PROT_EXEC, because the restore
           passes them on as they are: "rw-p" gives 3, "r-xp" gives 5. */
        reg.prot = (m.perms[0] == 'r' ? 1u : 0u) | (m.perms[1] == 'w' ? 2u : 0u) | (m.perms[2] == 'x' ? 4u : 0u);
        memcpy(reg.name, m.name, sizeof reg.name);
        int file = -1, pages = 1;
        if (is_special(m.name)) {
            reg.kind = REGION_KERNEL;
            pages = 0;
        } else if (m.perms[3] == 's') {
            /* A read-only shared mapping of an existing file can simply be mapped again, so its
               identity is enough and no pages are stored. Shared memory that is writable or has no
               file is refused. */
            if (m.name[0] != '/' || (reg.prot & 2) || strstr(m.name, " (deleted)"))
                return fail(f, "shared memory can't be saved");
            if (m.name_cut) return fail(f, "a mapped file's path can't be saved (%.400s)", m.name);
            reg.kind = REGION_FILE;
            reg.shared = 1;
            int fd = open_mapped(m.name, &reg, f);
            if (fd < 0) return -1;
            close(fd);
            pages = 0;
        } else if (!strcmp(m.name, "[heap]")) {
            reg.kind = REGION_HEAP;
        } else if (!strcmp(m.name, "[stack]")) {
            reg.kind = REGION_STACK;
            stack = 1;
        } else if (m.name[0] == '/') {
            if (strstr(m.name, " (deleted)")) return fail(f, "a mapped file was deleted");
            if (m.name_cut) return fail(f, "a mapped file's path can't be saved (%.400s)", m.name);
            reg.kind = REGION_FILE;
            file = open_mapped(m.name, &reg, f);
            if (file < 0) return -1;
        } else {
            /* Takes unnamed mappings and also bracketed names not handled above; both come back as
               private anonymous memory. */
            reg.kind = REGION_ANON;
        }
        if (pages && reg.start < reg.end) {
            int rc = store_pages(rd, &reg, i, file, f);
            if (file >= 0) close(file);
            if (rc != 0) return -1;
        }
        /* Appended after store_pages, so that the copy carries the final page count, which the
           digest covers too. */
        if (buf_put(records, &reg, sizeof reg) != 0) return fail(f, "out of memory");
    }
    /* The map of a twin that died while it was read ends early (the kernel
     * drops the memory before the process is gone), and the stack, near its
     * end, is missing then. */
    if (ferror(maps) || !stack) return fail(f, "cannot read the snapshot's memory");
    return 0;
}

/* Step 15: compresses the payload in one call; zstd with its content checksum
 * when the library has the API for it, else zlib. 0, or -1. */
static int compress_payload(const SaveBuffer *payload, int level, ImageHeader *h, void **out, size_t *out_cap) {
    void *z = dlopen("libzstd.so.1", RTLD_NOW);
    size_t (*bound)(size_t) = z ? (size_t(*)(size_t))dlsym(z, "ZSTD_compressBound") : NULL;
    size_t (*simple)(void *, size_t, const void *, size_t, int) =
        z ? (size_t(*)(void *, size_t, const void *, size_t, int))dlsym(z, "ZSTD_compress") : NULL;
    unsigned (*is_error)(size_t) = z ? (unsigned (*)(size_t))dlsym(z, "ZSTD_isError") : NULL;
    if (bound && simple && is_error) {
        /* The bound is the worst case for this input, so the compression can't run out of room. */
        size_t cap = bound(payload->len);
        void *dst = mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (dst != MAP_FAILED) {
            ZSTD_CCtx *(*create)(void) = (ZSTD_CCtx * (*)(void)) dlsym(z, "ZSTD_createCCtx");
            size_t (*set)(ZSTD_CCtx *, ZSTD_cParameter, int) =
                (size_t(*)(ZSTD_CCtx *, ZSTD_cParameter, int))dlsym(z, "ZSTD_CCtx_setParameter");
            size_t (*compress2)(ZSTD_CCtx *, void *, size_t, const void *, size_t) =
                (size_t(*)(ZSTD_CCtx *, void *, size_t, const void *, size_t))dlsym(z, "ZSTD_compress2");
            size_t (*release)(ZSTD_CCtx *) = (size_t(*)(ZSTD_CCtx *))dlsym(z, "ZSTD_freeCCtx");
            /* If one of the four functions is missing there is no context, and the plain call
               below does the work without the checksum. */
            ZSTD_CCtx *cctx = create && set && compress2 && release ? create() : NULL;
            size_t r;
            if (cctx && !is_error(set(cctx, ZSTD_c_compressionLevel, level)) &&
                !is_error(set(cctx, ZSTD_c_checksumFlag, 1))) {
                r = compress2(cctx, dst, cap, payload->data, payload->len);
            } else {
                r = simple(dst, cap, payload->data, payload->len, level);
            }
            if (cctx) release(cctx);
            if (!is_error(r)) {
                h->compression = IMG_ZSTD;
                h->compressed_size = r;
                *out = dst;
                *out_cap = cap;
                /* On success the caller owns the mapping and unmaps it with the stored capacity,
                   which is larger than the compressed size. On failure neither output is set. */
                return 0;
            }
            /* A zstd failure is not final: its buffer goes and zlib gets its turn. */
            munmap(dst, cap);
        }
    }
    void *zl = dlopen("libz.so.1", RTLD_NOW);
    uLong (*zbound)(uLong) = zl ? (uLong(*)(uLong))dlsym(zl, "compressBound") : NULL;
    int (*zcompress)(Bytef *, uLongf *, const Bytef *, uLong, int) =
        zl ? (int (*)(Bytef *, uLongf *, const Bytef *, uLong, int))dlsym(zl, "compress2") : NULL;
    if (!zbound || !zcompress) return -1;
    size_t cap = zbound(payload->len);
    void *dst = mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (dst == MAP_FAILED) return -1;
    /* Holds the room available on entry and the compressed size afterwards. */
    uLongf len = cap;
    /* The level passed in counts on zstd's scale, which goes past zlib's highest of 9, so zlib
       gets a fixed one. */
    if (zcompress((Bytef *)dst, &len, payload->data, payload->len, 6) != Z_OK) {
        munmap(dst, cap);
        return -1;
    }
    h->compression = IMG_ZLIB;
    h->compressed_size = len;
    *out = dst;
    *out_cap = cap;
    return 0;
}

static int write_all(int fd, const void *data, size_t n) {
    const uint8_t *p = (const uint8_t *)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        /* A write of zero bytes counts as a failure too, or the loop could spin without progress. */
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Step 17: a whole, synced image under the temporary name, then the rename. */
static int write_image(const char *path, const ImageHeader *h, const SaveBuffer *records, const void *data) {
    char tmp[SNAP_PATH + 16];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open_locked_temp(tmp);
    if (fd < 0) {
        write_status(path, "fail cannot write %s\n", tmp);
        return 1;
    }
    /* Header, records and payload in the order the restore reads them. It also checks that the
       three sizes add up to exactly the file's size. */
    int bad = write_all(fd, h, sizeof *h) != 0 || write_all(fd, records->data, records->len) != 0 ||
              write_all(fd, data, h->compressed_size) != 0;
    /* The data must be on disk before the name changes, or a crash could leave an incomplete file
       under the image's name. */
    if (fsync(fd) != 0) bad = 1;
    if (!bad && rename(tmp, path) != 0) bad = 1;
    /* Done before the close, while the lock is held, so it can't remove a file that the next save
       has just created. */
    if (bad) sys_unlink(tmp);
    close(fd);
    if (bad) {
        write_status(path, "fail write error\n");
        return 1;
    }
    return 0;
}

static double seconds_since(const struct timespec *t0) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The nanosecond part may be negative, and the sum is still right: from 1.9 s to 3.1 s it is 2
       - 0.8 = 1.2. */
    return (double)(t.tv_sec - t0->tv_sec) + (double)(t.tv_nsec - t0->tv_nsec) / 1e9;
}

/* Answers 0 once the image is in place, 1 on failure or when it is too big, and IMG_RESTORED in a
   restored process. limit is in bytes, and zero or less means none; level is meant for zstd. */
int save_image(const char *path, int64_t limit, int level) {
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    snap_fopen_fn c_fopen = libc_fopen();
    int (*c_fclose)(FILE *) = libc_fclose();
    if (!c_fopen || !c_fclose) {
        write_status(path, "fail cannot read the memory map\n");
        return 1;
    }
    /* The argument 0xffffffff only queries the setting. With random addresses a fresh process
       would hardly have the library, the stack and the kernel's mappings where the image needs
       them. */
    if (!(personality(0xffffffff) & ADDR_NO_RANDOMIZE)) {
        write_status(path, "fail address randomisation is on\n");
        return 1;
    }
    /* The kernel writes into a registered rseq area on its own; after a restore
     * that memory belongs to another process state. */
    if (rseq_registered()) {
        write_status(path, "fail restartable sequences are on\n");
        return 1;
    }
    Failure f;
    memset(&g_state, 0, sizeof g_state);
    if (record_descriptors(&f) != 0) {
        write_status(path, "fail %s\n", f.why);
        return 1;
    }
    record_kernel_state();
    if (!getcwd(g_state.cwd, sizeof g_state.cwd)) {
        write_status(path, "fail no cwd\n");
        return 1;
    }
    /* The mask can only be read by setting it, so the second call puts it back. */
    mode_t um = umask(0);
    umask(um);
    g_state.umask = (uint32_t)um;

    /* Returns 0 here and 1 when phase 2 jumps back. What a restored process needs must be in
       memory before the fork below, and its descriptors are those listed above, not ones opened
       later. */
    if (ctx_capture(g_ctx) == 1) return IMG_RESTORED;

    pid_t me = getpid();
    pid_t twin = fork();
    if (twin < 0) {
        write_status(path, "fail fork\n");
        return 1;
    }
    if (twin == 0) {
        /* Only the saver may keep the twin. Checked before the request and
         * again after it, for a saver that died in between. */
        if (getppid() != me) _exit(0);
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != me) _exit(0);
        /* A handled signal ends pause, hence the loop. The twin must never return from save_image:
           the captured stack pointer leads into this very frame, which has to stay intact. */
        for (;;) pause();
    }

    /* Buffers, scratch memory and the open files below are created after the fork, so the twin
       doesn't have them and they don't end up in the image. */
    SaveBuffer payload = {0}, records = {0};
    /* -1 and MAP_FAILED mark what hasn't been obtained yet, so the one cleanup below serves
       whichever step failed. */
    Reader rd = {-1, MAP_FAILED, MAP_FAILED, &payload};
    char name[64];
    int rc = -1;
    snprintf(name, sizeof name, "/proc/%d/maps", (int)twin);
    FILE *maps = c_fopen(name, "r");
    snprintf(name, sizeof name, "/proc/%d/mem", (int)twin);
    if (!maps) {
        fail(&f, "cannot read the memory map");
    } else if ((rd.mem = open(name, O_RDONLY | O_CLOEXEC)) < 0) {
        fail(&f, "cannot read the snapshot's memory");
    } else {
        rd.scratch = mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        rd.fscratch = mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (rd.scratch == MAP_FAILED || rd.fscratch == MAP_FAILED || buf_put(&payload, &g_state, sizeof g_state) != 0)
            fail(&f, "out of memory");
        else
            rc = record_regions(maps, &rd, &records, &f);
        /* A twin that died meanwhile (the OOM killer takes holders and theirs
         * first) may have left its map cut short. */
        int st;
        /* WNOHANG answers 0 as long as the twin lives; another answer means that its map and
           memory can't be relied on. */
        if (rc == 0 && waitpid(twin, &st, WNOHANG) != 0) rc = fail(&f, "cannot read the snapshot's memory");
    }
    if (maps) c_fclose(maps);
    if (rd.mem >= 0) close(rd.mem);
    if (rd.scratch != MAP_FAILED) munmap(rd.scratch, CHUNK);
    if (rd.fscratch != MAP_FAILED) munmap(rd.fscratch, CHUNK);
    kill(twin, SIGKILL);
    /* If the check above has already collected the twin, this fails with ECHILD, which ends the
       loop as well. */
    while (waitpid(twin, NULL, 0) < 0 && errno == EINTR) {
    }
    if (rc != 0) {
        buf_free(&payload);
        buf_free(&records);
        write_status(path, "fail %s\n", f.why);
        return 1;
    }

    ImageHeader h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, IMG_MAGIC, 8);
    h.record_count = (uint32_t)(records.len / sizeof(ImageRegion));
    h.raw_size = payload.len;
    kernel_identity(h.kernel);
    size_t raw = payload.len;
    /* Spares the compression when even a ratio of twenty to one would not fit. With a limit of 10
       MB and 300 MB of payload, 15 MB is over the limit, and the status gives a tenth, 31457280,
       with '~' marking it as an estimate. */
    if (limit > 0 && (uint64_t)limit < raw / 20) {
        buf_free(&payload);
        buf_free(&records);
        write_status(path, "big %zu ~\n", raw / 10);
        return 1;
    }
    uint64_t digest = img_digest(&h, (const ImageRegion *)records.data, h.record_count);
    /* Overwrites the payload's first bytes, which the restore reads as the state's reserved field,
       so that field must stay at the start of ImageProcessState. */
    memcpy(payload.data, &digest, sizeof digest);

    void *packed = NULL;
    size_t packed_cap = 0;
    int packed_ok = compress_payload(&payload, level, &h, &packed, &packed_cap) == 0;
    /* Freed before the image is written, as only the compressed copy is needed now; the size for
       the status line was kept in raw. */
    buf_free(&payload);
    if (!packed_ok || h.compressed_size == 0) {
        if (packed) munmap(packed, packed_cap);
        buf_free(&records);
        write_status(path, "fail compression\n");
        return 1;
    }
    size_t total = sizeof h + records.len + h.compressed_size;
    int result = 1;
    /* The exact check, now that the compressed size is known. An image already stored under this
       path stays as it was. */
    if (limit > 0 && total > (uint64_t)limit)
        write_status(path, "big %zu\n", total);
    else if (write_image(path, &h, &records, packed) == 0)
        result = 0;
    munmap(packed, packed_cap);
    buf_free(&records);
    /* Written last, so "ok" appears only after the image has its final name. It gives the file
       size, the uncompressed size and the seconds taken; write_image has reported its own
       failures. */
    if (result == 0)
        write_status(path, "ok %zu %llu %.2f\n", total, (unsigned long long)raw, seconds_since(&t0));
    return result;
}
