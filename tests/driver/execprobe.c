/* A stand-in for the exec-redirect library's tests: started as
 *
 *   execprobe call FN TARGET ARG0 [ARGS...]
 *
 * it starts TARGET through the C library entry point FN (execve, execv, execvpe,
 * execvp, execl, execlp, execle, posix_spawn, posix_spawnp) with the argument
 * list ARG0 ARGS and its own environment; a spawn is waited for and its exit
 * status becomes the probe's. Started any other way it is the program started:
 * it prints "exe=" and its executable, one "arg=" line per argument, and the
 * values of LD_PRELOAD and QUORVEL_SELF ("(unset)" when not set). */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int show(int argc, char **argv) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    printf("exe=%s\n", exe);
    for (int i = 0; i < argc; i++) printf("arg=%s\n", argv[i]);
    for (const char *const *v = (const char *const[]){"LD_PRELOAD", "QUORVEL_SELF", NULL}; *v; v++) {
        const char *value = getenv(*v);
        printf("%s=%s\n", *v, value ? value : "(unset)");
    }
    return 0;
}

static int spawned(int r, const pid_t *pid_p) {
    pid_t pid = *pid_p;
    if (r != 0) {
        printf("spawn failed %s\n", strerrorname_np(r));
        return 99;
    }
    int st;
    if (waitpid(pid, &st, 0) != pid) return 98;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int main(int argc, char **argv) {
    signal(SIGCHLD, SIG_DFL); /* so that a spawned child can be waited for */
    if (argc < 5 || strcmp(argv[1], "call") != 0) return show(argc, argv);
    const char *fn = argv[2], *target = argv[3];
    char **list = argv + 4;
    int nlist = argc - 4;
    char *a[4] = {NULL, NULL, NULL, NULL};
    for (int i = 0; i < nlist && i < 3; i++) a[i] = list[i];
    fflush(stdout);
    pid_t pid;
    if (!strcmp(fn, "execve")) execve(target, list, environ);
    else if (!strcmp(fn, "execv")) execv(target, list);
    else if (!strcmp(fn, "execvpe")) execvpe(target, list, environ);
    else if (!strcmp(fn, "execvp")) execvp(target, list);
    else if (!strcmp(fn, "execl")) execl(target, a[0], a[1], a[2], (char *)NULL);
    else if (!strcmp(fn, "execlp")) execlp(target, a[0], a[1], a[2], (char *)NULL);
    else if (!strcmp(fn, "execle")) execle(target, a[0], a[1], a[2], (char *)NULL, environ);
    else if (!strcmp(fn, "posix_spawn"))
        return spawned(posix_spawn(&pid, target, NULL, NULL, list, environ), &pid);
    else if (!strcmp(fn, "posix_spawnp"))
        return spawned(posix_spawnp(&pid, target, NULL, NULL, list, environ), &pid);
    else {
        printf("unknown %s\n", fn);
        return 97;
    }
    printf("%s failed %s\n", fn, strerrorname_np(errno));
    return 99;
}
