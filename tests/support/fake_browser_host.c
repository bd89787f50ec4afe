/* The fake browser host (tests/support/fake_browser_host.h): records how it was started in
 * "<its own path>.report", written atomically (a temporary file, then a rename), optionally starts
 * a child that stays in its process group, then stays until killed or its lifetime passed.
 * Standalone: only libc, so that any account can run it from a temporary folder. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* Backslashes and line feeds escaped, so that each value stays on its line. */
static void writeEscaped(FILE* out, const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\\')
            fputs("\\\\", out);
        else if (*text == '\n')
            fputs("\\n", out);
        else
            fputc(*text, out);
    }
    fputc('\n', out);
}

static const char* control(int argc, char** argv, const char* option, const char* variable)
{
    const size_t length = strlen(option);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], option, length) == 0) {
            if (argv[i][length] == '=') return argv[i] + length + 1;
            if (argv[i][length] == '\0') return "1";
        }
    }
    return getenv(variable);
}

/* Each descriptor it holds, other than the report's and the listing's: "fd=<n> <target>". */
static void writeDescriptors(FILE* out)
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) return;
    const int own[2] = {dirfd(listing), fileno(out)};
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd == own[0] || fd == own[1]) continue;
        char link[64];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        fprintf(out, "fd=%d %s\n", fd, target);
    }
    closedir(listing);
}

/* Sleeps `seconds`, resuming after interruptions. */
static void stay(long seconds)
{
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv)
{
    const char* exitText = control(argc, argv, "--fake-exit", "QV_FAKE_BROWSER_EXIT");
    const char* childText = control(argc, argv, "--fake-child", "QV_FAKE_BROWSER_CHILD");
    const char* lifetimeText = control(argc, argv, "--fake-lifetime", "QV_FAKE_BROWSER_LIFETIME");
    const long lifetime = lifetimeText != NULL ? strtol(lifetimeText, NULL, 10) : 30;

    pid_t child = 0;
    if (childText != NULL && strcmp(childText, "1") == 0) {
        child = fork();
        if (child == 0) {
            stay(lifetime);
            _exit(0);
        }
        if (child < 0) child = 0;
    }

    char self[PATH_MAX];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) return 120;
    self[selfLength] = '\0';
    char report[PATH_MAX + 16];
    char temporary[PATH_MAX + 64];
    snprintf(report, sizeof report, "%s.report", self);
    snprintf(temporary, sizeof temporary, "%s.report.%ld.tmp", self, (long)getpid());

    FILE* out = fopen(temporary, "w");
    if (out == NULL) return 121;
    fprintf(out, "pid=%ld\npgid=%ld\nuid=%ld\ngid=%ld\nchild=%ld\n", (long)getpid(),
            (long)getpgrp(), (long)getuid(), (long)getgid(), (long)child);
    gid_t groups[256];
    const int groupCount = getgroups(256, groups);
    fputs("groups=", out);
    for (int i = 0; i < groupCount; ++i) fprintf(out, i == 0 ? "%ld" : ",%ld", (long)groups[i]);
    fputc('\n', out);
    for (int i = 0; i < argc; ++i) {
        fputs("arg=", out);
        writeEscaped(out, argv[i]);
    }
    for (char** variable = environ; *variable != NULL; ++variable) {
        fputs("env=", out);
        writeEscaped(out, *variable);
    }
    writeDescriptors(out);
    if (fclose(out) != 0 || rename(temporary, report) != 0) return 122;

    /* With a chosen status and no lifetime it ends at once; with both, after the lifetime. */
    if (exitText != NULL && lifetimeText == NULL) return (int)strtol(exitText, NULL, 10);
    stay(lifetime);
    return exitText != NULL ? (int)strtol(exitText, NULL, 10) : 0;
}
