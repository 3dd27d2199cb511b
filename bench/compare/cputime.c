/* Runs a command and prints the CPU seconds (user + system) it and its
 * children used, from wait4's resource usage: for the peers that are whole
 * programs (sox). Usage: compare_cputime NAME COMMAND [ARGS...] */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Seconds(struct timeval t) { return (double)t.tv_sec + 1e-6 * (double)t.tv_usec; }

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s NAME COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    struct timespec w0, w1;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage use;
    if (wait4(pid, &status, 0, &use) < 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &w1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", argv[2]);
        return 1;
    }
    const double wall = (double)(w1.tv_sec - w0.tv_sec) + 1e-9 * (double)(w1.tv_nsec - w0.tv_nsec);
    printf("RESULT %s cpu=%.6f wall=%.6f read=0 write=0 frames=0\n", argv[1], Seconds(use.ru_utime) + Seconds(use.ru_stime),
           wall);
    return 0;
}
