/* A PIN tool that reports how it was started: which descriptors are open and what 0 to 2 are, and
 * its signal masks as the kernel shows them. The report goes to the file named by the environment's
 * PIN_TOOL_REPORT; then it prints the PIN 1234 and exits 0. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    /* Looked at before anything here opens a file. */
    int open_fds[64];
    int count = 0;
    for (int fd = 0; fd < 4096 && count < 64; ++fd)
        if (fcntl(fd, F_GETFD) != -1) open_fds[count++] = fd;
    char targets[3][256];
    for (int fd = 0; fd < 3; ++fd) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, targets[fd], sizeof targets[fd] - 1);
        targets[fd][n < 0 ? 0 : n] = '\0';
    }
    const char* path = getenv("PIN_TOOL_REPORT");
    if (path == NULL) return 3;
    FILE* report = fopen(path, "w");
    if (report == NULL) return 4;
    fprintf(report, "fds");
    for (int i = 0; i < count; ++i) fprintf(report, " %d", open_fds[i]);
    fprintf(report, "\n");
    for (int fd = 0; fd < 3; ++fd) fprintf(report, "fd%d %s\n", fd, targets[fd]);
    FILE* status = fopen("/proc/self/status", "r");
    char line[512];
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "Sig", 3) == 0) fputs(line, report);
    if (status != NULL) fclose(status);
    fclose(report);
    fputs("1234", stdout);
    return 0;
}
