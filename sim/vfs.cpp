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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>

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

// What the kernel does when the last number of an open file closes.
void release_locked(VFile *vf) {
  if (vf->path_only) return;
  if (vf->kind == FILE_SPIDEV && !vfile_stale(vf)) spidev_closed(vf);
  if (is_cdev_file(vf->kind) && !vfile_stale(vf)) cdev_closed(vf);
}

// Takes the number `fd` of `vf` out of the table without closing it: the
// kernel has already closed it, and the number may be another file's now.
void forget_locked(VFile *vf, int fd) {
  vfs::epoll_forget(fd);
  bool last = vf->fd.load() == fd && vf->dups.empty();
  if (last) release_locked(vf);
  vfile_forget(vf, fd);
}

}  // namespace

void fd_taken(int fd) {
  trace_fd_taken(fd);
  if (!vfile(fd) && !epoll_has_virtual()) return;  // the common case: nothing kept
  int err = errno;
  {
    Guard guard;
    if (VFile *vf = vfile(fd)) forget_locked(vf, fd);
    vfs::epoll_forget_set(fd);
  }
  errno = err;
}

void vfile_copied(int from, int to) {
  if (to < 0) return;
  VFile *src = vfile(from);
  if (!src && !vfile(to) && !epoll_has_virtual()) return;
  int err = errno;
  {
    Guard guard;
    VFile *old = vfile(to);
    if (old && old == vfile(from) && from != to) {
      // dup2 onto a number of the same file: the kernel closed it and made
      // it again, the same file's
    } else {
      if (old) forget_locked(old, to);
      vfs::epoll_forget_set(to);
      if (src && vfile(from) == src && src->fd.load() >= 0) vfile_add_number(src, to);
    }
  }
  errno = err;
}

VFile *vfile_checked(int fd) {
  VFile *vf = vfile(fd);
  if (!vf || vfile_still_eventfd(fd)) return vf;
  int err = errno;
  {
    Guard guard;
    if (vfile(fd) == vf && !vfile_still_eventfd(fd)) forget_locked(vf, fd);
  }
  errno = err;
  return vfile(fd);
}

// A board file opened with O_PATH: where it is, for fstat, a directory's
// relative paths and fchdir; the device behind it is not opened.
int open_path_only(const char *norm, Owner own, int flags) {
  if (own == OWN_SYSFS) return gpio_open_file(norm, flags);
  int index = own == OWN_GPIOCHIP ? gpiochip_index(norm) : spidev_index(norm);
  if (index < 0 || (own == OWN_GPIOCHIP && !gpiochip_exists(norm))) return fail(ENOENT);
  if (flags & O_DIRECTORY) return fail(ENOTDIR);
  VFile *vf = vfile_new(own == OWN_GPIOCHIP ? FILE_GPIOCHIP : FILE_SPIDEV, index, flags, norm);
  return vf ? vf->fd.load() : -1;
}

// ---- paths relative to the board's directories ----------------------------

namespace {

std::atomic<bool> g_cwd_on_board;
std::string *g_cwd;  // the board's working directory, while g_cwd_on_board

// Whether `path` has a "." or ".." component.
bool has_dots(const char *path) {
  for (const char *p = path; (p = strchr(p, '.')) != nullptr; p++) {
    bool starts = p == path || p[-1] == '/';
    const char *end = p[1] == '.' ? p + 2 : p + 1;
    if (starts && (*end == 0 || *end == '/')) return true;
  }
  return false;
}

// The part of `norm` before its first "." or ".." component.
std::string before_dots(const char *norm) {
  std::string p(norm);
  size_t at = 0;
  while ((at = p.find("/.", at)) != std::string::npos) {
    size_t end = at + (p.compare(at, 3, "/..") == 0 ? 3 : 2);
    if (end == p.size() || p[end] == '/') return at == 0 ? "/" : p.substr(0, at);
    at++;
  }
  return p;
}

bool copy_out(const std::string &s, char *out, size_t size) {
  if (s.size() + 1 > size) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

bool vfs_locate(int dirfd, const char *path, char *out, size_t size) {
  if (!path || !path[0]) return false;
  std::string abs;
  if (path[0] == '/') {
    if (!maybe_board(path) || !has_dots(path)) return false;  // the common case: no lock
    abs = path;
  } else if (dirfd == AT_FDCWD) {
    if (!g_cwd_on_board.load(std::memory_order_acquire)) return false;
  } else {
    VFile *vf = vfile(dirfd);
    if (!vf) return false;
  }
  int err = errno;
  Guard guard;
  bool relative = path[0] != '/';
  if (relative) {
    std::string base;
    if (dirfd == AT_FDCWD) {
      if (!g_cwd_on_board.load()) return false;
      base = *g_cwd;
    } else {
      VFile *vf = vfile(dirfd);
      if (!vf || vf->fd.load() < 0 || !is_dir_file(vf->kind)) return false;  // the kernel's ENOTDIR or EBADF
      base = vf->canon;
    }
    abs = base + "/" + path;
  }
  char norm[kPathBuf];
  if (!normalise(abs.c_str(), norm, sizeof norm)) return relative && copy_out(abs, out, size);
  std::string where = norm;
  // "." and ".." are resolved here when they start from one of the board's
  // directories (the host's own paths are left to the kernel's walk, which
  // knows the host's links).
  if (has_dots(norm) && (relative || sysfs_owns(before_dots(norm).c_str()))) {
    int links;
    where = sysfs_resolve(norm, false, &links);
    if (abs.back() == '/' && where != "/") where += "/";
  } else if (!relative) {
    return false;
  }
  errno = err;
  return copy_out(where, out, size);
}

bool vfs_via_host_links(int dirfd, const char *path, char *out, size_t size) {
  if (!path || !path[0]) return false;
  int err = errno;
  std::string rest = path, done;
  if (path[0] != '/') {
    char base[kPathBuf];
    long n = dirfd == AT_FDCWD ? real().syscall(SYS_getcwd, base, sizeof base)
                               : real().syscall(SYS_readlinkat, AT_FDCWD, numbered_name("/proc/self/fd/", dirfd).c_str(),
                                                base, sizeof base - 1);
    if (n <= 0 || base[0] != '/') return errno = err, false;
    if (dirfd != AT_FDCWD) base[n] = 0;
    rest = std::string(base) + "/" + rest;
  }
  const int kMaxLinks = 40;  // the kernel's MAXSYMLINKS
  int links = 0;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    size_t end = rest.find('/', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (part == ".") continue;
    if (part == "..") {
      size_t slash = done.rfind('/');
      done = slash == std::string::npos ? std::string() : done.substr(0, slash);
      continue;
    }
    std::string here = done + "/" + part;
    bool board = false;
    if (maybe_board(here.c_str())) {
      Guard guard;
      board = owner(here.c_str()) != OWN_NONE;
    }
    if (board) {
      errno = err;
      return copy_out(here + rest, out, size);
    }
    char target[kPathBuf];
    long n = real().syscall(SYS_readlinkat, AT_FDCWD, here.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      done = here;
      continue;
    }
    if (++links > kMaxLinks) break;
    target[n] = 0;
    rest = std::string(target) + "/" + rest;
    if (target[0] == '/') done.clear();
  }
  errno = err;
  return false;
}

bool vfs_chdir(const char *path, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    StatInfo info;
    int r = own == OWN_SYSFS ? gpio_stat(norm, true, &info) : own == OWN_GPIOCHIP && !gpiochip_exists(norm) ? fail(ENOENT) : 0;
    if (r == 0 && own != OWN_SYSFS) r = fail(ENOTDIR);
    if (r == 0 && !S_ISDIR(info.mode)) r = fail(ENOTDIR);
    if (r == 0) {
      int links;
      if (!g_cwd) g_cwd = new std::string();
      *g_cwd = sysfs_resolve(norm, true, &links);
      g_cwd_on_board.store(true, std::memory_order_release);
    }
    *result = keep.done(r);
  });
}

int vfs_fchdir(VFile *vf) {
  ErrnoKeeper keep;
  Guard guard;
  if (vf->fd.load() < 0) return fail(EBADF);
  if (!is_dir_file(vf->kind)) return fail(ENOTDIR);
  if (vfile_stale(vf)) return fail(ENOENT);
  if (!g_cwd) g_cwd = new std::string();
  *g_cwd = vf->canon;
  g_cwd_on_board.store(true, std::memory_order_release);
  return keep.done(0);
}

void vfs_left_board_cwd() { g_cwd_on_board.store(false, std::memory_order_release); }

bool vfs_board_cwd(std::string *out) {
  if (!g_cwd_on_board.load(std::memory_order_acquire)) return false;
  Guard guard;
  if (!g_cwd_on_board.load()) return false;
  *out = *g_cwd;
  return true;
}

bool vfs_open(const char *path, int flags, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    count_call(VBOARD_CNT_OPEN);
    if ((flags & O_CLOEXEC) == 0) count(VBOARD_CNT_OPEN_INHERITABLE);
    if (flags & O_PATH) {
      *result = keep.done(open_path_only(norm, own, flags));
    } else if (own == OWN_SYSFS) {
      *result = keep.done(gpio_open_file(norm, flags));
    } else if (own == OWN_GPIOCHIP) {
      *result = keep.done(cdev_open_file(gpiochip_index(norm), flags, norm));
    } else {
      int index = spidev_index(norm);
      *result = keep.done(index < 0 ? fail(ENOENT) : spidev_open_file(index, flags, norm));
    }
  });
}

namespace {

// generic_permission: root reads and writes anything and runs what has an
// execute bit (or searches a directory); anyone else is taken as the file's
// owner, as the udev rules of the boards' distributions make the GPIO and
// SPI files the gpio and spi groups' and the user a member of them.
int permitted(uint32_t file_mode, int mode, bool root) {
  if ((mode & X_OK) && !S_ISDIR(file_mode) && !(file_mode & 0111)) return fail(EACCES);
  if (root) return 0;
  if (((mode & R_OK) && !(file_mode & S_IRUSR)) || ((mode & W_OK) && !(file_mode & S_IWUSR)) ||
      ((mode & X_OK) && !(file_mode & S_IXUSR)))
    return fail(EACCES);
  return 0;
}

}  // namespace

bool vfs_access(const char *path, int mode, bool effective, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    if (mode & ~(R_OK | W_OK | X_OK)) {
      *result = fail(EINVAL);
      return;
    }
    StatInfo info;
    int r;
    if (own == OWN_SYSFS) {
      r = gpio_access(norm, mode);
      if (r == 0) r = gpio_stat(norm, true, &info);
    } else if (own == OWN_GPIOCHIP) {
      r = gpiochip_exists(norm) ? (cdev_describe(gpiochip_index(norm), &info), 0) : fail(ENOENT);
    } else {
      int index = spidev_index(norm);
      r = index >= 0 ? (spidev_describe(index, &info), 0) : fail(ENOENT);
    }
    if (r == 0 && mode != F_OK) r = permitted(info.mode, mode, (effective ? geteuid() : getuid()) == 0);
    *result = keep.done(r);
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

bool vfs_chmod(const char *path, uint32_t mode, bool follow, int *result) {
  return on_board_path(path, [&](const char *norm, Owner own, ErrnoKeeper &keep) {
    *result = keep.done(own == OWN_SYSFS ? gpio_chmod(norm, follow, mode) : fail(EPERM));
  });
}

int vfs_fchmod(VFile *vf, uint32_t mode) {
  ErrnoKeeper keep;
  Guard guard;
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
  if (vfile_stale(vf)) return fail(ENOENT);
  if (!vf->canon[0]) return fail(EPERM);
  return keep.done(gpio_chmod(vf->canon, false, mode));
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

int vfs_close(VFile *vf, int fd) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_CLOSE);
  if (vf->fd.load() < 0 || vfile(fd) != vf) return fail(EBADF);
  vfs::epoll_forget(fd);
  if (vf->fd.load() == fd && vf->dups.empty()) release_locked(vf);
  int result;
  vfile_close(vf, fd, &result);
  return keep.done(result);
}

ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_READ);
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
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
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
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
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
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

int vfs_ioctl(VFile *vf, int fd, unsigned long request, void *arg) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_IOCTL);
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
  // Requests the VFS answers for every file, before the driver sees them.
  switch (request) {
    case FIOCLEX:
      return keep.done(real().fcntl(fd, F_SETFD, FD_CLOEXEC));
    case FIONCLEX:
      return keep.done(real().fcntl(fd, F_SETFD, 0));
    case FIONBIO: {  // the descriptor's O_NONBLOCK is its eventfd's
      if (!arg) return fail(EFAULT);
      int fl = real().fcntl(fd, F_GETFL);
      if (fl < 0) return -1;
      return keep.done(real().fcntl(fd, F_SETFL, *static_cast<int *>(arg) ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)));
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
