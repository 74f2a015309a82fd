/* flock(2) as a file system that can't lock answers it, preloaded into a test's child process.
   QUORVANE_TEST_FLOCK names the answer: "ENOLCK" (an NFS home without its lock service),
   "EOPNOTSUPP" or "EINVAL" (some FUSE and network file systems) for every call, or "busy-once":
   the first call finds the lock held by another (EWOULDBLOCK) and later ones lock as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int flock (int fd, int operation)
{
    static int busyOnce = 1;
    const char* answer = getenv ("QUORVANE_TEST_FLOCK");
    int (*real) (int, int) = (int (*) (int, int)) dlsym (RTLD_NEXT, "flock");
    if (answer != NULL && strcmp (answer, "ENOLCK") == 0)
        errno = ENOLCK;
    else if (answer != NULL && strcmp (answer, "EOPNOTSUPP") == 0)
        errno = EOPNOTSUPP;
    else if (answer != NULL && strcmp (answer, "EINVAL") == 0)
        errno = EINVAL;
    else if (answer != NULL && strcmp (answer, "busy-once") == 0 && __atomic_exchange_n (&busyOnce, 0, __ATOMIC_SEQ_CST))
        errno = EWOULDBLOCK;
    else
        return real != NULL ? real (fd, operation) : (errno = ENOSYS, -1);
    return -1;
}
