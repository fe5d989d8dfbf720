// What the two sets of libc wrappers share: preload.cpp and, on 32-bit
// targets, the 64-bit time_t entry points of preload_time64.cpp.
#ifndef VOSTEL_SIM_PRELOAD_H
#define VOSTEL_SIM_PRELOAD_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "export.h"
#include "libc.h"
#include "vfiles.h"
#include "vfs.h"

namespace vsim {
namespace preload {

// Set while this thread is inside dlsym: its calls then go straight to the
// kernel.
extern __thread bool t_resolving __attribute__((tls_model("initial-exec")));

// The next definition of `name` (the C library's); aborts when a required
// one is missing.
void *lookup(const char *name, bool required);

// Only absolute paths can name the board's files; a relative one never does.
inline bool maybe_ours(int dirfd, const char *path) {
  (void)dirfd;
  return path != nullptr && path[0] == '/';
}

inline bool empty_path(const char *path) { return path != nullptr && path[0] == 0; }

// Whether a poll set holds one of the board's descriptors.
inline bool has_virtual(const struct pollfd *fds, nfds_t n) {
  for (nfds_t i = 0; i < n; i++)
    if (vsim::vfile_checked(fds[i].fd)) return true;
  return false;
}

const unsigned kBoardDev = 0x16;  // one device for all of them, as sysfs is

// A board file as stat describes it.
template <typename ST> void fill_stat(const vsim::StatInfo &info, ST *st) {
  memset(st, 0, sizeof *st);
  st->st_dev = kBoardDev;
  st->st_ino = info.ino;
  st->st_mode = info.mode;
  st->st_nlink = info.nlink;
  st->st_rdev = info.rdev;
  st->st_size = info.size;
  st->st_blksize = 4096;
}

// The same for statx.
inline void fill_stat(const vsim::StatInfo &info, struct statx *st) {
  memset(st, 0, sizeof *st);
  st->stx_mask = STATX_BASIC_STATS;
  st->stx_blksize = 4096;
  st->stx_nlink = info.nlink;
  st->stx_mode = static_cast<uint16_t>(info.mode);
  st->stx_ino = info.ino;
  st->stx_size = static_cast<uint64_t>(info.size);
  st->stx_rdev_major = major(info.rdev);
  st->stx_rdev_minor = minor(info.rdev);
  st->stx_dev_major = major(kBoardDev);
  st->stx_dev_minor = minor(kBoardDev);
}

// -2 when `path` is not the board's; otherwise what stat returns.
template <typename ST> int board_stat(const char *path, bool follow, ST *st) {
  vsim::StatInfo info;
  int result;
  if (!maybe_ours(AT_FDCWD, path) || !vsim::vfs_stat(path, follow, &info, &result)) return -2;
  if (result == 0) fill_stat(info, st);
  return result;
}

template <typename ST> int board_fstat(int fd, ST *st) {
  vsim::VFile *vf = vsim::vfile_checked(fd);
  if (!vf) return -2;
  vsim::StatInfo info;
  int result = vsim::vfs_fstat(vf, &info);
  if (result == 0) fill_stat(info, st);
  return result;
}

// select on the board, with the caller's struct timeval (whatever its
// layout in the calling file).
template <typename TV> int board_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, TV *timeout) {
  int64_t us = timeout ? static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec : 0;
  int r = vsim::vfs_select(nfds, rd, wr, ex, timeout ? &us : nullptr, nullptr);
  if (timeout) {
    timeout->tv_sec = static_cast<decltype(timeout->tv_sec)>(us / 1000000);
    timeout->tv_usec = static_cast<decltype(timeout->tv_usec)>(us % 1000000);
  }
  return r;
}

// A ppoll or pselect time-out (either struct timespec layout): nanoseconds,
// -1 for none; false when it is invalid (EINVAL).
template <typename TS> bool timeout_ns(const TS *timeout, int64_t *ns) {
  if (!timeout) return *ns = -1, true;
  if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
    errno = EINVAL;
    return false;
  }
  const int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  int64_t sec = static_cast<int64_t>(timeout->tv_sec) > kMaxSec ? kMaxSec : static_cast<int64_t>(timeout->tv_sec);
  *ns = sec * 1000000000 + timeout->tv_nsec;
  return true;
}

template <typename TS> int board_ppoll(struct pollfd *fds, nfds_t n, const TS *timeout, const sigset_t *mask) {
  int64_t ns;
  return timeout_ns(timeout, &ns) ? vsim::vfs_ppoll(fds, n, ns, mask) : -1;
}

// pselect: its time-out is the caller's to keep, unchanged; a null mask is
// select's wait.
template <typename TS>
int board_pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const TS *timeout, const sigset_t *mask) {
  int64_t ns;
  if (!timeout_ns(timeout, &ns)) return -1;
  int64_t us = (ns + 999) / 1000;
  return vsim::vfs_select(nfds, rd, wr, ex, timeout ? &us : nullptr, mask);
}

}  // namespace preload
}  // namespace vsim

// The real `name`, looked up once.
#define NEXT(type, name) \
  ([]() -> type { static type fn = reinterpret_cast<type>(lookup(#name, true)); return fn; }())
#define NEXT_OPTIONAL(type, name) \
  ([]() -> type { static type fn = reinterpret_cast<type>(lookup(#name, false)); return fn; }())

// stat-like wrappers: the board's answer for its own paths and descriptors,
// the next definition's for everything else.
#define STAT_BODY(follow, st, next_call)        \
  if (!t_resolving) {                           \
    int r = board_stat(path, follow, st);       \
    if (r != -2) return r;                      \
  }                                             \
  return next_call;

#define FSTAT_BODY(st, next_call)               \
  if (!t_resolving) {                           \
    int r = board_fstat(fd, st);                \
    if (r != -2) return r;                      \
  }                                             \
  return next_call;

// fstatat: a descriptor's stat with AT_EMPTY_PATH and an empty path, else
// the path's.
#define FSTATAT_BODY(st, next_call)                                   \
  if (empty_path(path) && (flags & AT_EMPTY_PATH)) {                  \
    int fd = dirfd;                                                   \
    FSTAT_BODY(st, next_call);                                        \
  }                                                                   \
  STAT_BODY(!(flags & AT_SYMLINK_NOFOLLOW), st, next_call);

// The waits: the board's for a set that holds one of its descriptors. The
// _chk forms (fortified callers) leave a set longer than its buffer to the
// C library, which reports the overflow.
#define SELECT_BODY(next_call)                                                   \
  if (!t_resolving && vsim::select_has_virtual(nfds, rd, wr, ex))                \
    return board_select(nfds, rd, wr, ex, timeout);                              \
  return next_call;

#define PSELECT_BODY(next_call)                                                  \
  if (!t_resolving && vsim::select_has_virtual(nfds, rd, wr, ex))                \
    return board_pselect(nfds, rd, wr, ex, timeout, mask);                       \
  return next_call;

#define PPOLL_BODY(next_call)                                                    \
  if (!t_resolving && has_virtual(fds, n)) return board_ppoll(fds, n, timeout, mask); \
  return next_call;

#define PPOLL_CHK_BODY(next_call)                                                \
  if (fdslen / sizeof *fds >= n && has_virtual(fds, n))                          \
    return board_ppoll(fds, n, timeout, mask);                                   \
  return next_call;

#endif
