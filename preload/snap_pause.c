/* Pause points, holders and continuations of the preload snapshot library.
 *
 * When TeX opens the pause file, the engine forks. The child becomes a holder: a
 * frozen copy of the engine that waits on its own command pipe and, on "resume",
 * forks a continuation that goes on with TeX from the pause. The engine reports
 * the pause on "ev" and waits for "go" while the program copies its files.
 *
 * Every process here that is not the engine going on ends with _exit: it shares
 * the engine's stdio buffers, and a flush at its end would write stale output
 * into the user's files. */
#include "snap.h"
#include "snap_image.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int32_t pause_no;

static int32_t nsaved;
static int saved_fd[SNAP_MAXFD];
static int64_t saved_off[SNAP_MAXFD];
static int64_t main_pos = -1;
static const int held_sig[4] = {SIGHUP, SIGINT, SIGPIPE, SIGCHLD};
static struct sigaction engine_sa[4];
static sigset_t engine_mask; /* the engine's blocked signals, for a continuation */

/* What else of the engine's own a continuation must find as the engine left it
 * at the pause, taken just before the fork: the holder's system calls (its wait
 * is interrupted by SIGCHLD) and a restore change them, and a fork drops the
 * pending signals and the interval timers. A stale EINTR makes the line reader
 * of XeTeX and LuaTeX take every end of file for an empty line, for ever. */
typedef struct {
    int err;
    sigset_t pending;
    struct itimerval timer[3];
    uint32_t mxcsr;
    uint16_t fpu_cw;
} EngineState;
static EngineState engine_state;
static const int timer_kind[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};

static void keep_engine_state(int err) {
    engine_state.err = err;
    sigpending(&engine_state.pending);
    for (int i = 0; i < 3; i++) getitimer(timer_kind[i], &engine_state.timer[i]);
    __asm__ volatile("stmxcsr %0" : "=m"(engine_state.mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(engine_state.fpu_cw));
}

/* In a continuation, after the engine's signal mask is back: the signals that
 * were pending (blocked) at the pause are pending again, and the timers run on. */
static void give_back_engine_state(void) {
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&engine_state.pending, s) == 1) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), s);
    for (int i = 0; i < 3; i++)
        if (engine_state.timer[i].it_value.tv_sec || engine_state.timer[i].it_value.tv_usec)
            setitimer(timer_kind[i], &engine_state.timer[i], NULL);
    __asm__ volatile("ldmxcsr %0" : : "m"(engine_state.mxcsr));
    __asm__ volatile("fldcw %0" : : "m"(engine_state.fpu_cw));
}

/* For snapshot_due: the snapshots this process took, what the last one cost
 * and the process's CPU clock after it. */
enum { SNAP_FREE = 32 };
static int32_t snap_count;
static int64_t snap_last_ns, snap_cpu_ns;

/* A holder blocks SIGCHLD but in its wait for commands, where this handler only
 * interrupts the wait: a finished save is reaped at once, not at the next timeout. */
static void child_ended(int sig) { (void)sig; }

/* A path inside the control folder. */
static void ctl_path(char *buf, size_t size, const char *name) {
    snprintf(buf, size, "%s/%s", g_ctl, name);
}

/* Opens a named pipe of the control folder without blocking, never through a
 * link and never anything but a pipe; -1 otherwise. */
static int open_pipe(const char *path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int read_line(int fd, char *buf, int cap) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return -1;
        if (c == '\n') break;
        if (n < cap - 1) buf[n++] = c;
    }
    buf[n] = 0;
    return n;
}

/* One line on an open "ev". A program that closes "ev" before the write must
 * not kill the engine with SIGPIPE: it is blocked, and the one this write
 * raised is swallowed. */
static void write_event(int fd, const char *line, int n) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    int was_pending = sigismember(&pending, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = write(fd, line, (size_t)n);
    if (w < 0 && errno == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, NULL, &zero);
    }
    sigprocmask(SIG_SETMASK, &old, NULL);
}

void send_event(const char *fmt, ...) {
    char line[SNAP_EVENT], path[4200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    ctl_path(path, sizeof path, "ev");
    int saved = errno;
    int fd = open_pipe(path, O_WRONLY);
    if (fd >= 0) {
        write_event(fd, line, n);
        close(fd);
    }
    errno = saved;
}

/* A continuation reports its own exit too, on the "ev" of the build that
 * resumed it, opened while that build was certain to listen: its holder, which
 * reports it after reaping it, may be gone by then (killed, or its control
 * folder removed). The program waits for the process to be gone before it
 * reads TeX's files, which the C library flushes after this report. */
static int exit_ev = -1;
static int exit_hooked;

static void report_exit(int status, void *arg) {
    (void)arg;
    if (exit_ev < 0) return;
    char line[64];
    int n = snprintf(line, sizeof line, "exit %d %d\n", (int)getpid(), status & 0xff);
    int saved = errno;
    write_event(exit_ev, line, n);
    errno = saved;
}

static void report_exit_on(const char *ev) {
    if (exit_ev >= 0) close(exit_ev);
    exit_ev = open_pipe(ev, O_WRONLY);
    if (!exit_hooked) exit_hooked = on_exit(report_exit, NULL) == 0;
}

/* Opening without blocking and then reading blocking: with no writer left (the
 * program died) the read sees end of file and the engine goes on. */
void wait_go(void) {
    char path[4200], buf[64];
    ctl_path(path, sizeof path, "go");
    int saved = errno;
    int fd = open_pipe(path, O_RDONLY);
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        read_line(fd, buf, (int)sizeof buf);
        close(fd);
    }
    errno = saved;
}

/* True when some process reads "ev": a program is there to register a holder. */
static int program_listening(void) {
    char path[4200];
    ctl_path(path, sizeof path, "ev");
    int saved = errno;
    int fd = open_pipe(path, O_WRONLY);
    if (fd >= 0) close(fd);
    errno = saved;
    return fd >= 0;
}

/* The offsets of the regular files open now; the engine moves the offsets it
 * shares with its holder, and a continuation puts them back. */
static void record_fds(void) {
    int dfd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    char buf[4096] __attribute__((aligned(8)));
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct snap_dirent64 *d = (struct snap_dirent64 *)(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            int fd = atoi(d->d_name);
            if (fd == dfd) continue;
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            off_t pos = lseek(fd, 0, SEEK_CUR);
            if (pos < 0) continue;
            saved_fd[nsaved] = fd;
            saved_off[nsaved] = pos;
            if (++nsaved >= SNAP_MAXFD) goto done;
        }
    }
done:
    close(dfd);
}

static void write_small(const char *path, const char *text, size_t n) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t w = write(fd, text, n);
    (void)w;
    close(fd);
}

/* Standard input from path (or the null device); clears the stream's state. */
static void set_stdin(const char *path) {
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd > 0) {
        dup2(fd, 0);
        close(fd);
    } else if (fd == 0) {
        fcntl(0, F_SETFD, 0); /* standard input must survive the engine's execs */
    }
    clearerr(stdin);
}

static unsigned long long parse_ttl(void) {
    const char *t = getenv("QUORVEL_TTL");
    unsigned long long ttl = 28800;
    if (t && *t && strspn(t, "0123456789") == strlen(t)) {
        ttl = 0;
        for (; *t; t++) ttl = ttl * 10 + (unsigned long long)(*t - '0');
    }
    return ttl;
}

/* One decimal field of a "save " line: its leading digits; the field runs to the
 * next blank, and one blank after it is skipped. */
static const char *save_field(const char *p, uint64_t *v) {
    *v = 0;
    for (; *p >= '0' && *p <= '9'; p++) *v = *v * 10 + (uint64_t)(*p - '0');
    while (*p && *p != ' ') p++;
    if (*p == ' ') p++;
    return p;
}

/* The child forked for a resume command: becomes the engine again. */
static void continuation(int cmd_fd, const char *engine_name, const char *oom, const char *line) {
    close(cmd_fd);
    char ev[4200];
    ctl_path(ev, sizeof ev, "ev");
    report_exit_on(ev);
    record_off = 0;
    snap_count = 0; /* a new process, whose CPU clock starts from nought */
    snap_cpu_ns = 0;
    prctl(PR_SET_NAME, engine_name, 0, 0, 0);
    if (oom[0]) write_small("/proc/self/oom_score_adj", oom, strlen(oom));
    for (int i = 0; i < 4; i++) sigaction(held_sig[i], &engine_sa[i], NULL);
    sigprocmask(SIG_SETMASK, &engine_mask, NULL);
    give_back_engine_state();
    set_stdin(strncmp(line, "resume ", 7) == 0 && line[7] ? line + 7 : NULL);
    for (int i = 0; i < nsaved; i++) lseek(saved_fd[i], (off_t)saved_off[i], SEEK_SET);
    if (main_fp && main_pos >= 0) {
        /* Drop what the stream had read ahead, so TeX reads the wrapper as it is now. */
        fflush(main_fp);
        fseeko(main_fp, (off_t)main_pos, SEEK_SET);
    }
}

/* Runs in the child forked at pause n; returns only in a continuation. */
static void holder(int n) {
    record_off = 1;
    if (exit_ev >= 0) close(exit_ev); /* the engine's report, not the holder's */
    exit_ev = -1;
    struct sigaction ign, chld;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    memset(&chld, 0, sizeof chld);
    chld.sa_handler = child_ended;
    chld.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&chld.sa_mask);
    for (int i = 0; i < 4; i++) {
        sigaction(held_sig[i], NULL, &engine_sa[i]);
        if (i < 3) sigaction(held_sig[i], &ign, NULL);
    }
    sigaction(SIGCHLD, &chld, NULL);
    sigset_t only_chld, wait_mask;
    sigemptyset(&only_chld);
    sigaddset(&only_chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &only_chld, &engine_mask);
    wait_mask = engine_mask;
    sigdelset(&wait_mask, SIGCHLD);

    set_stdin(NULL);

    char engine_name[17] = {0}, oom[16] = {0}, name[32];
    prctl(PR_GET_NAME, engine_name, 0, 0, 0);
    int ofd = open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
    if (ofd >= 0) {
        ssize_t r = read(ofd, oom, sizeof oom - 1);
        oom[r > 0 ? r : 0] = 0;
        close(ofd);
    }
    snprintf(name, sizeof name, "quorvel-snap-%d", n);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    write_small("/proc/self/oom_score_adj", "1000", 4);

    char cmd[4200], used[4200], line[SNAP_CMD];
    snprintf(cmd, sizeof cmd, "%s/cmd%d", g_ctl, n);
    unlink(cmd);
    if (mkfifo(cmd, 0600) != 0) _exit(1);
    int cfd = open_pipe(cmd, O_RDWR);
    if (cfd < 0) _exit(1);
    int cfl = fcntl(cfd, F_GETFL);
    if (cfl < 0 || fcntl(cfd, F_SETFL, cfl & ~O_NONBLOCK) != 0) _exit(1);

    unsigned long long ttl = parse_ttl();
    time_t last = time(NULL);
    ctl_path(used, sizeof used, "used");

    for (;;) {
        /* Every child that has ended, before each wait: SIGCHLD is pending from
         * here to the wait, which then returns at once. */
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        struct pollfd p = {cfd, POLLIN, 0};
        struct timespec wait = {30, 0};
        int r = ppoll(&p, 1, &wait, &wait_mask);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            struct stat st;
            if (sys_stat(used, &st) == 0 && st.st_mtime > last) last = st.st_mtime;
            if (access(g_ctl, F_OK) != 0) _exit(0);
            time_t now = time(NULL);
            if (now > last && (unsigned long long)(now - last) > ttl) _exit(0);
            continue;
        }
        if (read_line(cfd, line, (int)sizeof line) < 0) _exit(0);
        last = time(NULL);
        if (strcmp(line, "quit") == 0) _exit(0);
        if (strncmp(line, "save ", 5) == 0) {
            uint64_t limit, level;
            const char *path = save_field(save_field(line + 5, &limit), &level);
            pid_t c = fork();
            if (c != 0) continue; /* the saver works beside us; a failed fork says nothing */
            int r = save_image(path, (int64_t)limit, (int)level);
            if (r != IMG_RESTORED) _exit(r == 0 ? 0 : 1);
            /* A fresh process restored from this image: holder n again. Its
             * pipe is our descriptor, which the restore opened by name. */
            release_restore_area();
            prctl(PR_SET_NAME, name, 0, 0, 0);
            write_small("/proc/self/oom_score_adj", "1000", 4);
            last = time(NULL);
            send_event("held %d %d\n", n, (int)getpid());
            continue;
        }
        if (strcmp(line, "resume") == 0 || strncmp(line, "resume ", 7) == 0) {
            pid_t c = fork();
            if (c < 0) {
                send_event("exit -1 1\n");
                continue;
            }
            if (c == 0) {
                continuation(cfd, engine_name, oom, line);
                return;
            }
            send_event("resumed %d %d\n", n, (int)c);
            int st = 0, w;
            while ((w = (int)waitpid(c, &st, 0)) < 0 && errno == EINTR) {
            }
            int code = w < 0 ? 1 : WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
            send_event("exit %d %d\n", (int)c, code);
        }
        /* Any other line is ignored; it still counted as activity. */
    }
}

static int64_t clock_ns(clockid_t which) {
    struct timespec t;
    if (clock_gettime(which, &t) != 0) return 0;
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Whether pause k gets a snapshot. Each costs the fork, the pages TeX copies
 * after it and the program's capture. The first SNAP_FREE snapshots of a run
 * are always taken; later, one is skipped where TeX has run less than ten
 * times that cost since the last, so that a book of one-page chapters does not
 * spend more on snapshots than on TeX. The preamble snapshot is always taken. */
static int snapshot_due(int k) {
    if (k == 0 || snap_count < SNAP_FREE) return 1;
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID) - snap_cpu_ns >= 10 * snap_last_ns;
}

FILE *pause_point(snap_fopen_fn real_fopen) {
    const int err = errno;
    int k = pause_no;
    pause_no = k + 1;
    nsaved = 0;
    /* A holder nobody registers would only hold memory for hours, so without a
     * program reading "ev" there is no holder, no event and no wait. */
    if (snapshot_due(k) && program_listening()) {
        int64_t t0 = clock_ns(CLOCK_MONOTONIC);
        keep_engine_state(err);
        record_fds();
        main_pos = main_fp ? (int64_t)ftello(main_fp) : -1;
        pid_t c = fork();
        if (c == 0) {
            holder(k);
        } else if (c > 0) {
            send_event("pause %d %d %d\n", k, (int)getpid(), (int)c);
            wait_go();
            /* What this misses, the holder's start and the pages TeX copies as
             * it writes on, costs about three times as much again (pdfTeX and
             * LuaTeX on a book of one-page chapters). */
            snap_last_ns = 4 * (clock_ns(CLOCK_MONOTONIC) - t0);
            snap_cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
            snap_count++;
        }
    }
    /* The engine, a continuation (whose errno the holder's calls left) and an
     * engine whose fork failed all go on with the errno of the pause. */
    FILE *f = real_fopen("/dev/null", "r");
    if (f) errno = err;
    return f;
}
