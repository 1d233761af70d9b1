/* Restoring a disk image in the constructor of a freshly started engine.
 *
 * Phase 1 runs with the C library: it reads and checks the image and the present
 * memory layout, reserves a work area and decompresses the payload there. It
 * changes nothing; on any doubt it writes its reason to "<image>.result" and
 * exits with 75. Phase 2 runs on a stack in the work area with raw system calls
 * only, since it replaces the C library's own memory: it unmaps the process,
 * maps the saved regions, copies the pages, reopens the descriptors, sets the
 * signal state and jumps into the save_image call that took the image. A
 * failure there exits with 76.
 *
 * Most of an engine's memory is anonymous (TeX's arrays, the heap). Their pages
 * are decompressed straight to their place in a slot of the work area as large
 * as the region, and phase 2 moves each slot whole onto its region (mremap): no
 * page is copied twice, and the pages never stored stay untouched, as in the
 * saved process.
 *
 * Phase 2 must not touch this library's data, the C library, the PLT or rodata
 * (unmapped while it runs): the file is built without stack protector, jump
 * tables and builtins (see CMakeLists.txt). */
#include "snap_image.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zlib.h>
#include <zstd.h>

#include <asm/prctl.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

enum {
    MAX_ENTRIES = 4096,
    MB = 1 << 20,
    AREA_HEAD = 4 * MB,    /* control block, tables and the phase 2 stack */
    BLOCK_LIMIT = 2 * MB,  /* the control block with its tables ends below this */
    MAX_RECORDS = 1 << 20, /* far more than any process maps */
};

/* The largest region given a slot, and all slots together: a work area must fit
 * between the candidate places, 2^40 bytes apart. */
#define SLOT_MAX (1ULL << 36)
#define HUGE_PAGE (1ULL << 21)
#define SLOTS_MAX (1ULL << 38)

/* Where user space ends on x86-64 with 4-level page tables. */
#define USER_TOP 0x7ffffffff000ULL

typedef struct {
    uint64_t start, end;
    uint32_t keep;
    uint32_t pad;
} MappingEntry;

typedef struct {
    ImageHeader header;
    uint64_t area_start, area_size;
    uint32_t entry_count, record_count;
    ImageRegion *regions;
    MappingEntry *entries;
    uint8_t *payload;      /* the process state, then the pages without a slot */
    uint64_t payload_size;
    uint64_t *slots;       /* per record: its slot's address, 0 for none */
    uint64_t start_brk;    /* where this process's break area begins */
} RestoreControlBlock;

static char why[700];
static char result_path[1100];
/* The part of the work area a restored process still runs on; phase 2 notes it
 * once this library's data is back, the restored holder unmaps it. */
static uint64_t area_left, area_left_size;

void release_restore_area(void) {
    if (area_left) munmap((void *)(uintptr_t)area_left, area_left_size);
    area_left = area_left_size = 0;
}

/* ---- phase 1 ---- */

static void give_up(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
static void give_up(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    /* Never through a link, never into someone else's file. */
    int fd = open(result_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && ftruncate(fd, 0) == 0) {
        ssize_t w = write(fd, why, strlen(why));
        (void)w;
    }
    if (fd >= 0) close(fd);
    _exit(IMG_EXIT_UNUSABLE);
}

static int read_full(int fd, void *buf, size_t n) {
    uint8_t *p = (uint8_t *)buf;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static int terminated(const char *s, size_t n) { return memchr(s, 0, n) != NULL; }

static int overlaps(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a < d && c < b; }

/* The records make sense on their own: kinds, names, ranges in address order. */
static int records_sane(const ImageRegion *r, uint32_t count) {
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (r[i].kind > REGION_KERNEL || r[i].kept || r[i].reserved || r[i].prot > 7 || r[i].shared > 1) return 0;
        if (r[i].shared && r[i].kind != REGION_FILE) return 0;
        if (!terminated(r[i].name, sizeof r[i].name)) return 0;
        if (r[i].start >= r[i].end || (r[i].start | r[i].end) % IMG_PAGE) return 0;
        if (r[i].start < prev_end) return 0;
        if (r[i].kind != REGION_KERNEL && r[i].end > USER_TOP) return 0;
        if (r[i].kind == REGION_FILE && r[i].name[0] != '/') return 0;
        prev_end = r[i].end;
    }
    return 1;
}

/* The payload's process state is within its bounds. */
static int state_sane(const ImageProcessState *st) {
    if (st->fd_count > IMG_MAX_FDS || !terminated(st->cwd, sizeof st->cwd) || st->cwd[0] != '/') return 0;
    int prev = -1;
    for (uint32_t i = 0; i < st->fd_count; i++) {
        const ImageFdRecord *f = &st->fds[i];
        if (f->fd <= prev || f->fd >= 1024 || f->kind < 0 || f->kind > IMG_FD_CHAR) return 0;
        if (!terminated(f->path, sizeof f->path) || f->path[0] != '/') return 0;
        prev = f->fd;
    }
    return 1;
}

/* A page entry's region and place exist, and the region takes pages. */
static int page_sane(const uint32_t head[2], const ImageRegion *r, uint32_t count) {
    if (head[0] >= count) return 0;
    const ImageRegion *g = &r[head[0]];
    return g->kind != REGION_KERNEL && !g->shared && head[1] < (g->end - g->start) / IMG_PAGE;
}

/* Regions whose pages go to a slot: writable anonymous memory and the heap (a
 * stack must stay the kernel's, which grows it). A slot is writable memory the
 * kernel accounts for, as the region was in the saved process; a large
 * reservation without access (PROT_NONE) keeps the way without one. */
static int takes_slot(const ImageRegion *r) {
    return (r->kind == REGION_ANON || r->kind == REGION_HEAP) && (r->prot & 2) && r->end - r->start <= SLOT_MAX;
}

/* The saved holder read its pipe in this control folder: an image copied from
 * another document would come back as that document's holder. */
static int belongs_here(const ImageProcessState *st) {
    if (!g_ctl[0]) return 1;
    size_t n = strlen(g_ctl);
    for (uint32_t i = 0; i < st->fd_count; i++) {
        const ImageFdRecord *f = &st->fds[i];
        if (f->kind == IMG_FD_FIFO && strncmp(f->path, g_ctl, n) == 0 && f->path[n] == '/' &&
            !strchr(f->path + n + 1, '/'))
            return 1;
    }
    return 0;
}

/* The payload as a stream, read in pieces of any size: the pages go to their
 * places as they come. */
typedef struct {
    uint32_t compression;
    void *zd; /* zstd */
    size_t (*zd_step)(void *, ZSTD_outBuffer *, ZSTD_inBuffer *);
    unsigned (*zd_error)(size_t);
    size_t (*zd_free)(void *);
    ZSTD_inBuffer zin;
    size_t zlast; /* 0 once the frame is complete */
    z_stream z;   /* zlib */
    int (*z_step)(z_streamp, int);
    int (*z_end)(z_streamp);
    int zopen, zlast_rc;
} Decoder;

static int decoder_open(Decoder *d, const ImageHeader *h, const void *packed) {
    memset(d, 0, sizeof *d);
    d->compression = h->compression;
    if (h->compression == IMG_ZSTD) {
        void *lib = dlopen("libzstd.so.1", RTLD_NOW);
        if (!lib) return -1;
        void *(*create)(void) = (void *(*)(void))dlsym(lib, "ZSTD_createDStream");
        size_t (*init)(void *) = (size_t(*)(void *))dlsym(lib, "ZSTD_initDStream");
        d->zd_step = (size_t(*)(void *, ZSTD_outBuffer *, ZSTD_inBuffer *))dlsym(lib, "ZSTD_decompressStream");
        d->zd_error = (unsigned (*)(size_t))dlsym(lib, "ZSTD_isError");
        d->zd_free = (size_t(*)(void *))dlsym(lib, "ZSTD_freeDStream");
        if (!create || !init || !d->zd_step || !d->zd_error || !d->zd_free) return -1;
        d->zd = create();
        if (!d->zd || d->zd_error(init(d->zd))) return -1;
        d->zin.src = packed;
        d->zin.size = h->compressed_size;
        d->zlast = 1;
        return 0;
    }
    if (h->compression == IMG_ZLIB) {
        void *lib = dlopen("libz.so.1", RTLD_NOW);
        if (!lib) return -1;
        int (*init)(z_streamp, const char *, int) = (int (*)(z_streamp, const char *, int))dlsym(lib, "inflateInit_");
        d->z_step = (int (*)(z_streamp, int))dlsym(lib, "inflate");
        d->z_end = (int (*)(z_streamp))dlsym(lib, "inflateEnd");
        if (!init || !d->z_step || !d->z_end) return -1;
        d->z.next_in = (Bytef *)(uintptr_t)packed;
        d->z.avail_in = (uInt)h->compressed_size;
        if (h->compressed_size > 0xffffffffULL || init(&d->z, ZLIB_VERSION, (int)sizeof d->z) != Z_OK) return -1;
        d->zopen = 1;
        d->zlast_rc = Z_OK;
        return 0;
    }
    return -1;
}

/* The next n bytes of the payload; -1 when the stream is broken or ends first. */
static int decoder_read(Decoder *d, void *out, size_t n) {
    if (d->compression == IMG_ZSTD) {
        ZSTD_outBuffer o = {out, n, 0};
        while (o.pos < o.size) {
            size_t in_before = d->zin.pos, out_before = o.pos;
            d->zlast = d->zd_step(d->zd, &o, &d->zin);
            if (d->zd_error(d->zlast)) return -1;
            if (o.pos < o.size && (d->zlast == 0 || (d->zin.pos == in_before && o.pos == out_before))) return -1;
        }
        return 0;
    }
    d->z.next_out = (Bytef *)out;
    d->z.avail_out = (uInt)n;
    while (d->z.avail_out > 0) {
        if (d->zlast_rc == Z_STREAM_END) return -1;
        d->zlast_rc = d->z_step(&d->z, Z_NO_FLUSH);
        if (d->zlast_rc != Z_OK && d->zlast_rc != Z_STREAM_END) return -1;
    }
    return 0;
}

/* The stream ends exactly here (for zstd: its checksum checked, no bytes after it). */
static int decoder_finish(Decoder *d) {
    uint8_t extra;
    if (d->compression == IMG_ZSTD) {
        while (d->zlast != 0) {
            ZSTD_outBuffer o = {&extra, 1, 0};
            size_t in_before = d->zin.pos;
            d->zlast = d->zd_step(d->zd, &o, &d->zin);
            if (d->zd_error(d->zlast) || o.pos != 0 || (d->zlast != 0 && d->zin.pos == in_before)) return -1;
        }
        return d->zin.pos == d->zin.size ? 0 : -1;
    }
    if (d->zlast_rc == Z_STREAM_END) return 0;
    d->z.next_out = &extra;
    d->z.avail_out = 1;
    d->zlast_rc = d->z_step(&d->z, Z_NO_FLUSH);
    return d->zlast_rc == Z_STREAM_END && d->z.avail_out == 1 ? 0 : -1;
}

static void decoder_close(Decoder *d) {
    if (d->zd) d->zd_free(d->zd);
    if (d->zopen) d->z_end(&d->z);
    d->zd = NULL;
    d->zopen = 0;
}

/* Memory for the slots comes in batches (one call of the kernel for up to 64
 * pages, not a fault each); what a batch got past the last page of its run is
 * given back, so only the stored pages hold memory. Pages come in ascending
 * order; at the first that does not, batches stop. */
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
enum { BATCH = 64 * IMG_PAGE };

typedef struct {
    uint8_t *next; /* the page after the last one written */
    uint8_t *end;  /* the end of the last batch */
    int off;
} Prefill;

static void prefill_end(Prefill *pf) {
    if (pf->next && pf->next < pf->end) madvise(pf->next, (size_t)(pf->end - pf->next), MADV_DONTNEED);
    pf->end = pf->next;
}

/* Before writing page, which lies below limit (the end of its slot). */
static void prefill(Prefill *pf, uint8_t *page, uint8_t *limit) {
    if (pf->off) return;
    if (pf->next && page < pf->next) {
        prefill_end(pf);
        pf->off = 1;
        return;
    }
    if (page != pf->next || page >= pf->end) {
        if (page != pf->next) prefill_end(pf);
        size_t n = (size_t)(limit - page) < BATCH ? (size_t)(limit - page) : BATCH;
        /* An older kernel lacks it: then the pages fault in one by one. */
        if (madvise(page, n, MADV_POPULATE_WRITE) != 0) {
            pf->off = 1;
            return;
        }
        pf->end = page + n;
    }
    pf->next = page + IMG_PAGE;
}

/* The present mappings, with their names (phase 1's checks). */
typedef struct {
    MappingEntry *e;
    char (*name)[IMG_NAME];
    uint32_t n;
} MapTable;

static void read_maps(MapTable *t, snap_fopen_fn c_fopen, int (*c_fclose)(FILE *)) {
    FILE *f = c_fopen("/proc/self/maps", "r");
    if (!f) give_up("cannot read the memory map");
    char line[1024];
    MapLine m;
    while (t->n < MAX_ENTRIES && fgets(line, sizeof line, f)) {
        if (parse_map(line, &m) != 0) continue;
        t->e[t->n].start = m.start;
        t->e[t->n].end = m.end;
        t->e[t->n].keep = is_special(m.name) || !strcmp(m.name, "[stack]") || !strcmp(m.name, "[heap]");
        memcpy(t->name[t->n], m.name, IMG_NAME);
        t->n++;
    }
    c_fclose(f);
}

/* Where the kernel begins this process's break area (field 47 of its stat
 * file); 0 when unknown. A restored process's heap can start lower: the kernel
 * merges the executable's zeroed data with the break area into one mapping. */
static uint64_t start_of_break(void) {
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p) return 0;
    /* After ") " comes field 3; field 47 is the 45th. */
    int field = 2;
    for (; *p && field < 47; p++)
        if (*p == ' ') field++;
    return field == 47 ? strtoull(p, NULL, 10) : 0;
}

/* Not static: phase 1 calls it by name after switching stacks. */
SNAP_HIDDEN void restore_phase2(RestoreControlBlock *cb) __attribute__((noreturn, noinline, used));

void restore_image(const char *path) {
    snprintf(result_path, sizeof result_path, "%s.result", path);
    snap_fopen_fn c_fopen = libc_fopen();
    int (*c_fclose)(FILE *) = libc_fclose();
    if (!c_fopen || !c_fclose) give_up("cannot read the memory map");
    if (rseq_registered()) give_up("restartable sequences are on");

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0) give_up("the image file can't be read");
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        give_up("the image file can't be read");
    }
    ImageHeader h;
    if (read_full(fd, &h, sizeof h) != 0 || memcmp(h.magic, IMG_MAGIC, 8) != 0) {
        close(fd);
        give_up("not a quorvel image");
    }
    char kernel[IMG_KERNEL];
    kernel_identity(kernel);
    if (memcmp(kernel, h.kernel, IMG_KERNEL) != 0) {
        close(fd);
        give_up("the kernel changed");
    }
    /* The sizes add up to the file, and the payload can hold its process state. */
    uint64_t records_size = (uint64_t)h.record_count * sizeof(ImageRegion);
    if (h.record_count > MAX_RECORDS || h.compressed_size > (uint64_t)st.st_size ||
        sizeof h + records_size + h.compressed_size != (uint64_t)st.st_size || h.raw_size < sizeof(ImageProcessState) ||
        h.raw_size > ((uint64_t)1 << 40) || (h.raw_size - sizeof(ImageProcessState)) % sizeof(ImagePage)) {
        close(fd);
        give_up("the image file is damaged");
    }
    ImageRegion *regions = (ImageRegion *)malloc(records_size ? records_size : 1);
    void *packed = malloc(h.compressed_size ? h.compressed_size : 1);
    if (!regions || !packed) {
        close(fd);
        give_up("out of memory");
    }
    if ((records_size && read(fd, regions, records_size) != (ssize_t)records_size) ||
        read_full(fd, packed, h.compressed_size) != 0) {
        close(fd);
        give_up("the image file is damaged");
    }
    close(fd);
    if (!records_sane(regions, h.record_count)) give_up("the image file is damaged");
    uint64_t expected = img_digest(&h, regions, h.record_count); /* before the kept marks */

    for (uint32_t i = 0; i < h.record_count; i++) {
        if (regions[i].kind != REGION_FILE) continue;
        struct stat fs;
        if (sys_stat(regions[i].name, &fs) != 0 || (uint64_t)fs.st_ino != regions[i].inode ||
            (uint64_t)fs.st_size != regions[i].file_size ||
            (uint64_t)fs.st_mtim.tv_sec * 1000000000ULL + (uint64_t)fs.st_mtim.tv_nsec != regions[i].mtime_ns)
            give_up("%s changed", regions[i].name);
    }

    MapTable t = {malloc(MAX_ENTRIES * sizeof(MappingEntry)), malloc(MAX_ENTRIES * (size_t)IMG_NAME), 0};
    if (!t.e || !t.name) give_up("out of memory");
    read_maps(&t, c_fopen, c_fclose);

    /* The library's own code stays mapped: phase 2 runs from it. It is the one
     * mapping that holds restore_phase2, and the image must have it at the same
     * place under the very same name. */
    uint64_t here = (uint64_t)(uintptr_t)&restore_phase2;
    uint32_t lib = t.n;
    for (uint32_t j = 0; j < t.n; j++)
        if (t.e[j].start <= here && here < t.e[j].end) lib = j;
    if (lib == t.n) give_up("the memory layout differs (snapshot library)");
    int kept = 0;
    for (uint32_t i = 0; i < h.record_count; i++) {
        ImageRegion *r = &regions[i];
        if (overlaps(r->start, r->end, t.e[lib].start, t.e[lib].end)) {
            if (r->kind != REGION_FILE || r->shared || r->start != t.e[lib].start || r->end != t.e[lib].end ||
                strcmp(r->name, t.name[lib]) != 0)
                give_up("the memory layout differs (snapshot library)");
            r->kept = 1;
            t.e[lib].keep = 1;
            kept = 1;
        } else if (r->kind == REGION_HEAP) {
            /* The break can only be set at or above its start. */
            uint64_t sb = start_of_break();
            if (sb && r->end < sb) give_up("the memory layout differs (%s)", r->name);
        } else if (r->kind == REGION_STACK || r->kind == REGION_KERNEL) {
            int found = 0;
            for (uint32_t j = 0; j < t.n && !found; j++)
                found = !strcmp(t.name[j], r->name) && t.e[j].end == r->end &&
                        (r->kind == REGION_STACK || t.e[j].start == r->start);
            if (!found) give_up("the memory layout differs (%s)", r->name);
        }
    }
    if (!kept) give_up("the memory layout differs (snapshot library)");

    /* The work area, where neither the image nor the present process maps: its
     * head, room for the process state and the pages without a slot, and the
     * slots, each followed by a page of nothing, so that two never merge. */
    uint64_t *slot_off = (uint64_t *)calloc(h.record_count ? h.record_count : 1, sizeof *slot_off);
    if (!slot_off) give_up("out of memory");
    uint64_t rest_size = ((h.raw_size + IMG_PAGE - 1) / IMG_PAGE) * IMG_PAGE;
    uint64_t size = AREA_HEAD + rest_size;
    for (uint32_t i = 0; i < h.record_count; i++) {
        uint64_t len = regions[i].end - regions[i].start;
        if (!takes_slot(&regions[i]) || size - AREA_HEAD - rest_size + len > SLOTS_MAX) continue;
        /* At the region's place within 2 MiB (the candidates are aligned so), so
         * that huge pages, where the kernel makes them, move whole. */
        size += (regions[i].start - size) & (HUGE_PAGE - 1);
        slot_off[i] = size;
        size += len + IMG_PAGE;
    }
    uint8_t *area = NULL;
    for (uint64_t k = 0; k < 80 && !area; k++) {
        uint64_t c = 0x200000000000ULL + (k << 40);
        int busy = 0;
        for (uint32_t i = 0; i < h.record_count && !busy; i++)
            busy = overlaps(c, c + size, regions[i].start, regions[i].end);
        for (uint32_t j = 0; j < t.n && !busy; j++) busy = overlaps(c, c + size, t.e[j].start, t.e[j].end);
        if (busy) continue;
        /* Not populated: only the pages written get memory. */
        void *p = mmap((void *)(uintptr_t)c, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) continue;
        if ((uint64_t)(uintptr_t)p != c) {
            munmap(p, size);
            continue;
        }
        area = (uint8_t *)p;
    }
    if (!area) give_up("no room for the work area");

    /* The state, then each page to its slot, or after the state when its region
     * has none. A damaged entry is noted but the stream is read to its end: a
     * payload that does not decompress says so first. */
    uint8_t *raw = area + AREA_HEAD;
    static uint8_t discard[IMG_PAGE];
    Decoder dec;
    int broken = decoder_open(&dec, &h, packed) != 0 || decoder_read(&dec, raw, sizeof(ImageProcessState)) != 0;
    const ImageProcessState *state = (const ImageProcessState *)raw;
    uint64_t digest;
    memcpy(&digest, state->reserved, sizeof digest);
    int damaged = broken || digest != expected || !state_sane(state);
    uint64_t payload_size = sizeof(ImageProcessState);
    Prefill pf = {NULL, NULL, 0};
    for (uint64_t off = sizeof(ImageProcessState); !broken && off + sizeof(ImagePage) <= h.raw_size;
         off += sizeof(ImagePage)) {
        uint32_t head[2];
        if (decoder_read(&dec, head, sizeof head) != 0) {
            broken = 1;
            break;
        }
        uint8_t *to = discard;
        if (damaged || !page_sane(head, regions, h.record_count)) {
            damaged = 1;
        } else if (slot_off[head[0]]) {
            to = area + slot_off[head[0]] + (uint64_t)head[1] * IMG_PAGE;
            prefill(&pf, to, area + slot_off[head[0]] + (regions[head[0]].end - regions[head[0]].start));
        } else {
            memcpy(raw + payload_size, head, sizeof head);
            to = raw + payload_size + sizeof head;
            payload_size += sizeof(ImagePage);
        }
        broken = decoder_read(&dec, to, IMG_PAGE) != 0;
    }
    prefill_end(&pf);
    broken = broken || decoder_finish(&dec) != 0;
    decoder_close(&dec);
    free(packed);
    if (broken) give_up("the image can't be decompressed");
    if (damaged) give_up("the image file is damaged");
    if (!belongs_here(state)) give_up("the image belongs to another document");

    RestoreControlBlock *cb = (RestoreControlBlock *)area;
    memset(cb, 0, sizeof *cb);
    cb->header = h;
    cb->area_start = (uint64_t)(uintptr_t)area;
    cb->area_size = size;
    cb->record_count = h.record_count;
    cb->regions = (ImageRegion *)(area + ((sizeof *cb + 63) & ~(size_t)63));
    cb->payload = raw;
    cb->payload_size = payload_size;
    cb->start_brk = start_of_break();
    cb->slots = (uint64_t *)(cb->regions + h.record_count);
    if ((uint8_t *)(cb->slots + h.record_count) > area + BLOCK_LIMIT) give_up("the image is too complex");
    memcpy(cb->regions, regions, records_size);
    for (uint32_t i = 0; i < h.record_count; i++) cb->slots[i] = slot_off[i] ? cb->area_start + slot_off[i] : 0;
    free(regions);
    free(slot_off);
    uint64_t lib_start = t.e[lib].start, lib_end = t.e[lib].end;
    char lib_name[IMG_NAME];
    memcpy(lib_name, t.name[lib], IMG_NAME);
    free(t.e);
    free(t.name);

    /* The table phase 2 unmaps, read last: what phase 1 itself mapped meanwhile
     * (the decompressor, large allocations) goes as well. Only the kernel's own
     * mappings, the stack, the heap, the library's code and the work area stay. */
    cb->entries = (MappingEntry *)(cb->slots + h.record_count);
    uint32_t room = (uint32_t)(((area + BLOCK_LIMIT) - (uint8_t *)cb->entries) / sizeof(MappingEntry));
    FILE *f = c_fopen("/proc/self/maps", "r");
    if (!f) give_up("cannot read the memory map");
    char line[1024];
    MapLine m;
    int full = 0;
    while (fgets(line, sizeof line, f)) {
        if (parse_map(line, &m) != 0) continue;
        if (cb->entry_count >= room || cb->entry_count >= MAX_ENTRIES) {
            full = 1;
            break;
        }
        MappingEntry *e = &cb->entries[cb->entry_count++];
        e->start = m.start;
        e->end = m.end;
        e->keep = is_special(m.name) || !strcmp(m.name, "[stack]") || !strcmp(m.name, "[heap]") ||
                  overlaps(m.start, m.end, cb->area_start, cb->area_start + size) ||
                  (m.start == lib_start && m.end == lib_end && !strcmp(m.name, lib_name));
    }
    c_fclose(f);
    if (full) give_up("the image is too complex");

    /* No handler may run on half-restored memory. */
    uint64_t all = ~0ULL;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, NULL, 8);
    __asm__ volatile("movq %0, %%rsp\n"
                     "movq %1, %%rdi\n"
                     "call restore_phase2\n"
                     :
                     : "r"(area + AREA_HEAD - 64), "r"(cb)
                     : "memory");
    __builtin_unreachable();
}

/* ---- phase 2 ---- */

static inline __attribute__((always_inline)) long p2_sys(long n, long a, long b, long c, long d, long e, long f) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

static void p2_die(void) __attribute__((noreturn, noinline));
static void p2_die(void) {
    for (;;) p2_sys(SYS_exit_group, IMG_EXIT_BROKEN, 0, 0, 0, 0, 0);
}

static void p2_copy(void *dst, const void *src, uint64_t n) {
    uint64_t *d = (uint64_t *)dst;
    const uint64_t *s = (const uint64_t *)src;
    for (uint64_t i = 0; i < n / 8; i++) {
        d[i] = s[i];
        __asm__ volatile("" ::: "memory"); /* stays a loop, never a call of memcpy */
    }
}

static void p2_zero(void *dst, uint64_t n) {
    uint64_t *d = (uint64_t *)dst;
    for (uint64_t i = 0; i < n / 8; i++) {
        d[i] = 0;
        __asm__ volatile("" ::: "memory");
    }
}

static long p2_map(uint64_t start, uint64_t len, long prot, long flags, long fd, uint64_t off) {
    return p2_sys(SYS_mmap, (long)start, (long)len, prot, flags, fd, (long)off);
}

void restore_phase2(RestoreControlBlock *cb) {
    ImageRegion *r = cb->regions;
    uint32_t count = cb->record_count;

    for (uint32_t j = 0; j < cb->entry_count; j++)
        if (!cb->entries[j].keep)
            p2_sys(SYS_munmap, (long)cb->entries[j].start, (long)(cb->entries[j].end - cb->entries[j].start), 0, 0,
                   0, 0);

    for (uint32_t i = 0; i < count; i++) {
        uint64_t start = r[i].start, end = r[i].end, len = end - start;
        if (r[i].kind == REGION_KERNEL) continue;
        if (r[i].kind == REGION_HEAP && (uint64_t)p2_sys(SYS_brk, (long)end, 0, 0, 0, 0, 0) != end) p2_die();
        if (cb->slots[i]) {
            /* The slot with its pages becomes the region (the break stays at its end). */
            if ((uint64_t)p2_sys(SYS_mremap, (long)cb->slots[i], (long)len, (long)len, MREMAP_MAYMOVE | MREMAP_FIXED,
                                 (long)start, 0) != start)
                p2_die();
            continue;
        }
        if (r[i].kind == REGION_HEAP) {
            uint64_t brk_start = cb->start_brk > start && cb->start_brk < end ? cb->start_brk : start;
            if (brk_start > start &&
                (uint64_t)p2_map(start, brk_start - start, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != start)
                p2_die();
            p2_zero((void *)(uintptr_t)brk_start, end - brk_start);
            continue;
        }
        if (r[i].kind == REGION_STACK) {
            p2_zero((void *)(uintptr_t)start, len);
            continue;
        }
        if (r[i].kind == REGION_FILE && r[i].kept) continue;
        uint64_t file_part = 0;
        if (r[i].kind == REGION_FILE) {
            long fd = p2_sys(SYS_open, (long)r[i].name, O_RDONLY | O_CLOEXEC, 0, 0, 0, 0);
            if (fd < 0) p2_die();
            if (r[i].file_offset < r[i].file_size) {
                file_part = ((r[i].file_size - r[i].file_offset + IMG_PAGE - 1) / IMG_PAGE) * IMG_PAGE;
                if (file_part > len) file_part = len;
            }
            if (file_part) {
                long prot = r[i].shared ? (long)r[i].prot : PROT_READ | PROT_WRITE;
                long flags = (r[i].shared ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED;
                if ((uint64_t)p2_map(start, file_part, prot, flags, fd, r[i].file_offset) != start) p2_die();
            }
            p2_sys(SYS_close, fd, 0, 0, 0, 0, 0);
        }
        if (file_part < len &&
            (uint64_t)p2_map(start + file_part, len - file_part, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != start + file_part)
            p2_die();
    }

    for (uint64_t off = sizeof(ImageProcessState); off + sizeof(ImagePage) <= cb->payload_size;
         off += sizeof(ImagePage)) {
        const ImagePage *p = (const ImagePage *)(cb->payload + off);
        p2_copy((void *)(uintptr_t)(r[p->region].start + (uint64_t)p->page * IMG_PAGE), p->data, IMG_PAGE);
    }

    for (uint32_t i = 0; i < count; i++)
        if (r[i].kind == REGION_ANON || (r[i].kind == REGION_FILE && !r[i].kept && !r[i].shared))
            p2_sys(SYS_mprotect, (long)r[i].start, (long)(r[i].end - r[i].start), (long)r[i].prot, 0, 0, 0);

    const ImageProcessState *st = (const ImageProcessState *)cb->payload;
    for (long fd = 0; fd < 1024; fd++) p2_sys(SYS_close, fd, 0, 0, 0, 0, 0);
    for (uint32_t i = 0; i < st->fd_count; i++) {
        const ImageFdRecord *f = &st->fds[i];
        long flags = f->flags & ~(O_CREAT | O_EXCL | O_TRUNC);
        /* Read-write, so the open neither blocks nor fails for want of a peer; the
         * pipes are the control folder's, never reached through a link. */
        if (f->kind == IMG_FD_FIFO) flags = (flags & ~O_ACCMODE) | O_RDWR | O_NOFOLLOW;
        long fd = p2_sys(SYS_open, (long)f->path, flags, 0, 0, 0, 0);
        if (fd < 0) p2_die();
        if (fd != f->fd) {
            if (p2_sys(SYS_dup3, fd, f->fd, (f->flags & O_CLOEXEC) ? O_CLOEXEC : 0, 0, 0, 0) != f->fd) p2_die();
            p2_sys(SYS_close, fd, 0, 0, 0, 0, 0);
        }
        if (f->kind == IMG_FD_REGULAR) p2_sys(SYS_lseek, f->fd, (long)f->offset, SEEK_SET, 0, 0, 0);
    }

    for (long s = 1; s <= IMG_SIGNALS; s++)
        if (s != SIGKILL && s != SIGSTOP) p2_sys(SYS_rt_sigaction, s, (long)&st->actions[s], 0, 8, 0, 0);
    p2_sys(SYS_chdir, (long)st->cwd, 0, 0, 0, 0, 0);
    p2_sys(SYS_umask, (long)st->umask, 0, 0, 0, 0, 0);
    p2_sys(SYS_arch_prctl, ARCH_SET_FS, (long)st->thread_pointer, 0, 0, 0, 0);
    uint64_t blocked = st->blocked;
    area_left = cb->area_start;
    area_left_size = AREA_HEAD;

    /* The payload goes; the first part of the area, with this stack, stays. */
    p2_sys(SYS_munmap, (long)(cb->area_start + AREA_HEAD), (long)(cb->area_size - AREA_HEAD), 0, 0, 0, 0);
    p2_sys(SYS_rt_sigprocmask, SIG_SETMASK, (long)&blocked, 0, 8, 0, 0);
    ctx_jump(g_ctx);
}
