// Preloaded into zyq_cli by a test: the process is killed (SIGKILL, as by `kill -9`) as soon as
// a write of the resume-state file that marks a segment finished has returned, before the
// program makes any other system call. Whatever the file holds then is what the next run reads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int is_state_file(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    static const char suffix[] = ".zyq.state";
    const size_t len = (size_t)n;
    return len >= sizeof suffix - 1 && strcmp(path + len - (sizeof suffix - 1), suffix) == 0;
}

static void check(int fd, const void* buf, size_t count, ssize_t written) {
    static const char done[] = "\"completed\":true";
    if (written <= 0 || !memmem(buf, count, done, sizeof done - 1)) return;
    if (is_state_file(fd)) kill(getpid(), SIGKILL);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    const ssize_t r = real(fd, buf, count, offset);
    check(fd, buf, count, r);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    const ssize_t r = real(fd, buf, count, offset);
    check(fd, buf, count, r);
    return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const ssize_t r = real(fd, buf, count);
    check(fd, buf, count, r);
    return r;
}
