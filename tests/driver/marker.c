/* A library another user put where quorvel's own would be, under its name:
 * loaded into a process, its constructor appends the process id to the file
 * that QUORVEL_TEST_MARK names, so that a test sees that it ran. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
    const char* path = getenv("QUORVEL_TEST_MARK");
    if (path == NULL || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    dprintf(fd, "%d\n", (int)getpid());
    close(fd);
}
