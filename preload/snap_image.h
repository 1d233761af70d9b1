/* The disk image of a holder: the file format, and what saving (snap_save.c) and
 * restoring (snap_restore.c) share.
 *
 * An image is an ImageHeader, then record_count ImageRegion records, then the
 * compressed payload; nothing else, all little-endian. The payload, once
 * decompressed, is one ImageProcessState followed by ImagePage entries. It is
 * valid only with the kernel, executable and library files it was taken from.
 *
 * Beside the image: "<image>.status" (one line written by the saver), "<image>.result"
 * (a restore's reason for giving up) and "<image>.tmp" (an image being written). */
#ifndef QUORVEL_SNAP_IMAGE_H
#define QUORVEL_SNAP_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "snap.h"

#define IMG_MAGIC "ZEPIMG03"

enum {
    IMG_PAGE = 4096,
    IMG_MAX_FDS = 256,
    IMG_FD_PATH = 1020, /* a descriptor's path, NUL included */
    IMG_NAME = 512,     /* a region's name, NUL included */
    IMG_KERNEL = 256,
    IMG_SIGNALS = 64,
    IMG_RESTORED = 0x5e5e, /* what save_image answers in a restored process */
    IMG_EXIT_UNUSABLE = 75, /* restore gave up before changing the process */
    IMG_EXIT_BROKEN = 76,   /* restore failed while rebuilding the process */
};

enum { IMG_ZSTD = 1, IMG_ZLIB = 2 };

enum { REGION_ANON = 0, REGION_FILE = 1, REGION_HEAP = 2, REGION_STACK = 3, REGION_KERNEL = 4 };

typedef struct {
    char magic[8];
    uint32_t compression;
    uint32_t record_count;
    uint64_t raw_size;
    uint64_t compressed_size;
    char kernel[IMG_KERNEL]; /* "release version" of uname, NUL-terminated, zero-filled */
} ImageHeader;

typedef struct {
    uint64_t start;
    uint64_t end;
    uint64_t file_offset;
    uint32_t prot; /* 1 read, 2 write, 4 execute */
    uint32_t kind;
    uint32_t pages;
    uint32_t kept; /* 0 in the file; the restore marks the library's own code */
    uint32_t shared;
    uint32_t reserved;
    uint64_t inode;
    uint64_t file_size;
    uint64_t mtime_ns;
    char name[IMG_NAME];
} ImageRegion;

/* The kernel's rt_sigaction record on x86-64. */
typedef struct {
    uint64_t handler;
    uint64_t flags;
    uint64_t restorer;
    uint64_t mask;
} ImageSigAction;

typedef struct {
    int32_t fd;
    int32_t flags; /* F_GETFL, plus O_CLOEXEC when close-on-exec */
    int64_t offset;
    int32_t kind; /* IMG_FD_* */
    char path[IMG_FD_PATH];
} ImageFdRecord;

enum { IMG_FD_REGULAR = 0, IMG_FD_FIFO = 1, IMG_FD_CHAR = 2 };

typedef struct {
    /* The first 8 bytes hold img_digest of the header and the records, so that
     * a damaged record is refused before the process is changed (the payload
     * itself carries the compressor's checksum). The rest is zero. */
    uint8_t reserved[64];
    uint64_t thread_pointer;
    uint64_t program_break;
    uint64_t blocked;
    ImageSigAction actions[IMG_SIGNALS + 1]; /* entry 0 unused */
    uint32_t umask;
    uint32_t fd_count;
    char cwd[4096];
    ImageFdRecord fds[IMG_MAX_FDS];
} ImageProcessState;

typedef struct {
    uint32_t region;
    uint32_t page;
    uint8_t data[IMG_PAGE];
} ImagePage;

_Static_assert(sizeof(ImageHeader) == 288, "ImageHeader");
_Static_assert(sizeof(ImageRegion) == 584, "ImageRegion");
_Static_assert(offsetof(ImageRegion, inode) == 48 && offsetof(ImageRegion, name) == 72, "ImageRegion");
_Static_assert(sizeof(ImageFdRecord) == 1040 && offsetof(ImageFdRecord, path) == 20, "ImageFdRecord");
_Static_assert(offsetof(ImageProcessState, actions) == 88, "ImageProcessState");
_Static_assert(offsetof(ImageProcessState, umask) == 2168, "ImageProcessState");
_Static_assert(offsetof(ImageProcessState, cwd) == 2176, "ImageProcessState");
_Static_assert(offsetof(ImageProcessState, fds) == 6272, "ImageProcessState");
_Static_assert(sizeof(ImageProcessState) == 272512, "ImageProcessState");
_Static_assert(sizeof(ImagePage) == 4104, "ImagePage");

/* The saved execution context: rbx, rbp, r12-r15, the stack pointer after
 * ctx_capture returns, the return address. */
extern uint64_t g_ctx[8] SNAP_HIDDEN;

/* 0 after saving the context; 1 when ctx_jump resumed it. No signal mask. */
SNAP_HIDDEN int ctx_capture(uint64_t *ctx) __attribute__((returns_twice));
SNAP_HIDDEN void ctx_jump(const uint64_t *ctx) __attribute__((noreturn));

/* One line of a memory map. */
typedef struct {
    uint64_t start, end, offset;
    char perms[4];
    char name[IMG_NAME];
    int name_cut; /* the name was longer than IMG_NAME - 1 bytes */
} MapLine;

/* Parses one line of /proc/PID/maps; -1 when it is not one. */
SNAP_HIDDEN int parse_map(const char *line, MapLine *out);
/* The kernel's own mappings: [vvar], [vdso], [vsyscall], [vvar_vclock]. */
SNAP_HIDDEN int is_special(const char *name);
/* "release version" of uname cut to 255 bytes, or "?"; the rest zero. */
SNAP_HIDDEN void kernel_identity(char out[IMG_KERNEL]);
/* Whether the C library registered restartable sequences for this process: the
 * kernel then writes into memory a restore would replace. */
SNAP_HIDDEN int rseq_registered(void);
/* FNV-1a of the header (its compression and compressed size left out: they are
 * known only after compressing, and a wrong one fails anyway) and the records. */
SNAP_HIDDEN uint64_t img_digest(const ImageHeader *h, const ImageRegion *regions, uint32_t count);

/* Answers IMG_RESTORED in a process restored from this image, 0 when the image
 * was written, 1 otherwise; the outcome is in "<path>.status". */
SNAP_HIDDEN int save_image(const char *path, int64_t limit, int level);

/* Replaces this freshly started process by the image at path; never returns. */
SNAP_HIDDEN void restore_image(const char *path) __attribute__((noreturn));
/* In a restored process: unmaps what is left of the restore's work area. */
SNAP_HIDDEN void release_restore_area(void);

#endif
