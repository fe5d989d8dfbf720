// The entry points of 32-bit programs built with a 64-bit time_t
// (_TIME_BITS=64, glibc 2.34 and later): stat and select take structures
// with 64-bit times there and have names of their own (__stat64_time64,
// __select64...). This file is built with those widths, so that the C
// library's headers give each wrapper below its 64-bit-time name. ioctl's
// form, __ioctl_time64, carries no time and lives in preload.cpp. On other
// targets the file is empty.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>

#include "preload.h"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32

using namespace vsim::preload;

namespace {
typedef int (*stat_fn)(const char *, struct stat *);
typedef int (*fstat_fn)(int, struct stat *);
typedef int (*fstatat_fn)(int, const char *, struct stat *, int);
typedef int (*select_fn)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef int (*ppoll_chk_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *, size_t);
typedef int (*pselect_fn)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);
}  // namespace

// Each definition gets the symbol that the headers map its name to.
extern "C" __attribute__((visibility("default"))) int stat(const char *path, struct stat *st) noexcept {
  STAT_BODY(true, st, NEXT(stat_fn, __stat64_time64)(where_.path, st));
}
extern "C" __attribute__((visibility("default"))) int lstat(const char *path, struct stat *st) noexcept {
  STAT_BODY(false, st, NEXT(stat_fn, __lstat64_time64)(where_.path, st));
}
extern "C" __attribute__((visibility("default"))) int fstat(int fd, struct stat *st) noexcept {
  FSTAT_BODY(st, NEXT(fstat_fn, __fstat64_time64)(fd, st));
}
extern "C" __attribute__((visibility("default"))) int fstatat(int dirfd, const char *path, struct stat *st,
                                                              int flags) noexcept {
  if (empty_path(path) && (flags & AT_EMPTY_PATH)) {
    int fd = dirfd;
    FSTAT_BODY(st, NEXT(fstatat_fn, __fstatat64_time64)(dirfd, path, st, flags));
  }
  STATAT_BODY(dirfd, !(flags & AT_SYMLINK_NOFOLLOW), st, NEXT(fstatat_fn, __fstatat64_time64)(where_.dirfd, where_.path, st, flags));
}

extern "C" __attribute__((visibility("default"))) int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex,
                                                             struct timeval *timeout) {
  if (!t_resolving && vsim::select_has_virtual(nfds, rd, wr, ex)) return board_select(nfds, rd, wr, ex, timeout);
  return NEXT(select_fn, __select64)(nfds, rd, wr, ex, timeout);
}

extern "C" __attribute__((visibility("default"))) int ppoll(struct pollfd *fds, nfds_t n,
                                                            const struct timespec *timeout, const sigset_t *mask) {
  if (!t_resolving && has_virtual(fds, n)) return board_ppoll(fds, n, timeout, mask);
  return NEXT(ppoll_fn, __ppoll64)(fds, n, timeout, mask);
}

extern "C" __attribute__((visibility("default"))) int __ppoll64_chk(struct pollfd *fds, nfds_t n,
                                                                    const struct timespec *timeout,
                                                                    const sigset_t *mask, size_t fdslen) {
  if (fdslen / sizeof *fds >= n && has_virtual(fds, n)) return board_ppoll(fds, n, timeout, mask);
  return NEXT(ppoll_chk_fn, __ppoll64_chk)(fds, n, timeout, mask, fdslen);
}

extern "C" __attribute__((visibility("default"))) int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex,
                                                              const struct timespec *timeout,
                                                              const sigset_t *mask) {
  if (!t_resolving && vsim::select_has_virtual(nfds, rd, wr, ex)) return board_pselect(nfds, rd, wr, ex, timeout, mask);
  return NEXT(pselect_fn, __pselect64)(nfds, rd, wr, ex, timeout, mask);
}

#endif
