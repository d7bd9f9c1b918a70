/* Preloaded into orlenda-mcp: fsync of a directory fails with EIO, as on a file system that lost
 * its journal; files still flush. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    /* dlsym hands back an object pointer; copied bytewise, as ISO C allows. */
    void* symbol = dlsym(RTLD_NEXT, "fsync");
    int (*real)(int) = NULL;
    if (symbol == NULL) return -1;
    memcpy(&real, &symbol, sizeof real);
    return real(fd);
}
