// The libc entry points through which programs reach device files.
//
// Every wrapper asks the board, without taking its lock, whether the path or
// descriptor is one of its virtual files; everything else goes to the next
// definition of the same symbol (the C library's), untouched. The real
// symbols are looked up once each, on first use. dlsym may itself allocate
// and open files: while a thread is inside dlsym its calls go straight to
// the kernel, so a lookup never recurses into itself.
//
// select() and epoll are wrapped as well as poll(): programs wait for an
// edge with any of them. fopen and fopen64 give a board file as a stream whose operations reach the
// board (stdio calls the kernel through libc's internal entry points).
//
// Nothing in the board's internal code calls these functions by name; it
// uses real() (tests/cpp/board_static_code.sh checks the object files).
// Both the plain and the 64-bit forms are defined here under their own
// names, so this file is built with the C library's default widths.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "preload.h"

// Declared by glibc only in its fortified headers, or only on 32-bit targets
// built with 64-bit time_t.
extern "C" {
int __xstat(int ver, const char *path, struct stat *st);
int __xstat64(int ver, const char *path, struct stat64 *st);
int __lxstat(int ver, const char *path, struct stat *st);
int __lxstat64(int ver, const char *path, struct stat64 *st);
int __fxstat(int ver, int fd, struct stat *st);
int __fxstat64(int ver, int fd, struct stat64 *st);
int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags);
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags);
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int __ioctl_time64(int fd, unsigned long request, ...);
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdslen);
ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen);
ssize_t __pread_chk(int fd, void *buf, size_t len, off_t off, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t len, off64_t off, size_t buflen);
}

namespace vsim {
namespace preload {

__thread bool t_resolving __attribute__((tls_model("initial-exec")));

void *lookup(const char *name, bool required) {
  t_resolving = true;
  void *p = dlsym(RTLD_NEXT, name);
  t_resolving = false;
  if (!p && required) {
    dprintf(2, "libvostelsim: a libc symbol is missing: %s\n", name);
    abort();
  }
  return p;
}

}  // namespace preload
}  // namespace vsim

using namespace vsim::preload;

namespace {

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);
typedef int (*close_fn)(int);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*pread64_fn)(int, void *, size_t, off64_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*read_chk_fn)(int, void *, size_t, size_t);
typedef ssize_t (*pread_chk_fn)(int, void *, size_t, off_t, size_t);
typedef ssize_t (*pread64_chk_fn)(int, void *, size_t, off64_t, size_t);
typedef off_t (*lseek_fn)(int, off_t, int);
typedef off64_t (*lseek64_fn)(int, off64_t, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
typedef int (*poll_chk_fn)(struct pollfd *, nfds_t, int, size_t);
typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef int (*epoll_pwait2_fn)(int, struct epoll_event *, int, const struct timespec *, const sigset_t *);
typedef int (*statx_fn)(int, const char *, int, unsigned int, struct statx *);
typedef ssize_t (*readlink_fn)(const char *, char *, size_t);
typedef ssize_t (*readlinkat_fn)(int, const char *, char *, size_t);
typedef char *(*realpath_fn)(const char *, char *);
typedef char *(*realpath_chk_fn)(const char *, char *, size_t);
typedef char *(*canonicalize_fn)(const char *);
typedef long (*syscall_fn)(long, ...);

// The C library's syscall(), looked up when the board loads: the wrappers'
// own raw calls while dlsym runs go through the board's syscall() too.
std::atomic<syscall_fn> g_syscall;

syscall_fn next_syscall() {
  syscall_fn fn = g_syscall.load(std::memory_order_acquire);
  if (fn) return fn;
  // Before the board's constructor ran (another library's constructor
  // calling in): inside dlsym already, or free to look it up.
  fn = reinterpret_cast<syscall_fn>(t_resolving ? dlsym(RTLD_NEXT, "syscall") : lookup("syscall", true));
  g_syscall.store(fn, std::memory_order_release);
  return fn;
}

__attribute__((constructor(101))) void resolve_syscall() { next_syscall(); }
typedef int (*access_fn)(const char *, int);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef int (*stat64_fn)(const char *, struct stat64 *);
typedef int (*fstat64_fn)(int, struct stat64 *);
typedef int (*fstatat64_fn)(int, const char *, struct stat64 *, int);
typedef int (*xstat_fn)(int, const char *, struct stat *);
typedef int (*xstat64_fn)(int, const char *, struct stat64 *);
typedef int (*fxstat_fn)(int, int, struct stat *);
typedef int (*fxstat64_fn)(int, int, struct stat64 *);
typedef int (*fxstatat_fn)(int, int, const char *, struct stat *, int);
typedef int (*fxstatat64_fn)(int, int, const char *, struct stat64 *, int);
typedef int (*epoll_ctl_fn)(int, int, int, struct epoll_event *);
typedef int (*epoll_wait_fn)(int, struct epoll_event *, int, int);
typedef int (*epoll_pwait_fn)(int, struct epoll_event *, int, int, const sigset_t *);
typedef int (*eventfd_fn)(unsigned int, int);
typedef int (*socket_fn)(int, int, int);
typedef int (*socketpair_fn)(int, int, int, int *);
typedef int (*accept_fn)(int, struct sockaddr *, socklen_t *);
typedef int (*accept4_fn)(int, struct sockaddr *, socklen_t *, int);
typedef int (*pipe_fn)(int *);
typedef int (*pipe2_fn)(int *, int);
typedef int (*dup_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);
typedef int (*epoll_create_fn)(int);
typedef int (*memfd_create_fn)(const char *, unsigned int);
typedef int (*timerfd_create_fn)(int, int);
typedef int (*signalfd_fn)(int, const sigset_t *, int);
typedef int (*inotify_init1_fn)(int);
typedef int (*creat_fn)(const char *, mode_t);

// A descriptor the kernel has just made may carry a number that the board
// still keeps for a file closed behind its back: the board lets go of it.
int fresh(int fd) {
  if (fd >= 0) vsim::fd_taken(fd);
  return fd;
}

int fresh_pair(int rc, const int *fds) {
  if (rc == 0) {
    vsim::fd_taken(fds[0]);
    vsim::fd_taken(fds[1]);
  }
  return rc;
}

bool needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}



// What an epoll wait returned (`n` events, or -1 with errno): the events of
// the board's files turned back from their eventfds' (vfs_epoll_ctl), errno
// as the wait left it.
int board_epoll_events(int epfd, struct epoll_event *evs, int n) {
  if (n > 0 && vsim::epoll_has_virtual()) {
    int err = errno;
    vsim::vfs_epoll_translate(epfd, evs, n);
    errno = err;
  }
  return n;
}


// Whether the board answers the ioctl (a board file, or a call made inside
// dlsym); if so *result.
bool board_ioctl(int fd, unsigned long request, void *arg, int *result) {
  if (t_resolving) {
    *result = static_cast<int>(next_syscall()(SYS_ioctl, fd, request, arg));
    return true;
  }
  vsim::VFile *vf = vsim::vfile_of_access(fd);
  if (!vf) return false;
  *result = vsim::vfs_ioctl(vf, request, arg);
  return true;
}

int direct_poll(struct pollfd *fds, nfds_t n, int timeout) {
  struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
  return static_cast<int>(next_syscall()(SYS_ppoll, fds, n, timeout < 0 ? nullptr : &ts, nullptr, 0));
}

// stdio reaches the kernel through libc's internal entry points, which no
// wrapper sees, so a board file opened with fopen is a cookie stream whose
// every operation goes to the board.
int fopen_flags(const char *mode) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  for (const char *m = mode + 1; *m && *m != ','; m++) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*m == 'e') flags |= O_CLOEXEC;
    if (*m == 'x') flags |= O_EXCL;
  }
  return flags;
}

intptr_t cookie_fd(void *cookie) { return reinterpret_cast<intptr_t>(cookie); }

ssize_t cookie_read(void *cookie, char *buf, size_t len) {
  vsim::VFile *vf = vsim::vfile_checked(static_cast<int>(cookie_fd(cookie)));
  if (!vf) return -1;
  return vsim::vfs_read(vf, buf, len, nullptr);
}

ssize_t cookie_write(void *cookie, const char *buf, size_t len) {
  vsim::VFile *vf = vsim::vfile_checked(static_cast<int>(cookie_fd(cookie)));
  if (!vf) return -1;
  ssize_t n = vsim::vfs_write(vf, buf, len, nullptr);
  return n < 0 ? 0 : n;  // fopencookie: 0 reports the error
}

int cookie_seek(void *cookie, off64_t *pos, int whence) {
  vsim::VFile *vf = vsim::vfile_checked(static_cast<int>(cookie_fd(cookie)));
  if (!vf) return -1;
  off_t r = vsim::vfs_lseek(vf, static_cast<off_t>(*pos), whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

int cookie_close(void *cookie) {
  vsim::VFile *vf = vsim::vfile_checked(static_cast<int>(cookie_fd(cookie)));
  return vf ? vsim::vfs_close(vf) : 0;
}

FILE *fresh_stream(FILE *f) {
  if (f) fresh(fileno(f));
  return f;
}

// NULL when `path` is not the board's; otherwise the stream, or NULL with
// errno set (*ours tells which).
FILE *board_fopen(const char *path, const char *mode, bool *ours) {
  *ours = false;
  int flags = mode ? fopen_flags(mode) : -1;
  int fd;
  if (flags < 0 || !maybe_ours(AT_FDCWD, path) || !vsim::vfs_open(path, flags, &fd)) return nullptr;
  *ours = true;
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) {
    int err = errno;
    vsim::vfs_close(vsim::vfile_checked(fd));
    errno = err;
  }
  return f;
}



}  // namespace

const vsim::RealLibc &vsim::real() {
  static const RealLibc r = {
      NEXT(open_fn, open), NEXT(close_fn, close), NEXT(read_fn, read),
      NEXT(write_fn, write), NEXT(poll_fn, poll), NEXT(ppoll_fn, ppoll), NEXT(epoll_ctl_fn, epoll_ctl),
      NEXT(eventfd_fn, eventfd), NEXT(socket_fn, socket), NEXT(dup3_fn, dup3), next_syscall(),
  };
  return r;
}

// ---- the exported wrappers -------------------------------------------------

#define OPEN_BODY(next_call)                                   \
  int result;                                                  \
  if (maybe_ours(AT_FDCWD, path) && vsim::vfs_open(path, flags, &result)) \
    return result;                                             \
  return fresh(next_call);

// ioctl's argument, a pointer whatever the request's type.
#define VA_POINTER(name, last) \
  void *name;                  \
  do {                         \
    va_list ap;                \
    va_start(ap, last);        \
    name = va_arg(ap, void *); \
    va_end(ap);                \
  } while (0)

#define VA_MODE(flags)              \
  mode_t mode = 0;                  \
  if (needs_mode(flags)) {          \
    va_list ap;                     \
    va_start(ap, flags);            \
    mode = va_arg(ap, mode_t);      \
    va_end(ap);                     \
  }

VSIM_EXPORT int open(const char *path, int flags, ...) {
  VA_MODE(flags);
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, AT_FDCWD, path, flags, mode));
  OPEN_BODY(NEXT(open_fn, open)(path, flags, mode));
}

VSIM_EXPORT int open64(const char *path, int flags, ...) {
  VA_MODE(flags);
  if (t_resolving)
    return static_cast<int>(next_syscall()(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
  OPEN_BODY(NEXT(open_fn, open64)(path, flags, mode));
}

VSIM_EXPORT int __open_2(const char *path, int flags) {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, AT_FDCWD, path, flags));
  OPEN_BODY(NEXT(open2_fn, __open_2)(path, flags));
}

VSIM_EXPORT int __open64_2(const char *path, int flags) {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE));
  OPEN_BODY(NEXT(open2_fn, __open64_2)(path, flags));
}

#define OPENAT_BODY(next_call)                                 \
  int result;                                                  \
  if (maybe_ours(dirfd, path) && vsim::vfs_open(path, flags, &result)) \
    return result;                                             \
  return fresh(next_call);

VSIM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  VA_MODE(flags);
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, dirfd, path, flags, mode));
  OPENAT_BODY(NEXT(openat_fn, openat)(dirfd, path, flags, mode));
}

VSIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  VA_MODE(flags);
  if (t_resolving)
    return static_cast<int>(next_syscall()(SYS_openat, dirfd, path, flags | O_LARGEFILE, mode));
  OPENAT_BODY(NEXT(openat_fn, openat64)(dirfd, path, flags, mode));
}

VSIM_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, dirfd, path, flags));
  OPENAT_BODY(NEXT(openat2_fn, __openat_2)(dirfd, path, flags));
}

VSIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_openat, dirfd, path, flags | O_LARGEFILE));
  OPENAT_BODY(NEXT(openat2_fn, __openat64_2)(dirfd, path, flags));
}

VSIM_EXPORT int close(int fd) {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_close, fd));
  if (vsim::VFile *vf = vsim::vfile_checked(fd)) return vsim::vfs_close(vf);
  return NEXT(close_fn, close)(fd);
}

VSIM_EXPORT ssize_t read(int fd, void *buf, size_t len) {
  if (t_resolving) return next_syscall()(SYS_read, fd, buf, len);
  if (vsim::VFile *vf = vsim::vfile_checked(fd)) return vsim::vfs_read(vf, buf, len, nullptr);
  return NEXT(read_fn, read)(fd, buf, len);
}

VSIM_EXPORT ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen) {
  if (len > buflen) return NEXT(read_chk_fn, __read_chk)(fd, buf, len, buflen);  // libc reports the overflow
  if (t_resolving) return next_syscall()(SYS_read, fd, buf, len);
  if (vsim::VFile *vf = vsim::vfile_checked(fd)) return vsim::vfs_read(vf, buf, len, nullptr);
  return NEXT(read_chk_fn, __read_chk)(fd, buf, len, buflen);
}

VSIM_EXPORT ssize_t write(int fd, const void *buf, size_t len) {
  if (t_resolving) return next_syscall()(SYS_write, fd, buf, len);
  if (vsim::VFile *vf = vsim::vfile_of_access(fd)) return vsim::vfs_write(vf, buf, len, nullptr);
  return NEXT(write_fn, write)(fd, buf, len);
}

VSIM_EXPORT ssize_t pread(int fd, void *buf, size_t len, off_t off) {
  if (vsim::VFile *vf = vsim::vfile_checked(fd)) return vsim::vfs_read(vf, buf, len, &off);
  return NEXT(pread_fn, pread)(fd, buf, len, off);
}

VSIM_EXPORT ssize_t pread64(int fd, void *buf, size_t len, off64_t off) {
  if (vsim::VFile *vf = vsim::vfile_checked(fd)) {
    off_t o = static_cast<off_t>(off);
    return vsim::vfs_read(vf, buf, len, &o);
  }
  return NEXT(pread64_fn, pread64)(fd, buf, len, off);
}

VSIM_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t len, off_t off, size_t buflen) {
  if (len <= buflen)
    if (vsim::VFile *vf = vsim::vfile_checked(fd)) return vsim::vfs_read(vf, buf, len, &off);
  return NEXT(pread_chk_fn, __pread_chk)(fd, buf, len, off, buflen);
}

VSIM_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t len, off64_t off, size_t buflen) {
  if (len <= buflen)
    if (vsim::VFile *vf = vsim::vfile_checked(fd)) {
      off_t o = static_cast<off_t>(off);
      return vsim::vfs_read(vf, buf, len, &o);
    }
  return NEXT(pread64_chk_fn, __pread64_chk)(fd, buf, len, off, buflen);
}

VSIM_EXPORT ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) {
  if (vsim::VFile *vf = vsim::vfile_of_access(fd)) return vsim::vfs_write(vf, buf, len, &off);
  return NEXT(pwrite_fn, pwrite)(fd, buf, len, off);
}

VSIM_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t len, off64_t off) {
  if (vsim::VFile *vf = vsim::vfile_of_access(fd)) {
    off_t o = static_cast<off_t>(off);
    return vsim::vfs_write(vf, buf, len, &o);
  }
  return NEXT(pwrite64_fn, pwrite64)(fd, buf, len, off);
}

VSIM_EXPORT off_t lseek(int fd, off_t off, int whence) noexcept {
  if (t_resolving) return static_cast<off_t>(next_syscall()(SYS_lseek, fd, off, whence));
  if (vsim::VFile *vf = vsim::vfile_of_access(fd)) return vsim::vfs_lseek(vf, off, whence);
  return NEXT(lseek_fn, lseek)(fd, off, whence);
}

VSIM_EXPORT off64_t lseek64(int fd, off64_t off, int whence) noexcept {
  if (vsim::VFile *vf = vsim::vfile_of_access(fd)) return vsim::vfs_lseek(vf, static_cast<off_t>(off), whence);
  return NEXT(lseek64_fn, lseek64)(fd, off, whence);
}

VSIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  VA_POINTER(arg, request);
  int result;
  if (board_ioctl(fd, request, arg, &result)) return result;
  return NEXT(ioctl_fn, ioctl)(fd, request, arg);
}

// 32-bit targets with 64-bit time_t route ioctl here; the requests the board
// answers carry no time, so both forms are one.
VSIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  VA_POINTER(arg, request);
  int result;
  if (board_ioctl(fd, request, arg, &result)) return result;
  if (ioctl_fn next = NEXT_OPTIONAL(ioctl_fn, __ioctl_time64)) return next(fd, request, arg);
  return NEXT(ioctl_fn, ioctl)(fd, request, arg);
}

VSIM_EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (t_resolving) return direct_poll(fds, n, timeout);
  if (has_virtual(fds, n)) return vsim::vfs_poll(fds, n, timeout);
  return NEXT(poll_fn, poll)(fds, n, timeout);
}

VSIM_EXPORT int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdslen) {
  if (fdslen / sizeof *fds >= n && has_virtual(fds, n)) return vsim::vfs_poll(fds, n, timeout);
  return NEXT(poll_chk_fn, __poll_chk)(fds, n, timeout, fdslen);
}

// stat, lstat, fstat, fstatat, select, ppoll, __ppoll_chk and pselect.
#define TIMED_NEXT_STAT stat
#define TIMED_NEXT_LSTAT lstat
#define TIMED_NEXT_FSTAT fstat
#define TIMED_NEXT_FSTATAT fstatat
#define TIMED_NEXT_SELECT select
#define TIMED_NEXT_PPOLL ppoll
#define TIMED_NEXT_PSELECT pselect
#define TIMED_PPOLL_CHK __ppoll_chk
#include "preload_timed.inc"

// epoll: a value file waits for its edge through its eventfd (see
// vfs_epoll_ctl); every other descriptor, and every epoll set without a
// board file in it, goes to the kernel as it is.
VSIM_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev) noexcept {
  int result;
  if (!t_resolving && vsim::vfs_epoll_ctl(epfd, op, fd, ev, &result)) return result;
  return NEXT(epoll_ctl_fn, epoll_ctl)(epfd, op, fd, ev);
}

VSIM_EXPORT int epoll_wait(int epfd, struct epoll_event *evs, int max, int timeout) {
  return board_epoll_events(epfd, evs, NEXT(epoll_wait_fn, epoll_wait)(epfd, evs, max, timeout));
}

VSIM_EXPORT int epoll_pwait(int epfd, struct epoll_event *evs, int max, int timeout, const sigset_t *mask) {
  return board_epoll_events(epfd, evs, NEXT(epoll_pwait_fn, epoll_pwait)(epfd, evs, max, timeout, mask));
}

VSIM_EXPORT int epoll_pwait2(int epfd, struct epoll_event *evs, int max,
                             const struct timespec *timeout,
                             const sigset_t *mask) {
  epoll_pwait2_fn next = NEXT_OPTIONAL(epoll_pwait2_fn, epoll_pwait2);
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return board_epoll_events(epfd, evs, next(epfd, evs, max, timeout, mask));
}

// A directory of the board's lists its entries; /dev lists the board's
// devices rather than the host's.
typedef ssize_t (*getdents64_fn)(int, void *, size_t);
VSIM_EXPORT ssize_t getdents64(int fd, void *buf, size_t len) {
  if (t_resolving) return next_syscall()(SYS_getdents64, fd, buf, len);
  if (vsim::VFile *vf = vsim::vfile(fd)) return vsim::vfs_getdents(vf, buf, len);
  ssize_t result;
  if (vsim::vfs_getdents_real(fd, buf, len, &result)) return result;
  return NEXT(getdents64_fn, getdents64)(fd, buf, len);
}

// The board's symbolic links (sysfs) and where its paths lead.
VSIM_EXPORT ssize_t readlink(const char *path, char *buf, size_t len) noexcept {
  ssize_t result;
  if (!t_resolving && maybe_ours(AT_FDCWD, path) && vsim::vfs_readlink(path, buf, len, &result)) return result;
  return NEXT(readlink_fn, readlink)(path, buf, len);
}

VSIM_EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t len) noexcept {
  ssize_t result;
  if (!t_resolving && maybe_ours(dirfd, path) && vsim::vfs_readlink(path, buf, len, &result)) return result;
  return NEXT(readlinkat_fn, readlinkat)(dirfd, path, buf, len);
}

namespace {

// nullptr with *ours false when `path` is none of the board's.
char *board_realpath(const char *path, char *resolved, size_t room, bool *ours) {
  std::string out;
  int err;
  *ours = !t_resolving && maybe_ours(AT_FDCWD, path) && vsim::vfs_realpath(path, &out, &err);
  if (!*ours) return nullptr;
  if (err || out.size() >= PATH_MAX || (resolved && out.size() >= room)) {
    errno = err ? err : ENAMETOOLONG;
    return nullptr;
  }
  if (!resolved) resolved = static_cast<char *>(malloc(out.size() + 1));
  if (!resolved) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(resolved, out.c_str(), out.size() + 1);
  return resolved;
}

}  // namespace

VSIM_EXPORT char *realpath(const char *path, char *resolved) noexcept {
  bool ours;
  char *r = board_realpath(path, resolved, PATH_MAX, &ours);
  return ours ? r : NEXT(realpath_fn, realpath)(path, resolved);
}

VSIM_EXPORT char *__realpath_chk(const char *path, char *resolved, size_t room) {
  bool ours;
  char *r = board_realpath(path, resolved, room, &ours);
  return ours ? r : NEXT(realpath_chk_fn, __realpath_chk)(path, resolved, room);
}

VSIM_EXPORT char *canonicalize_file_name(const char *path) noexcept {
  bool ours;
  char *r = board_realpath(path, nullptr, PATH_MAX, &ours);
  return ours ? r : NEXT(canonicalize_fn, canonicalize_file_name)(path);
}

VSIM_EXPORT int access(const char *path, int mode) noexcept {
  if (t_resolving) return static_cast<int>(next_syscall()(SYS_faccessat, AT_FDCWD, path, mode));
  int result;
  if (maybe_ours(AT_FDCWD, path) && vsim::vfs_access(path, mode, &result)) return result;
  return NEXT(access_fn, access)(path, mode);
}

VSIM_EXPORT FILE *fopen(const char *path, const char *mode) {
  bool ours;
  FILE *f = t_resolving ? nullptr : board_fopen(path, mode, &ours);
  if (t_resolving) return NEXT(fopen_fn, fopen)(path, mode);
  if (!ours) return fresh_stream(NEXT(fopen_fn, fopen)(path, mode));
  return f;
}

VSIM_EXPORT FILE *fopen64(const char *path, const char *mode) {
  bool ours;
  FILE *f = t_resolving ? nullptr : board_fopen(path, mode, &ours);
  if (t_resolving) return NEXT(fopen_fn, fopen64)(path, mode);
  if (!ours) return fresh_stream(NEXT(fopen_fn, fopen64)(path, mode));
  return f;
}

// ---- every other call that makes a descriptor --------------------------------
// Each gives the kernel's result unchanged, after the board has let go of
// anything it kept under the new number.

VSIM_EXPORT int creat(const char *path, mode_t mode) {
  return fresh(NEXT(creat_fn, creat)(path, mode));
}
VSIM_EXPORT int creat64(const char *path, mode_t mode) {
  return fresh(NEXT(creat_fn, creat64)(path, mode));
}
VSIM_EXPORT int socket(int domain, int type, int protocol) noexcept {
  return fresh(NEXT(socket_fn, socket)(domain, type, protocol));
}
VSIM_EXPORT int socketpair(int domain, int type, int protocol, int *fds) noexcept {
  return fresh_pair(NEXT(socketpair_fn, socketpair)(domain, type, protocol, fds), fds);
}
VSIM_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  return fresh(NEXT(accept_fn, accept)(fd, addr, len));
}
VSIM_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  return fresh(NEXT(accept4_fn, accept4)(fd, addr, len, flags));
}
VSIM_EXPORT int pipe(int *fds) noexcept {
  return fresh_pair(NEXT(pipe_fn, pipe)(fds), fds);
}
VSIM_EXPORT int pipe2(int *fds, int flags) noexcept {
  return fresh_pair(NEXT(pipe2_fn, pipe2)(fds, flags), fds);
}
VSIM_EXPORT int dup(int fd) noexcept {
  return fresh(NEXT(dup_fn, dup)(fd));
}
// Over a board's descriptor, the kernel closes its eventfd: the board file
// is closed with it.
VSIM_EXPORT int dup2(int fd, int fd2) noexcept {
  if (fd == fd2) return NEXT(dup2_fn, dup2)(fd, fd2);
  return fresh(NEXT(dup2_fn, dup2)(fd, fd2));
}
VSIM_EXPORT int dup3(int fd, int fd2, int flags) noexcept {
  return fresh(NEXT(dup3_fn, dup3)(fd, fd2, flags));
}
VSIM_EXPORT int eventfd(unsigned int count, int flags) noexcept {
  return fresh(NEXT(eventfd_fn, eventfd)(count, flags));
}
VSIM_EXPORT int epoll_create(int size) noexcept {
  return fresh(NEXT(epoll_create_fn, epoll_create)(size));
}
VSIM_EXPORT int epoll_create1(int flags) noexcept {
  return fresh(NEXT(epoll_create_fn, epoll_create1)(flags));
}
VSIM_EXPORT int memfd_create(const char *name, unsigned int flags) noexcept {
  return fresh(NEXT(memfd_create_fn, memfd_create)(name, flags));
}
VSIM_EXPORT int timerfd_create(int clock, int flags) noexcept {
  return fresh(NEXT(timerfd_create_fn, timerfd_create)(clock, flags));
}
VSIM_EXPORT int signalfd(int fd, const sigset_t *mask, int flags) noexcept {
  return fresh(NEXT(signalfd_fn, signalfd)(fd, mask, flags));
}
VSIM_EXPORT int inotify_init() noexcept {
  return fresh(NEXT(inotify_init1_fn, inotify_init1)(0));
}
VSIM_EXPORT int inotify_init1(int flags) noexcept {
  return fresh(NEXT(inotify_init1_fn, inotify_init1)(flags));
}

// ---- stat: what a board file is --------------------------------------------
// Programs look before they open (os.path.exists, a wait for udev). The old
// __xstat forms serve programs built against glibc before 2.33. (stat,
// lstat, fstat and fstatat are in preload_timed.inc.)

VSIM_EXPORT int stat64(const char *path, struct stat64 *st) noexcept {
  STAT_BODY(true, st, NEXT(stat64_fn, stat64)(path, st));
}
VSIM_EXPORT int lstat64(const char *path, struct stat64 *st) noexcept {
  STAT_BODY(false, st, NEXT(stat64_fn, lstat64)(path, st));
}
VSIM_EXPORT int fstat64(int fd, struct stat64 *st) noexcept {
  FSTAT_BODY(st, NEXT(fstat64_fn, fstat64)(fd, st));
}
VSIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) noexcept {
  FSTATAT_BODY(st, NEXT(fstatat64_fn, fstatat64)(dirfd, path, st, flags));
}
// ---- extended attributes ----------------------------------------------------
// The board's files carry none (ls -l asks each for its ACL and security
// label); a path of the board's that does not exist is ENOENT.

namespace {

typedef ssize_t (*getxattr_fn)(const char *, const char *, void *, size_t);
typedef ssize_t (*fgetxattr_fn)(int, const char *, void *, size_t);
typedef ssize_t (*listxattr_fn)(const char *, char *, size_t);
typedef ssize_t (*flistxattr_fn)(int, char *, size_t);

// -2 when `path` is not the board's; -1 (errno set) when it is missing; 0.
int board_file(const char *path, bool follow) {
  vsim::StatInfo info;
  int result;
  if (t_resolving || !maybe_ours(AT_FDCWD, path) || !vsim::vfs_stat(path, follow, &info, &result)) return -2;
  return result;
}

ssize_t no_attribute(int found) {
  if (found < 0) return -1;
  errno = ENODATA;
  return -1;
}

}  // namespace

VSIM_EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size) noexcept {
  int found = board_file(path, true);
  return found != -2 ? no_attribute(found) : NEXT(getxattr_fn, getxattr)(path, name, value, size);
}
VSIM_EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) noexcept {
  int found = board_file(path, false);
  return found != -2 ? no_attribute(found) : NEXT(getxattr_fn, lgetxattr)(path, name, value, size);
}
VSIM_EXPORT ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) noexcept {
  if (!t_resolving && vsim::vfile_checked(fd)) return no_attribute(0);
  return NEXT(fgetxattr_fn, fgetxattr)(fd, name, value, size);
}
VSIM_EXPORT ssize_t listxattr(const char *path, char *list, size_t size) noexcept {
  int found = board_file(path, true);
  return found != -2 ? found : NEXT(listxattr_fn, listxattr)(path, list, size);
}
VSIM_EXPORT ssize_t llistxattr(const char *path, char *list, size_t size) noexcept {
  int found = board_file(path, false);
  return found != -2 ? found : NEXT(listxattr_fn, llistxattr)(path, list, size);
}
VSIM_EXPORT ssize_t flistxattr(int fd, char *list, size_t size) noexcept {
  if (!t_resolving && vsim::vfile_checked(fd)) return 0;
  return NEXT(flistxattr_fn, flistxattr)(fd, list, size);
}

// statx: what coreutils' ls and stat call, and libuv (Node's fs.statSync)
// as a raw system call through syscall().
namespace {

// -2 when neither the path nor the descriptor is the board's.
int board_statx(int dirfd, const char *path, int flags, struct statx *st) {
  if (t_resolving) return -2;
  if (empty_path(path) && (flags & AT_EMPTY_PATH)) return board_fstat(dirfd, st);
  return maybe_ours(dirfd, path) ? board_stat(path, !(flags & AT_SYMLINK_NOFOLLOW), st) : -2;
}

}  // namespace

VSIM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st) noexcept {
  int r = board_statx(dirfd, path, flags, st);
  return r != -2 ? r : NEXT(statx_fn, statx)(dirfd, path, flags, mask, st);
}

// Every other system call goes on as it came: the C library's syscall()
// takes six argument words whatever the call, and so are they handed on.
VSIM_EXPORT long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
  long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_statx) {
    int r = board_statx(static_cast<int>(a), reinterpret_cast<const char *>(b), static_cast<int>(c),
                        reinterpret_cast<struct statx *>(e));
    if (r != -2) return r;
  }
  return next_syscall()(number, a, b, c, d, e, f);
}

VSIM_EXPORT int __xstat(int ver, const char *path, struct stat *st) {
  STAT_BODY(true, st, NEXT(xstat_fn, __xstat)(ver, path, st));
}
VSIM_EXPORT int __xstat64(int ver, const char *path, struct stat64 *st) {
  STAT_BODY(true, st, NEXT(xstat64_fn, __xstat64)(ver, path, st));
}
VSIM_EXPORT int __lxstat(int ver, const char *path, struct stat *st) {
  STAT_BODY(false, st, NEXT(xstat_fn, __lxstat)(ver, path, st));
}
VSIM_EXPORT int __lxstat64(int ver, const char *path, struct stat64 *st) {
  STAT_BODY(false, st, NEXT(xstat64_fn, __lxstat64)(ver, path, st));
}
VSIM_EXPORT int __fxstat(int ver, int fd, struct stat *st) {
  FSTAT_BODY(st, NEXT(fxstat_fn, __fxstat)(ver, fd, st));
}
VSIM_EXPORT int __fxstat64(int ver, int fd, struct stat64 *st) {
  FSTAT_BODY(st, NEXT(fxstat64_fn, __fxstat64)(ver, fd, st));
}
VSIM_EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
  STAT_BODY(!(flags & AT_SYMLINK_NOFOLLOW), st, NEXT(fxstatat_fn, __fxstatat)(ver, dirfd, path, st, flags));
}
VSIM_EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags) {
  STAT_BODY(!(flags & AT_SYMLINK_NOFOLLOW), st, NEXT(fxstatat64_fn, __fxstatat64)(ver, dirfd, path, st, flags));
}
