/* Internal interface of the preload snapshot library (quorvelsnap).
 * The library is loaded into a TeX engine with LD_PRELOAD. snap_hooks.c holds the
 * start-up and the file hooks; snap_record.c the records of what the engine
 * reads; snap_pause.c the pause points, holders and continuations;
 * snap_save.c and snap_restore.c the disk image (snap_image.h).
 * Everything here is hidden; only the hooks are exported. */
#ifndef QUORVEL_SNAP_H
#define QUORVEL_SNAP_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#define SNAP_HIDDEN __attribute__((visibility("hidden")))
#define SNAP_EXPORT __attribute__((visibility("default")))

enum { SNAP_PATH = 4096, SNAP_EVENT = 256, SNAP_CMD = 2048, SNAP_MAXFD = 512 };

typedef FILE *(*snap_fopen_fn)(const char *, const char *);

/* Start-up state (snap_hooks.c). */
extern char g_ctl[SNAP_PATH] SNAP_HIDDEN;  /* control folder; empty = passive */
extern char g_main[SNAP_PATH] SNAP_HIDDEN; /* the document's real main file */
extern char g_sub[SNAP_PATH] SNAP_HIDDEN;  /* the wrapper TeX reads instead */
extern FILE *main_fp SNAP_HIDDEN;          /* stream open on the wrapper, if any */

/* Records of what the engine reads (snap_record.c). */
extern char g_rec[SNAP_PATH] SNAP_HIDDEN;  /* folder of the record file; empty = none */
extern int record_off SNAP_HIDDEN;         /* set in holders: what they do is no read of TeX's */
/* Sets the record folder and notes where the inherited environment lies. */
SNAP_HIDDEN void record_init(const char *rec_dir);
/* A descriptor open() gave for these flags: a read when it is a regular file. */
SNAP_HIDDEN void note_read_fd(const char *path, int fd, int flags);
/* A stream fopen() gave; at its close it counts as a look-up or a read. */
SNAP_HIDDEN void note_open_stream(FILE *fp, const char *path, const char *mode);
SNAP_HIDDEN void note_close_stream(FILE *fp);
/* A stat that succeeded: a record when the executable itself made it (caller). */
SNAP_HIDDEN void note_stat(const void *caller, const char *path, mode_t mode);
/* Closes a pipe stream of the popen hook (its real pipe too) and gives pclose's
 * status; 0 when fp is no such stream. */
SNAP_HIDDEN int close_pipe(FILE *fp, int *status);

/* True for an absolute path inside the working folder (snap_hooks.c). */
SNAP_HIDDEN int in_cwd(const char *path);

/* What the engine writes (snap_written.c). */
/* Notes a file of the working folder that was deleted or renamed away (gone),
 * or that a rename made. */
SNAP_HIDDEN void note_written(const char *path, int gone);
/* Notes a descriptor that open() or fopen() gave for writing (stream: fopen's, or null). */
SNAP_HIDDEN void note_write_fd(const char *path, int fd, int flags, FILE *stream);
/* Before fclose: the file of a stream written counts as closed by this run. */
SNAP_HIDDEN void note_close_written(FILE *stream);
/* Before an open for writing, or a rename: a file this run wrote and closed
 * is kept in the trash rather than changed or dropped. */
SNAP_HIDDEN void keep_before_write(const char *path, int flags);
SNAP_HIDDEN void keep_before_rename(const char *old, const char *new);

/* Pause state (snap_pause.c). */
extern int32_t pause_no SNAP_HIDDEN;

/* The C library's fopen and fclose, not the hooks; null when not found. */
SNAP_HIDDEN snap_fopen_fn libc_fopen(void);
SNAP_HIDDEN int (*libc_fclose(void))(FILE *);

/* An entry of getdents64. */
struct snap_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* stat(2) itself, so that the library's own look-ups never count as missing files. */
SNAP_HIDDEN int sys_stat(const char *path, struct stat *st);

SNAP_HIDDEN FILE *pause_point(snap_fopen_fn real_fopen);
SNAP_HIDDEN void send_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
SNAP_HIDDEN void wait_go(void);
SNAP_HIDDEN int read_line(int fd, char *buf, int cap);

#endif
