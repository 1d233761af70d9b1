/* A stand-in engine for the preload library's tests: runs a script of C library
 * calls given as arguments, separated by ";", and prints one line per call:
 * "<op> <result>". Run under LD_PRELOAD, it makes the calls TeX cannot be made to
 * make on demand.
 *
 *   fopen PATH MODE   read: first line or "<empty>"; other modes append "appended\n"
 *   create PATH TEXT  open(O_CREAT|O_WRONLY|O_TRUNC) and write TEXT
 *   read PATH         open(O_RDONLY) and print the content
 *   unlink|remove|unlinkat|rmdirat PATH
 *   unlinkatdir DIR NAME  unlinkat relative to an open folder
 *   rename OLD NEW
 *   stat|access PATH
 *   env NAME          the variable's value or "(unset)"
 *   pause CTL         fopen(CTL/quorvelpause, "r")
 *   pause-state CTL   the same, with state of the process's own around it: before
 *                     the pause SIGUSR2 is blocked and raised (pending), SIGINT gets
 *                     a handler, ITIMER_VIRTUAL runs, SSE rounds toward zero and
 *                     errno is EDOM; after it prints "pause-state" and whether each
 *                     is still so, and errno's name
 *   whoami            "<pid> <process name> <oom_score_adj>"
 *   stdin             the first line of standard input or "<eof>"
 *   sleep MS
 *   engine-exit       the starting process exits here; continuations go on
 *   pipe              opens an anonymous pipe and keeps it open
 *   popen CMD N       reads N bytes ("all": to the end) of CMD's output and
 *                     closes it with pclose ("popenf": with fclose); prints
 *                     "<op> <bytes read> <text>" and "close <status>"
 *   hold PATH         opens PATH read-write (created) and keeps it open
 *   map HOW PATH      maps a new file of three pages: "private" (read, kept),
 *                     "trunc" (private, then the file cut to nothing), "shared"
 *                     (shared and writable) or "deleted" (private, file removed)
 *   via NAME PATH     calls the C library or zlib entry point NAME by its symbol
 *                     (found with dlsym, so also names a program cannot link,
 *                     such as __xstat): the opens create PATH (open and openat
 *                     with mode 0640) and write "via NAME", the __open_2 forms
 *                     read PATH and expect such a text, the look-ups only report
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

static void on_signal(int sig) { (void)sig; }

static void result(const char *op, int r) {
    if (r == 0)
        printf("%s 0\n", op);
    else
        printf("%s -1 %s\n", op, strerrorname_np(errno));
}

/* The "via" op: one call of the entry point name on path. */
static int call_via(const char *name, const char *path) {
    void *fn = dlsym(RTLD_DEFAULT, name);
    if (!fn) {
        errno = ENOSYS;
        return -1;
    }
    const int create = O_WRONLY | O_CREAT | O_TRUNC;
    char text[64];
    snprintf(text, sizeof text, "via %s", name);
    int fd = -1;
    if (!strcmp(name, "open") || !strcmp(name, "open64")) {
        fd = ((int (*)(const char *, int, ...))fn)(path, create, 0640);
    } else if (!strcmp(name, "openat") || !strcmp(name, "openat64")) {
        fd = ((int (*)(int, const char *, int, ...))fn)(AT_FDCWD, path, create, 0640);
    } else if (!strcmp(name, "__open_2") || !strcmp(name, "__open64_2")) {
        fd = ((int (*)(const char *, int))fn)(path, O_RDONLY);
        if (fd < 0) return -1;
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        text[n > 0 ? n : 0] = 0;
        return strncmp(text, "via ", 4) == 0 ? 0 : (errno = EBADMSG, -1);
    } else if (!strcmp(name, "fopen") || !strcmp(name, "fopen64")) {
        FILE *f = ((FILE * (*)(const char *, const char *)) fn)(path, "w");
        if (!f) return -1;
        fputs(text, f);
        return fclose(f);
    } else if (!strcmp(name, "gzopen") || !strcmp(name, "gzopen64")) {
        /* zlib's own gzwrite and gzclose, from the library the hook found. */
        void *z = dlopen("libz.so.1", RTLD_NOW | RTLD_GLOBAL);
        int (*gzwrite)(void *, const void *, unsigned) = z ? (int (*)(void *, const void *, unsigned))dlsym(z, "gzwrite") : NULL;
        int (*gzclose)(void *) = z ? (int (*)(void *))dlsym(z, "gzclose") : NULL;
        if (!gzwrite || !gzclose) {
            errno = ENOSYS;
            return -1;
        }
        void *g = ((void *(*)(const char *, const char *))fn)(path, "wb");
        if (!g) return -1;
        gzwrite(g, text, (unsigned)strlen(text));
        return gzclose(g) == 0 ? 0 : -1;
    } else if (!strcmp(name, "stat") || !strcmp(name, "stat64")) {
        struct stat st;
        return ((int (*)(const char *, struct stat *))fn)(path, &st);
    } else if (!strcmp(name, "__xstat") || !strcmp(name, "__xstat64")) {
        struct stat st;
        return ((int (*)(int, const char *, struct stat *))fn)(1, path, &st);
    } else if (!strcmp(name, "access")) {
        return ((int (*)(const char *, int))fn)(path, F_OK);
    } else {
        errno = EINVAL;
        return -1;
    }
    if (fd < 0) return -1;
    ssize_t w = write(fd, text, strlen(text));
    close(fd);
    return w == (ssize_t)strlen(text) ? 0 : -1;
}

static int map_file(const char *how, const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    char page[4096];
    memset(page, 'x', sizeof page);
    for (int i = 0; i < 3; i++)
        if (write(fd, page, sizeof page) != (ssize_t)sizeof page) return -1;
    int shared = !strcmp(how, "shared");
    void *m = mmap(NULL, 3 * sizeof page, shared ? PROT_READ | PROT_WRITE : PROT_READ,
                   shared ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return -1;
    volatile char c = ((char *)m)[0]; /* a page of it in memory */
    (void)c;
    close(fd);
    if (!strcmp(how, "trunc")) return truncate(path, 0);
    if (!strcmp(how, "deleted")) return unlink(path);
    return 0;
}

static void print_line(const char *op, FILE *f) {
    char buf[4096];
    if (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\n")] = 0;
        printf("%s %s\n", op, buf);
    } else {
        printf("%s <empty>\n", op);
    }
}

int main(int argc, char **argv) {
    pid_t start = getpid();
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 1; i < argc;) {
        const char *op = argv[i++];
        const char *a = i < argc ? argv[i] : "";
        const char *b = i + 1 < argc ? argv[i + 1] : "";
        int used = 0;
        if (!strcmp(op, ";")) continue;
        if (!strcmp(op, "fopen")) {
            used = 2;
            FILE *f = fopen(a, b);
            if (!f) {
                result(op, -1);
            } else if (b[0] == 'r') {
                print_line(op, f);
                fclose(f);
            } else {
                fputs("appended\n", f);
                fclose(f);
                printf("%s 0\n", op);
            }
        } else if (!strcmp(op, "create")) {
            used = 2;
            int fd = open(a, O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd >= 0 && write(fd, b, strlen(b)) == (ssize_t)strlen(b)) {
                close(fd);
                printf("%s 0\n", op);
            } else {
                result(op, -1);
            }
        } else if (!strcmp(op, "read")) {
            used = 1;
            int fd = open(a, O_RDONLY);
            char buf[4096];
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
            if (n < 0) {
                result(op, -1);
            } else {
                buf[n] = 0;
                printf("%s %s\n", op, buf);
            }
            if (fd >= 0) close(fd);
        } else if (!strcmp(op, "unlink")) {
            used = 1;
            result(op, unlink(a));
        } else if (!strcmp(op, "remove")) {
            used = 1;
            result(op, remove(a));
        } else if (!strcmp(op, "unlinkat")) {
            used = 1;
            result(op, unlinkat(AT_FDCWD, a, 0));
        } else if (!strcmp(op, "rmdirat")) {
            used = 1;
            result(op, unlinkat(AT_FDCWD, a, AT_REMOVEDIR));
        } else if (!strcmp(op, "unlinkatdir")) {
            used = 2;
            int d = open(a, O_RDONLY | O_DIRECTORY);
            result(op, d < 0 ? -1 : unlinkat(d, b, 0));
            if (d >= 0) close(d);
        } else if (!strcmp(op, "rename")) {
            used = 2;
            result(op, rename(a, b));
        } else if (!strcmp(op, "fput")) {
            /* fput path mode text: one stream, opened, written and closed */
            used = 3;
            FILE *f = fopen(a, b);
            const char *text = i + 2 < argc ? argv[i + 2] : "";
            result(op, f && fputs(text, f) >= 0 && fclose(f) == 0 ? 0 : -1);
        } else if (!strcmp(op, "stat")) {
            used = 1;
            struct stat st;
            result(op, stat(a, &st));
        } else if (!strcmp(op, "access")) {
            used = 1;
            result(op, access(a, F_OK));
        } else if (!strcmp(op, "env")) {
            used = 1;
            const char *v = getenv(a);
            printf("%s %s\n", op, v ? v : "(unset)");
        } else if (!strcmp(op, "pause")) {
            used = 1;
            char path[4200];
            snprintf(path, sizeof path, "%s/quorvelpause", a);
            FILE *f = fopen(path, "r");
            if (f) fclose(f);
            printf("%s %s\n", op, f ? "ok" : "fail");
        } else if (!strcmp(op, "pause-state")) {
            used = 1;
            char path[4200];
            snprintf(path, sizeof path, "%s/quorvelpause", a);
            sigset_t usr2;
            sigemptyset(&usr2);
            sigaddset(&usr2, SIGUSR2);
            sigprocmask(SIG_BLOCK, &usr2, NULL);
            raise(SIGUSR2);
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_signal;
            sigaction(SIGINT, &sa, NULL);
            struct itimerval t = {{0, 0}, {1000, 0}};
            setitimer(ITIMER_VIRTUAL, &t, NULL);
            unsigned mxcsr;
            __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
            mxcsr |= 0x6000; /* round toward zero */
            __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
            errno = EDOM;
            FILE *f = fopen(path, "r");
            int err = errno;
            if (f) fclose(f);
            sigset_t now, pending;
            sigprocmask(SIG_BLOCK, NULL, &now);
            sigpending(&pending);
            sigaction(SIGINT, NULL, &sa);
            getitimer(ITIMER_VIRTUAL, &t);
            __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
            printf("%s errno=%s blocked=%d pending=%d handler=%d timer=%d rounding=%d\n", op, strerrorname_np(err),
                   sigismember(&now, SIGUSR2), sigismember(&pending, SIGUSR2), sa.sa_handler == on_signal,
                   t.it_value.tv_sec > 0, (mxcsr & 0x6000) == 0x6000);
        } else if (!strcmp(op, "whoami")) {
            char name[17] = {0}, oom[16] = {0};
            prctl(PR_GET_NAME, name, 0, 0, 0);
            int fd = open("/proc/self/oom_score_adj", O_RDONLY);
            ssize_t n = fd >= 0 ? read(fd, oom, sizeof oom - 1) : -1;
            if (fd >= 0) close(fd);
            oom[n > 0 ? n : 0] = 0;
            oom[strcspn(oom, "\n")] = 0;
            printf("%s %d %s %s\n", op, (int)getpid(), name, oom);
        } else if (!strcmp(op, "stdin")) {
            print_line(op, stdin);
        } else if (!strcmp(op, "sleep")) {
            used = 1;
            usleep((useconds_t)atoi(a) * 1000);
        } else if (!strcmp(op, "via")) {
            used = 2;
            char what[80];
            snprintf(what, sizeof what, "via %s", a);
            result(what, call_via(a, b));
        } else if (!strcmp(op, "popen") || !strcmp(op, "popenf")) {
            used = 2;
            FILE *f = popen(a, "r");
            if (!f) {
                result(op, -1);
            } else {
                char buf[256];
                size_t want = strcmp(b, "all") ? (size_t)atoi(b) : sizeof buf - 1;
                if (want > sizeof buf - 1) want = sizeof buf - 1;
                size_t n = fread(buf, 1, want, f);
                buf[n] = 0;
                printf("%s %zu %s\n", op, n, buf);
                /* Through a pointer: the compiler warns of fclose on what popen gave. */
                int (*close_it)(FILE *) = strcmp(op, "popen") ? fclose : pclose;
                printf("close %d\n", close_it(f));
            }
        } else if (!strcmp(op, "pipe")) {
            int p[2];
            result(op, pipe(p));
        } else if (!strcmp(op, "hold")) {
            used = 1;
            result(op, open(a, O_RDWR | O_CREAT, 0644) < 0 ? -1 : 0);
        } else if (!strcmp(op, "map")) {
            used = 2;
            result(op, map_file(a, b));
        } else if (!strcmp(op, "engine-exit")) {
            if (getpid() == start) return 0;
        } else {
            printf("unknown %s\n", op);
            return 2;
        }
        i += used;
    }
    return 0;
}
