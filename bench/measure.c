/* Runs one command and prints "wall cpu peak_kib" for it:
 *
 *     measure TIMEOUT_S STDERR_FILE CMD [ARG ...]
 *
 * wall: seconds from just before the start to the reaping of the process, to the microsecond;
 * cpu: its user + system seconds, and peak: its largest resident set in KiB, as the kernel
 * accounts them (processes it waited for included). Standard output goes to /dev/null, standard
 * error to STDERR_FILE. A command that fails, or runs past TIMEOUT_S and is killed, prints FAIL
 * and exits 1. Small and in C so that its own memory stays far below any peak it reports. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;

static void on_alarm(int sig) {
    (void)sig;
    kill(child, SIGKILL);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: measure TIMEOUT_S STDERR_FILE CMD [ARG ...]\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        int out = open("/dev/null", O_WRONLY);
        int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    signal(SIGALRM, on_alarm);
    alarm((unsigned)atoi(argv[1]));
    int status = 0;
    struct rusage ru;
    while (wait4(child, &status, 0, &ru) < 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("FAIL\n");
        return 1;
    }
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec / 1e6;
    double sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
    printf("%.4f %.3f %ld %.3f\n", wall, cpu, ru.ru_maxrss, sys);
    return 0;
}
