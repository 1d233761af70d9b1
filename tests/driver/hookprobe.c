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
 *   whoami            "<pid> <process name> <oom_score_adj>"
 *   stdin             the first line of standard input or "<eof>"
 *   sleep MS
 *   engine-exit       the starting process exits here; continuations go on
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static void result(const char *op, int r) {
    if (r == 0)
        printf("%s 0\n", op);
    else
        printf("%s -1 %s\n", op, strerrorname_np(errno));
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
