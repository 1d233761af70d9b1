/* Another user's side of a race against a build: exchanges two entries of one
 * folder (renameat2 with RENAME_EXCHANGE) every MS milliseconds until SIGTERM
 * (or after five minutes), then prints how many exchanges worked and how many
 * were tried.
 *
 *   swapper A B MS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: swapper A B MS\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;  /* no SA_RESTART: the sleep ends at once */
    sigaction(SIGTERM, &sa, NULL);
    long ms = atol(argv[3]);
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long worked = 0, tried = 0;
    while (!stop) {
        tried++;
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) worked++;
        nanosleep(&pause, NULL);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 300) break;
    }
    printf("%ld %ld\n", worked, tried);
    return 0;
}
