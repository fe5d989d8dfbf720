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
// Where the path of a call at `dirfd` leads, as the board reads it: true
// when it must be read as `out` (absolute, relative to AT_FDCWD), because
// it is relative to one of the board's directories (a descriptor, or the
// working directory a chdir into the board made), or because its "." and
// ".." leave or enter a board directory; false: `path` as it is.
bool vfs_locate(int dirfd, const char *path, char *out, size_t size);
// After the kernel found no `path` at `dirfd` (ENOENT) for open or
// realpath: whether the host's symbolic links on it lead into the board's
// files (a link to /dev/gpiochipN); if so `out` is where (absolute). (Not
// for stat: programs stat many paths that do not exist, and a library
// that follows a link to a device resolves it with realpath first.)
bool vfs_via_host_links(int dirfd, const char *path, char *out, size_t size);
// chdir and fchdir into one of the board's directories: the board keeps
// the working directory (the kernel has no such directory to go to).
// vfs_chdir: whether `path` is the board's; if so *result.
bool vfs_chdir(const char *path, int *result);
int vfs_fchdir(VFile *vf);
void vfs_left_board_cwd();  // a chdir elsewhere succeeded
// The board's working directory, when it keeps one (lock-free check).
bool vfs_board_cwd(std::string *out);
// Whether `path` belongs to the board; if so *result is what access returns
// (`effective`: faccessat's AT_EACCESS, eaccess).
bool vfs_access(const char *path, int mode, bool effective, int *result);
int vfs_close(VFile *vf, int fd);
ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at);
ssize_t vfs_write(VFile *vf, const void *buf, size_t len, const off_t *at);
off_t vfs_lseek(VFile *vf, off_t off, int whence);
// `fd`: the number the call came on (close-on-exec is each number's own).
int vfs_ioctl(VFile *vf, int fd, unsigned long request, void *arg);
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
// chmod of a board path (`follow`: not fchmodat's AT_SYMLINK_NOFOLLOW):
// whether it is the board's; if so *result. The GPIO and SPI devices under
// /dev are left as they are (EPERM).
bool vfs_chmod(const char *path, uint32_t mode, bool follow, int *result);
int vfs_fchmod(VFile *vf, uint32_t mode);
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
