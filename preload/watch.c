/* The exec-redirect library (quorvelwatch), preloaded into another build program
 * (latexmk, make, arara...). Every start of a TeX engine by name anywhere in the
 * program's process tree becomes a start of quorvel in its inner mode: the words
 * of QUORVEL_SELF, "--inner", "--", and the engine's command line. Every other
 * start, and every start that does not meet the conditions of redirect(), runs
 * exactly as asked. Nothing is ever reported: on any trouble the call proceeds
 * as the caller made it.
 *
 * Scratch memory comes from mmap, not malloc: execve may be called in a vfork
 * child, where the heap (and its locks) belong to the suspended parent. */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* The headers mark these arguments nonnull; callers still pass null now and then. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

#define WATCH_EXPORT __attribute__((visibility("default")))

enum { WATCH_PATH = 4096 };

/* The words to start instead of an engine are separated by this byte. */
#define SELF_FIELD_SEPARATOR '\x1f'

extern char **environ;

static char self_lib[WATCH_PATH];
/* Set inside quorvel itself (it exports the marker symbol): a quorvel started
 * anywhere in the tree builds on its own, and its own engine starts must never
 * come back to quorvel as inner runs (they would wait for its build lock). */
static int inert;

static const char *const ENGINES[] = {"pdftex", "luatex", "luahbtex", "luajittex", "luajithbtex", "xetex"};

typedef int (*execve_fn)(const char *, char *const[], char *const[]);
typedef int (*posix_spawn_fn)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                              const posix_spawnattr_t *, char *const[], char *const[]);

static execve_fn real_execve_p, real_execvpe_p;
static posix_spawn_fn real_posix_spawn_p, real_posix_spawnp_p;

#define REAL(var, name) \
    (var ? var : (*(void **)&(var) = dlsym(RTLD_NEXT, name), var))

__attribute__((constructor)) static void init(void) {
    Dl_info info;
    if (dladdr((void *)&init, &info) && info.dli_fname) {
        size_t n = strlen(info.dli_fname);
        if (n > WATCH_PATH - 1) n = WATCH_PATH - 1;
        memcpy(self_lib, info.dli_fname, n);
        self_lib[n] = 0;
    }
    if (dlsym(RTLD_DEFAULT, "quorvel_program_marker")) inert = 1;
}

static const char *base_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int is_engine(const char *path) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return 0;
    const char *base = base_of(real);
    for (size_t i = 0; i < sizeof ENGINES / sizeof ENGINES[0]; i++)
        if (strcmp(base, ENGINES[i]) == 0) return 1;
    return 0;
}

/* The path search of the "p" forms over the value of a PATH variable (NULL:
 * unset). Answers 1 with the candidate in out, 0 when nothing is found. */
static int search_in(const char *file, const char *path_value, char out[WATCH_PATH]) {
    const char *p = path_value ? path_value : "/bin:/usr/bin";
    if (*p == 0) return 0;
    size_t flen = strlen(file);
    for (;;) {
        const char *colon = strchr(p, ':');
        size_t dlen = colon ? (size_t)(colon - p) : strlen(p);
        size_t need = dlen ? dlen + 1 + flen : flen;
        if (need <= WATCH_PATH - 1) {
            if (dlen) {
                memcpy(out, p, dlen);
                out[dlen] = '/';
                memcpy(out + dlen + 1, file, flen + 1);
            } else {
                memcpy(out, file, flen + 1);
            }
            if (access(out, X_OK) == 0) return 1;
        }
        /* The end of the value, or a ':' that is its last character. */
        if (!colon || colon[1] == 0) return 0;
        p = colon + 1;
    }
}

static int search(const char *file, char out[WATCH_PATH]) { return search_in(file, getenv("PATH"), out); }

/* The value of NAME in an environment list, NULL when it has none. */
static const char *env_value(char *const envp[], const char *name) {
    size_t n = strlen(name);
    for (size_t i = 0; envp[i]; i++)
        if (strncmp(envp[i], name, n) == 0 && envp[i][n] == '=') return envp[i] + n + 1;
    return NULL;
}

/* A redirected launch. Everything lives in one mapping, released by drop(). */
struct launch {
    const char *path;
    char **argv;
    char **envp;
    void *mem;
    size_t mem_size;
};

static void drop(struct launch *l) {
    if (l->mem) munmap(l->mem, l->mem_size);
    l->mem = NULL;
}

static int is_lib_item(const char *item, size_t len) {
    return len == 0 || (self_lib[0] && strlen(self_lib) == len && memcmp(item, self_lib, len) == 0);
}

/* Builds the launch of quorvel for an engine start; 0 when the start stays as it is. */
static int redirect(const char *path, char *const argv[], char *const envp_in[], struct launch *out) {
    const char *self = getenv("QUORVEL_SELF");
    if (inert || !self || !*self || !path || !argv || !argv[0]) return 0;
    const char *arg0_base = base_of(argv[0]);
    if (strcmp(arg0_base, "texlua") == 0 || strcmp(arg0_base, "texluac") == 0) return 0;
    if (strcmp(arg0_base, base_of(path)) != 0) return 0;
    if (!is_engine(path)) return 0;

    char *const *envp = envp_in ? envp_in : environ;
    size_t nenv = 0, nargs = 0, nwords = 1;
    while (envp[nenv]) nenv++;
    while (argv[nargs]) nargs++;
    for (const char *c = self; *c; c++)
        if (*c == SELF_FIELD_SEPARATOR) nwords++;
    size_t preload_len = 0;
    for (size_t i = 0; i < nenv; i++)
        if (strncmp(envp[i], "LD_PRELOAD=", 11) == 0) preload_len += strlen(envp[i]) + 1;
    size_t self_len = strlen(self) + 1;

    size_t size = (nenv + 1 + nwords + 3 + nargs + 1) * sizeof(char *) + self_len + preload_len;
    void *mem = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 0;
    out->mem = mem;
    out->mem_size = size;
    char **new_env = mem;
    char **new_argv = new_env + nenv + 1;
    char *words = (char *)(new_argv + nwords + 3 + nargs + 1);
    char *new_preload = words + self_len;

    /* The words of QUORVEL_SELF, cut at every separator (empty words stay). */
    memcpy(words, self, self_len);
    size_t k = 0;
    new_argv[k++] = words;
    for (char *c = words; *c; c++) {
        if (*c == SELF_FIELD_SEPARATOR) {
            *c = 0;
            new_argv[k++] = c + 1;
        }
    }
    new_argv[k++] = "--inner";
    new_argv[k++] = "--";
    /* The engine as it was going to run: its bare name only when the inner run,
     * searching the PATH of the new environment, finds that very path again. */
    char found[WATCH_PATH];
    if (strchr(argv[0], '/') == NULL && search_in(argv[0], env_value(envp, "PATH"), found) &&
        strcmp(found, path) == 0)
        new_argv[k++] = argv[0];
    else
        new_argv[k++] = (char *)path;
    for (size_t i = 1; i < nargs; i++) new_argv[k++] = argv[i];
    new_argv[k] = NULL;

    /* The environment: this library out of LD_PRELOAD, and no QUORVEL_SELF, so
     * that neither the inner run nor anything it starts is redirected again. */
    size_t e = 0;
    for (size_t i = 0; i < nenv; i++) {
        const char *entry = envp[i];
        if (strncmp(entry, "QUORVEL_SELF=", 13) == 0) continue;
        if (strncmp(entry, "LD_PRELOAD=", 11) == 0 && self_lib[0]) {
            char *w = new_preload;
            memcpy(w, "LD_PRELOAD=", 11);
            w += 11;
            char *start = w;
            const char *p = entry + 11;
            while (*p) {
                size_t len = strcspn(p, ": ");
                if (!is_lib_item(p, len)) {
                    if (w != start) *w++ = ':';
                    memcpy(w, p, len);
                    w += len;
                }
                p += len;
                if (*p) p++;
            }
            *w++ = 0;
            if (w - 1 != start) new_env[e++] = new_preload;
            new_preload = w;
            continue;
        }
        new_env[e++] = (char *)entry;
    }
    new_env[e] = NULL;

    out->path = new_argv[0];
    out->argv = new_argv;
    out->envp = new_env;
    return 1;
}

WATCH_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    if (!REAL(real_execve_p, "execve")) {
        errno = ENOSYS;
        return -1;
    }
    struct launch l = {0};
    if (redirect(path, argv, envp, &l)) {
        int r = real_execve_p(l.path, l.argv, l.envp);
        int err = errno;
        drop(&l);
        errno = err;
        return r;
    }
    return real_execve_p(path, argv, envp);
}

WATCH_EXPORT int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }

WATCH_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
    if (!REAL(real_execvpe_p, "execvpe")) {
        errno = ENOSYS;
        return -1;
    }
    if (!file || !*file) return real_execvpe_p(file, argv, envp);
    char found[WATCH_PATH];
    const char *path = file;
    if (!strchr(file, '/')) {
        if (!search(file, found)) return real_execvpe_p(file, argv, envp);
        path = found;
    }
    struct launch l = {0};
    if (redirect(path, argv, envp, &l)) {
        int r = execve(l.path, l.argv, l.envp);
        int err = errno;
        drop(&l);
        errno = err;
        return r;
    }
    return real_execvpe_p(file, argv, envp);
}

WATCH_EXPORT int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

/* The number of pointers an l form's list needs: its arguments up to the
 * terminating null, the null included. */
static int count_l_args(const char *first, va_list ap) {
    int n = 1;
    if (first) {
        while (va_arg(ap, char *)) n++;
        n++;
    }
    return n;
}

/* Fills the list counted by count_l_args; *ap then stands after the null. */
static void fill_l_args(char **list, int n, const char *first, va_list *ap) {
    list[0] = (char *)first;
    for (int i = 1; i < n; i++) list[i] = va_arg(*ap, char *);
    list[n - 1] = NULL;
}

/* The l forms: the argument list on the stack, then the v form through the hook. */
#define L_FORM(first, list, ap, after_null, call)         \
    do {                                                  \
        va_list ap;                                       \
        va_start(ap, first);                              \
        int n_ = count_l_args(first, ap);                 \
        va_end(ap);                                       \
        char *list[n_];                                   \
        va_start(ap, first);                              \
        fill_l_args(list, n_, first, &ap);                \
        after_null;                                       \
        va_end(ap);                                       \
        return call;                                      \
    } while (0)

WATCH_EXPORT int execl(const char *path, const char *arg, ...) {
    L_FORM(arg, list, ap, (void)0, execve(path, list, environ));
}

WATCH_EXPORT int execlp(const char *file, const char *arg, ...) {
    L_FORM(arg, list, ap, (void)0, execvpe(file, list, environ));
}

WATCH_EXPORT int execle(const char *path, const char *arg, ...) {
    char *const *envp;
    L_FORM(arg, list, ap, envp = va_arg(ap, char *const *), execve(path, list, envp));
}

WATCH_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                             const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    if (!REAL(real_posix_spawn_p, "posix_spawn")) return ENOSYS;
    struct launch l = {0};
    if (redirect(path, argv, envp, &l)) {
        int r = real_posix_spawn_p(pid, l.path, actions, attr, l.argv, l.envp);
        drop(&l);
        return r;
    }
    return real_posix_spawn_p(pid, path, actions, attr, argv, envp);
}

WATCH_EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                              const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    if (!REAL(real_posix_spawnp_p, "posix_spawnp")) return ENOSYS;
    if (!file || !*file) return real_posix_spawnp_p(pid, file, actions, attr, argv, envp);
    char found[WATCH_PATH];
    const char *path = file;
    if (!strchr(file, '/')) {
        if (!search(file, found)) return real_posix_spawnp_p(pid, file, actions, attr, argv, envp);
        path = found;
    }
    if (!is_engine(path)) return real_posix_spawnp_p(pid, file, actions, attr, argv, envp);
    /* The hook with the resolved path: redirected, or the real posix_spawn of that path. */
    return posix_spawn(pid, path, actions, attr, argv, envp);
}
