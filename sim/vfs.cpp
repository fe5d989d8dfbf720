// The dispatch of file operations: a libc wrapper (preload.cpp) hands a path
// or a virtual descriptor here, and the call goes to the device file that
// owns it (spidev, the sysfs GPIO tree, the GPIO character devices), after
// what the kernel's VFS checks for every file (access mode, a file left
// stale by a reset or an unexport, seeking on streams). Waits (poll, select,
// epoll) are in vfs_wait.cpp.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "gpio_cdev.h"
#include "lock.h"
#include "settings.h"
#include "spidev.h"
#include "sysfs_gpio.h"
#include "sysfs_tree.h"
#include "trace.h"
#include "vfs.h"
#include "vfs_shared.h"

namespace vsim {

using vfs::ErrnoKeeper;
using vfs::count_call;

namespace {

const char kSpidevPrefix[] = "/dev/spidev";
const char kGpiochipPrefix[] = "/dev/gpiochip";
const char kDevPrefix[] = "/dev/";
const char kSysPrefix[] = "/sys/";
const size_t kPathBuf = 256;

// Copies `path` with runs of '/' folded and a trailing '/' dropped; false
// when it does not fit.
bool normalise(const char *path, char *out, size_t size) {
  size_t n = 0;
  for (const char *p = path; *p; p++) {
    if (*p == '/' && n > 0 && out[n - 1] == '/') continue;
    if (n + 1 >= size) return false;
    out[n++] = *p;
  }
  if (n > 1 && out[n - 1] == '/') n--;
  out[n] = 0;
  return true;
}

bool is_spidev_path(const char *path) {
  return strncmp(path, kSpidevPrefix, sizeof kSpidevPrefix - 1) == 0 || spidev_index(path) >= 0;
}

// Every /dev/gpiochip* is the board's (which ones exist is a setting), unless the board leaves GPIO to the kernel.
bool is_gpiochip_path(const char *path) {
  return !kernel_gpio() && strncmp(path, kGpiochipPrefix, sizeof kGpiochipPrefix - 1) == 0;
}

bool gpiochip_exists(const char *path) {
  int n = gpiochip_index(path);
  return n >= 0 && n < kernel().gpio_chip_count;
}

// The board's files live under /dev and /sys; which ones exist is a
// setting, read under the lock.
bool maybe_board(const char *path) {
  return strncmp(path, kDevPrefix, sizeof kDevPrefix - 1) == 0 || strncmp(path, kSysPrefix, sizeof kSysPrefix - 1) == 0;
}

enum Owner { OWN_NONE, OWN_SYSFS, OWN_GPIOCHIP, OWN_SPIDEV };

// Which part of the board `path` (normalised) belongs to (lock held).
Owner owner(const char *path) {
  if (sysfs_owns(path)) return OWN_SYSFS;
  if (is_gpiochip_path(path)) return OWN_GPIOCHIP;
  if (is_spidev_path(path)) return OWN_SPIDEV;
  return OWN_NONE;
}

// Runs `body(norm, own, keep)` with the board's lock held when `path`,
// normalised to `norm`, is one of the board's files; false when it is not
// (the call is the kernel's). `keep` holds errno as it was on entry.
template <typename Body> bool on_board_path(const char *path, Body body) {
  char norm[kPathBuf];
  if (!path || !normalise(path, norm, sizeof norm) || !maybe_board(norm)) return false;
  ErrnoKeeper keep;
  Guard guard;
  Owner own = owner(norm);
  if (own == OWN_NONE) return false;
  body(norm, own, keep);
  return true;
}

// Takes `vf` out of the table without closing its number: the kernel has
// already closed the eventfd, and the number may be another file's now.
void forget_locked(VFile *vf) {
  vfs::epoll_forget(vf->fd.load());
  if (vf->kind == FILE_SPIDEV && !vfile_stale(vf)) spidev_closed(vf);
  if (is_cdev_file(vf->kind) && !vfile_stale(vf)) cdev_closed(vf);
  vfile_forget(vf);
}

}  // namespace

void fd_taken(int fd) {
  trace_fd_taken(fd);
  if (!vfile(fd) && !epoll_has_virtual()) return;  // the common case: nothing kept
  int err = errno;
  {
    Guard guard;
    if (VFile *vf = vfile(fd)) forget_locked(vf);
    vfs::epoll_forget_set(fd);
  }
  errno = err;
}

VFile *vfile_checked(int fd) {
  VFile *vf = vfile(fd);
  if (!vf || vfile_still_eventfd(fd)) return vf;
  int err = errno;
  {
    Guard guard;
    if (vfile(fd) == vf && !vfile_still_eventfd(fd)) forget_locked(vf);
  }
  errno = err;
  return vfile(fd);
}

bool vfs_open(const char *path, int flags, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    count_call(VBOARD_CNT_OPEN);
    if ((flags & O_CLOEXEC) == 0) count(VBOARD_CNT_OPEN_INHERITABLE);
    if (own == OWN_SYSFS) {
      *result = keep.done(gpio_open_file(norm, flags));
    } else if (own == OWN_GPIOCHIP) {
      *result = keep.done(cdev_open_file(gpiochip_index(norm), flags, norm));
    } else {
      int index = spidev_index(norm);
      *result = keep.done(index < 0 ? fail(ENOENT) : spidev_open_file(index, flags, norm));
    }
  });
}

bool vfs_access(const char *path, int mode, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    if (own == OWN_SYSFS)
      *result = keep.done(gpio_access(norm, mode));
    else if (own == OWN_GPIOCHIP)
      *result = keep.done(gpiochip_exists(norm) ? 0 : fail(ENOENT));
    else
      *result = keep.done(spidev_index(norm) >= 0 ? 0 : fail(ENOENT));
  });
}

void describe_char_device(unsigned major, unsigned minor, uint64_t ino, StatInfo *out) {
  memset(out, 0, sizeof *out);
  out->mode = S_IFCHR | 0660;
  out->nlink = 1;
  out->rdev = makedev(major, minor);
  out->ino = ino;
}

bool vfs_stat(const char *path, bool follow, StatInfo *out, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    if (own == OWN_SYSFS) {
      // A trailing slash names the directory a link leads to, even for lstat.
      if (path[strlen(path) - 1] == '/') follow = true;
      *result = keep.done(gpio_stat(norm, follow, out));
    } else if (own == OWN_GPIOCHIP) {
      if (gpiochip_exists(norm)) cdev_describe(gpiochip_index(norm), out);
      *result = keep.done(gpiochip_exists(norm) ? 0 : fail(ENOENT));
    } else {
      int index = spidev_index(norm);
      if (index >= 0) spidev_describe(index, out);
      *result = keep.done(index < 0 ? fail(ENOENT) : 0);
    }
  });
}

int vfs_fstat(VFile *vf, StatInfo *out) {
  ErrnoKeeper keep;
  Guard guard;
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->kind == FILE_SPIDEV)
    spidev_describe(vf->index, out);
  else if (vf->kind == FILE_GPIOCHIP)
    cdev_describe(vf->index, out);
  else if (vf->kind == FILE_GPIO_REQUEST)
    cdev_describe_request(out);
  else
    gpio_describe(vf, out);
  return keep.done(0);
}

bool vfs_readlink(const char *path, char *buf, size_t len, ssize_t *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    std::string text;
    if (own != OWN_SYSFS) {
      *result = fail((own == OWN_GPIOCHIP ? gpiochip_exists(norm) : spidev_index(norm) >= 0) ? EINVAL : ENOENT);
    } else if (gpio_readlink(norm, &text) < 0) {
      *result = -1;
    } else {
      size_t n = text.size() < len ? text.size() : len;  // cut, unterminated, as readlink does
      memcpy(buf, text.data(), n);
      *result = keep.done(static_cast<ssize_t>(n));
    }
  });
}

bool vfs_realpath(const char *path, std::string *resolved, int *err) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &) {
    StatInfo info;
    int saved = errno;
    bool exists;
    if (own == OWN_SYSFS) {
      int links;
      *resolved = sysfs_resolve(norm, true, &links);
      exists = gpio_stat(norm, true, &info) == 0;
    } else {
      *resolved = norm;
      exists = own == OWN_GPIOCHIP ? gpiochip_exists(norm) : spidev_index(norm) >= 0;
    }
    *err = exists ? 0 : ENOENT;
    if (!exists) resolved->clear();
    errno = saved;
  });
}

bool vfs_dir_entries(VFile *vf, std::vector<DirEntry> *out) {
  return is_dir_file(vf->kind) && sysfs_list(vf->canon, out);
}

int vfs_close(VFile *vf) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_CLOSE);
  if (vf->fd.load() < 0) return fail(EBADF);
  vfs::epoll_forget(vf->fd.load());
  if (vf->kind == FILE_SPIDEV && !vfile_stale(vf)) spidev_closed(vf);
  if (is_cdev_file(vf->kind) && !vfile_stale(vf)) cdev_closed(vf);
  return keep.done(vfile_close(vf));
}

ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_READ);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->accmode == O_WRONLY) return fail(EBADF);
  if (is_dir_file(vf->kind)) return fail(EISDIR);
  if (vfile_stale(vf)) return fail(ENODEV);
  if (vf->kind == FILE_SPIDEV) return keep.done(at ? fail(ESPIPE) : spidev_read(vf, buf, len));
  if (is_cdev_file(vf->kind)) return keep.done(at ? fail(ESPIPE) : cdev_read(vf, buf, len));
  if (at && *at < 0) return fail(EINVAL);
  uint64_t pos = at ? static_cast<uint64_t>(*at) : vf->pos;
  ssize_t r = gpio_read(vf, buf, len, pos);
  if (r > 0 && !at) vf->pos += static_cast<uint64_t>(r);
  return keep.done(r);
}

ssize_t vfs_write(VFile *vf, const void *buf, size_t len, const off_t *at) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_WRITE);
  if (vf->kind == FILE_GPIO_UNEXPORT) count(VBOARD_CNT_UNEXPORTS);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->accmode == O_RDONLY) return fail(EBADF);
  if (vfile_stale(vf)) return fail(ENODEV);
  if (vf->kind == FILE_SPIDEV) return keep.done(at ? fail(ESPIPE) : spidev_write(vf, buf, len));
  if (is_cdev_file(vf->kind)) return fail(EINVAL);  // neither has a write operation
  if (at && *at < 0) return fail(EINVAL);
  ssize_t r = gpio_write(vf, buf, len);
  if (r > 0 && !at) vf->pos += static_cast<uint64_t>(r);
  return keep.done(r);
}

off_t vfs_lseek(VFile *vf, off_t off, int whence) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_LSEEK);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->kind == FILE_SPIDEV || is_cdev_file(vf->kind)) return fail(ESPIPE);  // streams: no_llseek
  // kernfs: generic_file_llseek over the inode's size (4096 for an
  // attribute, 0 for a directory), never before the start.
  const off_t size = is_dir_file(vf->kind) ? 0 : 4096;
  off_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<off_t>(vf->pos); break;
    case SEEK_END: base = size; break;
    case SEEK_DATA:  // all data: no hole before the end
      if (off >= size) return fail(ENXIO);
      base = 0;
      break;
    case SEEK_HOLE:  // the one hole is at the end
      if (off >= size) return fail(ENXIO);
      base = 0;
      off = size;
      break;
    default: return fail(EINVAL);
  }
  if (off < -base) return fail(EINVAL);
  vf->pos = static_cast<uint64_t>(base + off);
  return keep.done(static_cast<off_t>(vf->pos));
}

int vfs_ioctl(VFile *vf, unsigned long request, void *arg) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_IOCTL);
  int fd = vf->fd.load();
  if (fd < 0) return fail(EBADF);
  // Requests the VFS answers for every file, before the driver sees them.
  switch (request) {
    case FIOCLEX:
      return keep.done(fcntl(fd, F_SETFD, FD_CLOEXEC));
    case FIONCLEX:
      return keep.done(fcntl(fd, F_SETFD, 0));
    case FIONBIO: {  // the descriptor's O_NONBLOCK is its eventfd's
      if (!arg) return fail(EFAULT);
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return -1;
      return keep.done(fcntl(fd, F_SETFL, *static_cast<int *>(arg) ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)));
    }
    case FIOASYNC:
      return arg ? keep.done(0) : fail(EFAULT);
    default:
      break;
  }
  if (vfile_stale(vf)) return fail(ENODEV);
  if (is_cdev_file(vf->kind)) return keep.done(cdev_ioctl(vf, request, arg));
  if (vf->kind != FILE_SPIDEV) return fail(ENOTTY);
  return keep.done(spidev_ioctl(vf, request, arg));
}


}  // namespace vsim
