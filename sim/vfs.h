// The dispatch of file operations to the board's device files (vfs.cpp,
// vfs_wait.cpp, vfs_dirs.cpp): what the libc wrappers (preload*.cpp) call,
// with no lock held.
#ifndef VOSTEL_SIM_VFS_H
#define VOSTEL_SIM_VFS_H

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "vfiles.h"

namespace vsim {

// Whether `path` belongs to the board; if so *result is what open returns.
bool vfs_open(const char *path, int flags, int *result);
// Whether `path` belongs to the board; if so *result is what access returns.
bool vfs_access(const char *path, int mode, int *result);
int vfs_close(VFile *vf);
ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at);
ssize_t vfs_write(VFile *vf, const void *buf, size_t len, const off_t *at);
off_t vfs_lseek(VFile *vf, off_t off, int whence);
int vfs_ioctl(VFile *vf, unsigned long request, void *arg);
// poll() on a set that holds virtual descriptors.
int vfs_poll(struct pollfd *fds, nfds_t n, int timeout);
// ppoll() on such a set: the kernel applies `mask` while it sleeps. The
// time-out in nanoseconds, -1 for none: a plain number, as struct timespec
// has two layouts on 32-bit targets.
int vfs_ppoll(struct pollfd *fds, nfds_t n, int64_t timeout_ns, const sigset_t *mask);
// The entries of a board directory open as `vf`, or of the board's part of
// the directory `path` (normalised): false when it is none of the board's.
bool vfs_dir_entries(VFile *vf, std::vector<DirEntry> *out);
// Whether the directory `path` is the board's or holds board files; if so
// *out its entries (the host's and the board's merged, for /dev) or *err.
bool vfs_list_path(const char *path, std::vector<DirEntry> *out, int *err);
// The same for a descriptor of a directory (fdopendir): a board directory,
// or a real descriptor of /dev, whose listing the board amends.
bool vfs_list_fd(int fd, std::vector<DirEntry> *out);
// getdents64 on a real descriptor: whether it is /dev; if so *result.
bool vfs_getdents_real(int fd, void *buf, size_t len, ssize_t *result);
// readlink of a board path: whether it is the board's; if so *result.
bool vfs_readlink(const char *path, char *buf, size_t len, ssize_t *result);
// realpath of a board path: whether it is the board's; if so *resolved is
// the answer (empty with *err set when there is none).
bool vfs_realpath(const char *path, std::string *resolved, int *err);

// Whether `path` belongs to the board; if so *result is what stat returns
// (0, or -1 with errno) and *out the file's description. `follow`: stat
// rather than lstat (gpioN is a symbolic link on a real board).
bool vfs_stat(const char *path, bool follow, StatInfo *out, int *result);
int vfs_fstat(VFile *vf, StatInfo *out);
ssize_t vfs_getdents(VFile *vf, void *buf, size_t len);
// epoll on virtual descriptors. A virtual file is registered through its
// eventfd with events that the eventfd can show (POLLPRI becomes EPOLLIN,
// readable/writable becomes EPOLLOUT, which an eventfd always is; a line
// request's EPOLLIN stays EPOLLIN: its queued events) and a record of the
// board's as its data; the wait turns them back.
// vfs_epoll_ctl: whether `fd` is the board's; if so *result is the result.
bool vfs_epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev, int *result);
bool epoll_has_virtual();  // lock-free: any virtual file registered at all
void vfs_epoll_translate(int epfd, struct epoll_event *evs, int n);
// select() on sets that hold virtual descriptors, through vfs_poll. The
// time-out in microseconds (nullptr: none) is left as the time not slept, as
// Linux does; a plain number, because struct timeval has two layouts on
// 32-bit targets.
// With `mask` (pselect) the wait is vfs_ppoll's.
int vfs_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t *timeout_us, const sigset_t *mask);
bool select_has_virtual(int nfds, const fd_set *rd, const fd_set *wr, const fd_set *ex);

}  // namespace vsim

#endif
